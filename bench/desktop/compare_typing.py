#!/usr/bin/env python3
"""Typing a long text with the desktop helper beside xdotool, on a desktop of its own (a 1920x1080
Xvfb, a session bus, the accessibility bus and openbox, as a person's desktop has a window manager
that re-reads the keyboard map on each change).

    bench/desktop/install-yardsticks          # xdotool (xev comes with x11-utils)
    python3 bench/desktop/compare_typing.py build/<dir> [runs] [window|gedit] [cyrillic|ascii]

About 9,000 bytes (Cyrillic: 9,500 bytes, 4,750 characters in lines of 60; ASCII: 8,960 bytes in
lines of 64) are typed into a multi-line text: the GTK 3 test window's notes, or the document of
gedit (GTK 3 with GtkSourceView): the helper's `type <ref>` beside `xdotool type` of the same text
into the same field. For each: the time until the text is in the field, the changes of the
keyboard map (MappingNotify events seen by `xev` with XKB off in its own client), whether the
field then holds the text exactly, and for the helper how many of its waits for the app to catch
up ran out. xdotool returns once it has sent its keys, which an app such as gedit takes in for
many seconds more: its time runs until the field stops growing (read twice a second), and the
time it took to send is printed beside it. The two take turns run by run, in a random order each
run; medians are printed with their spread.
"""
import json
import os
import statistics
import subprocess
import sys
import time

from private_desktop import private_desktop, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402

TITLE = "Typing Bench"
ALPHABET = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМН"


def ascii_text():
    line = "".join(chr(ord("a") + i % 26) for i in range(63)) + "\n"
    return line * 140  # 8,960 bytes


def cyrillic_text():
    text, letters, i = "", 0, 0
    while len(text.encode()) < 9_500:
        letters += 1
        if letters % 60 == 0 or len(text.encode()) == 9_499:
            text += "\n"
            continue
        text += ALPHABET[i]
        i = (i + 1) % len(ALPHABET)
    assert len(text.encode()) == 9_500
    return text


class MapChanges:
    """Counts the keyboard map's changes while it lives."""

    def __init__(self, env):
        # Without XKB in its own client xev is told of each change as a core MappingNotify.
        self.process = subprocess.Popen(["xev", "-root", "-event", "property"],
                                        env=dict(env, XKB_DISABLE="1"),
                                        stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)  # xev has connected

    def stop(self):
        time.sleep(0.5)  # the last change has reached it
        self.process.terminate()
        out = self.process.communicate()[0]
        return sum(1 for line in out.splitlines() if "request MappingKeyboard" in line)


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    app = sys.argv[3] if len(sys.argv) > 3 else "window"
    kind = sys.argv[4] if len(sys.argv) > 4 else "cyrillic"
    text = ascii_text() if kind == "ascii" else cyrillic_text()
    with private_desktop(build, "nrv-bench-typing-", busy_window=False) as desktop:
        env = desktop.env
        desktop.start(["openbox"])
        time.sleep(1)
        if app == "gedit":
            title = "typed.txt"
            path = os.path.join(desktop.home, title)
            open(path, "w").close()
            desktop.start(["gedit", path])
        else:
            title = TITLE
            desktop.start([f"{build}/tests/nrv_desktop_test_window", "--title", TITLE, "--notes"])

        def window():
            for each in desktop.helper_data(["list-windows"]) or []:
                if title in each.get("title", ""):
                    return each
            return None

        window_id = wait_for(window, "the window")["id"]

        def field():
            data = desktop.helper_data(["snapshot", "--window-id", window_id, "--session", "bench"])
            pending = [data["tree"]] if data else []
            while pending:
                node = pending.pop()
                if node.get("ref_id") and node.get("role") == "textbox" and \
                        "multi-line" in node.get("states", []):
                    return node["ref_id"]
                pending.extend(node.get("children", []))
            return None

        def clear():
            ref = wait_for(field, "the multi-line text")
            subprocess.run([desktop.helper, "set-value", ref, "--stdin", "--session", "bench"],
                           input="", env=env, text=True, stdout=subprocess.DEVNULL, check=True)
            return ref

        def typed_exactly():
            for keys in ("ctrl+a", "ctrl+c"):
                subprocess.run([desktop.helper, "press", keys, "--force", "--window-id",
                                window_id], env=env, stdout=subprocess.DEVNULL, check=True)
            time.sleep(0.3)
            copied = (desktop.helper_data(["clipboard-get"]) or {}).get("text", "")
            return copied == text

        def by_helper():
            ref = clear()
            changes = MapChanges(env)
            start = time.monotonic()
            reply = subprocess.run([desktop.helper, "type", ref, "--stdin", "--session", "bench"],
                                   input=text, env=env, text=True, stdout=subprocess.PIPE).stdout
            took = time.monotonic() - start
            answer = json.loads(reply)
            ok = answer.get("ok", False)
            ran_out = (answer.get("data") or {}).get("catch_ups_ran_out", -1)
            return took, changes.stop(), ok and typed_exactly(), ran_out

        def length():
            data = desktop.helper_data(["snapshot", "--window-id", window_id, "--session", "bench"])
            pending = [data["tree"]] if data else []
            while pending:
                node = pending.pop()
                if node.get("role") == "textbox" and "multi-line" in node.get("states", []):
                    return node.get("value_length", len(node.get("value") or ""))
                pending.extend(node.get("children", []))
            return -1

        sent_times = []
        landed_counts = []

        def by_xdotool():
            ref = clear()
            # xdotool types where the focus is: in the field, its window in front.
            subprocess.run([desktop.helper, "click", ref, "--session", "bench"], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            changes = MapChanges(env)
            start = time.monotonic()
            subprocess.run(["xdotool", "type", "--delay", "0", "--file", "-"], input=text, env=env,
                           text=True, check=True)
            sent_times.append(time.monotonic() - start)
            # Landed once the field holds the whole text or has stopped growing for 2 s.
            landed, last, still = start, -1, 0
            while still < 4:
                count = length()
                if count >= len(text):
                    landed = time.monotonic()
                    break
                if count != last:
                    landed, last, still = time.monotonic(), count, 0
                else:
                    still += 1
                time.sleep(0.5)
            landed_counts.append(max(last, count))
            return landed - start, changes.stop(), typed_exactly(), 0

        results = interleave({"helper": by_helper, "xdotool": by_xdotool}, runs)

        print("%d bytes of %s (%d characters) into %s (%d runs):" %
              (len(text.encode()), kind, len(text), app, runs))
        for name, rows in results.items():
            print("  %-8s %s   %5d keymap changes   typed exactly: %d of %d"
                  "   catch-ups ran out: %s" %
                  (name, summary([r[0] for r in rows], unit="s"),
                   statistics.median(r[1] for r in rows), sum(1 for r in rows if r[2]), runs,
                   [r[3] for r in rows] if name == "helper" else "-"))
        print("  xdotool sent its keys in %s; characters in the field: %s of %d" %
              (summary(sent_times, unit="s"), landed_counts, len(text)))
        print("  helper/xdotool %s" % ratio_summary([r[0] for r in results["helper"]],
                                                    [r[0] for r in results["xdotool"]]))

if __name__ == "__main__":
    main()
