#!/usr/bin/env python3
"""The desktop helper's acting commands against their yardsticks, side by side in one run, on a
desktop of its own (a 1920x1080 Xvfb, a session bus, the accessibility bus) showing the busy
window.

    bench/desktop/install-yardsticks          # python3-pyatspi, xdotool
    python3 bench/desktop/compare_acting.py build/<dir> [runs]

1. A click by ref, whole process: the helper's `click <ref>` (ref look-up, same-element check,
   the element's click action) beside the same find-check-act written with python3-pyatspi (the
   app by process id, its frame by title, the element by its child path, role and name checked,
   the click action done).
2. A click at a point with real input: `--headed mouse-click` beside
   `xdotool mousemove X Y click 1`.
3. A click by ref with 20,000 refs stored in the session beside one with 100 stored (the same
   button; its ref is the store's last line, the one a look-up reaches last).
The arms of each comparison take turns run by run, in a random order each run; medians are printed
with their spread, and each ratio with the spread of the runs' own ratios.
"""
import json
import os
import subprocess
import sys

from private_desktop import TITLE, private_desktop, timed, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402

# The yardstick's find-check-act, in a process of its own as the helper's is.
PYATSPI_CLICK = r"""
import sys
import pyatspi
pid, title, path, role, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
desktop = pyatspi.Registry.getDesktop(0)
frame = None
for app in desktop:
    if app is not None and app.get_process_id() == pid:
        frame = next(w for w in app if w is not None and w.name == title)
        break
node = frame
for index in [int(i) for i in path.split(",") if i]:
    node = node.getChildAtIndex(index)
if node.getRoleName() != role or node.name != name:
    sys.exit("stale")
action = node.queryAction()
for i in range(action.nActions):
    if action.getName(i) == "click":
        action.doAction(i)
        break
"""


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with private_desktop(build, "nrv-bench-acting-") as desktop:
        helper, env, home, window = desktop.helper, desktop.env, desktop.home, desktop.window
        helper_data, info = desktop.helper_data, desktop.window_info
        tree = wait_for(lambda: helper_data(["snapshot", "--window-id", info["id"], "--session",
                                             "bench"]), "the element tree")["tree"]

        def first_button(node):
            if node.get("role") == "button" and node.get("ref_id"):
                return node
            for child in node.get("children", []):
                found = first_button(child)
                if found:
                    return found
            return None

        button = first_button(tree)

        def path_to(node, wanted):
            if node is wanted:
                return []
            for index, child in enumerate(node.get("children", [])):
                found = path_to(child, wanted)
                if found is not None:
                    return [index] + found
            return None

        # The whole tree is read for this window, so the place in the reply is the place among
        # the frame's children.
        path = ",".join(str(i) for i in path_to(tree, button))
        yardstick = ["/usr/bin/python3", "-c", PYATSPI_CLICK, str(window.pid), TITLE, path,
                     "push button", button["name"]]
        click = [helper, "click", button["ref_id"], "--session", "bench"]
        subprocess.run(yardstick, env=env, check=True)
        by_ref = interleave({"helper": lambda: timed(click, env),
                             "python3-pyatspi": lambda: timed(yardstick, env)}, runs)
        print("click by ref, whole process (%d runs):" % runs)
        print("  helper %s" % summary(by_ref["helper"]))
        print("  python3-pyatspi %s" % summary(by_ref["python3-pyatspi"]))
        print("  python3-pyatspi/helper %s" %
              ratio_summary(by_ref["python3-pyatspi"], by_ref["helper"]))

        mouse_click = [helper, "--headed", "mouse-click", "--xy=960,1070", "--button", "left",
                       "--count", "1"]
        xdotool = ["xdotool", "mousemove", "960", "1070", "click", "1"]
        at_point = interleave({"helper": lambda: timed(mouse_click, env),
                               "xdotool": lambda: timed(xdotool, env)}, runs)
        print("click at a point with real input (%d runs):" % runs)
        print("  helper --headed mouse-click %s" % summary(at_point["helper"]))
        print("  xdotool %s" % summary(at_point["xdotool"]))
        print("  helper/xdotool %s" % ratio_summary(at_point["helper"], at_point["xdotool"]))

        store_file = f"{home}/runtime/norvessa-agent-desktop/refs-bench.lines"
        with open(store_file) as store:
            header, *lines = store.read().splitlines()
        word, version, epoch, counter = header.split(" ")
        number = int(button["ref_id"].split(".")[1])
        own = next(line for line in lines if line.split("\t")[0] == str(number))
        window_field, pid_field, bus_field = own.split("\t")[1:4]

        def store_with(count):
            others = [f"{n}\t{window_field}\t{pid_field}\t{bus_field}\t/bench/{n}\tbutton\tB {n}"
                      for n in range(int(counter), int(counter) + count - 1)]
            with open(store_file, "w") as store:
                store.write(f"{word} {version} {epoch} {int(counter) + count}\n")
                store.write("".join(line + "\n" for line in others + [own]))

        def click_with(count):
            # The store is written afresh before each click, so each finds the same store.
            store_with(count)
            return timed(click, env)

        for count in (100, 20_000):  # once each, untimed: the first look-ups warm the caches
            click_with(count)
        stored = interleave({100: lambda: click_with(100), 20_000: lambda: click_with(20_000)},
                            runs)
        print("click by ref with refs stored in the session (%d runs):" % runs)
        print("  100 refs %s" % summary(stored[100]))
        print("  20,000 refs %s" % summary(stored[20_000]))
        print("  20,000/100 %s" % ratio_summary(stored[20_000], stored[100]))


if __name__ == "__main__":
    main()
