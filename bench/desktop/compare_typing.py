#!/usr/bin/env python3
"""Typing a long non-ASCII text with the desktop helper beside xdotool, on a desktop of its own (a
1920x1080 Xvfb, a session bus, the accessibility bus and openbox, as a person's desktop has a
window manager that re-reads the keyboard map on each change).

    bench/desktop/install-yardsticks          # xdotool (xev comes with x11-utils)
    python3 bench/desktop/compare_typing.py build/<dir> [runs]

9,500 bytes of Cyrillic (4,750 characters in lines of 60) are typed into the multi-line text of
the GTK 3 test window: the helper's `type <ref>` beside `xdotool type` of the same text into the
same field. For each: the time, the changes of the keyboard map (MappingNotify events seen by
`xev` with XKB off in its own client), and whether the field then holds the text exactly.
The two take turns run by run, in a random order each run; medians are printed with their spread.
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
    text = cyrillic_text()
    with private_desktop(build, "nrv-bench-typing-", busy_window=False) as desktop:
        env = desktop.env
        desktop.start(["openbox"])
        time.sleep(1)
        desktop.start([f"{build}/tests/nrv_desktop_test_window", "--title", TITLE, "--notes"])

        def window():
            for each in desktop.helper_data(["list-windows"]) or []:
                if each.get("title") == TITLE:
                    return each
            return None

        window_id = wait_for(window, "the test window")["id"]

        def notes():
            data = desktop.helper_data(["snapshot", "--window-id", window_id, "--session", "bench"])
            pending = [data["tree"]] if data else []
            while pending:
                node = pending.pop()
                if node.get("name") == "Notes" and node.get("ref_id"):
                    return node["ref_id"]
                pending.extend(node.get("children", []))
            return None

        def clear():
            ref = wait_for(notes, "the notes field")
            subprocess.run([desktop.helper, "set-value", ref, "--stdin", "--session", "bench"],
                           input="", env=env, text=True, stdout=subprocess.DEVNULL, check=True)
            return ref

        def typed_exactly():
            for keys in ("ctrl+a", "ctrl+c"):
                subprocess.run([desktop.helper, "press", keys, "--force", "--window-id",
                                window_id], env=env, stdout=subprocess.DEVNULL, check=True)
            copied = (desktop.helper_data(["clipboard-get"]) or {}).get("text", "")
            return copied == text

        def by_helper():
            ref = clear()
            changes = MapChanges(env)
            start = time.monotonic()
            reply = subprocess.run([desktop.helper, "type", ref, "--stdin", "--session", "bench"],
                                   input=text, env=env, text=True, stdout=subprocess.PIPE).stdout
            took = time.monotonic() - start
            ok = json.loads(reply).get("ok", False)
            return took, changes.stop(), ok and typed_exactly()

        def by_xdotool():
            ref = clear()
            # xdotool types where the focus is: in the notes field, its window in front.
            subprocess.run([desktop.helper, "click", ref, "--session", "bench"], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            changes = MapChanges(env)
            start = time.monotonic()
            subprocess.run(["xdotool", "type", "--delay", "0", "--file", "-"], input=text, env=env,
                           text=True, check=True)
            took = time.monotonic() - start
            return took, changes.stop(), typed_exactly()

        results = interleave({"helper": by_helper, "xdotool": by_xdotool}, runs)

        print("9,500 bytes of Cyrillic (%d characters) into a GTK 3 multi-line text "
              "(%d runs):" % (len(text), runs))
        for name, rows in results.items():
            print("  %-8s %s   %5d keymap changes   typed exactly: %d of %d" %
                  (name, summary([r[0] for r in rows], unit="s"),
                   statistics.median(r[1] for r in rows), sum(1 for r in rows if r[2]), runs))
        print("  helper/xdotool %s" % ratio_summary([r[0] for r in results["helper"]],
                                                    [r[0] for r in results["xdotool"]]))


if __name__ == "__main__":
    main()
