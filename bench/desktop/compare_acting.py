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
Medians of the runs are printed.
"""
import json
import os
import statistics
import subprocess
import sys

from private_desktop import TITLE, private_desktop, timed, wait_for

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
        helper_ms, python_ms = [], []
        for _ in range(runs):
            helper_ms.append(timed(click, env))
            python_ms.append(timed(yardstick, env))
        print("click by ref, whole process (median ms of %d):" % runs)
        print("  helper %.1f   python3-pyatspi %.1f   ratio %.1fx" %
              (statistics.median(helper_ms), statistics.median(python_ms),
               statistics.median(python_ms) / statistics.median(helper_ms)))

        point, xdotool_ms = [], []
        for _ in range(runs):
            point.append(timed([helper, "--headed", "mouse-click", "--xy=960,1070", "--button",
                                "left", "--count", "1"], env))
            xdotool_ms.append(timed(["xdotool", "mousemove", "960", "1070", "click", "1"], env))
        print("click at a point with real input (median ms of %d):" % runs)
        print("  helper --headed mouse-click %.1f   xdotool %.1f   ratio %.2fx" %
              (statistics.median(point), statistics.median(xdotool_ms),
               statistics.median(point) / statistics.median(xdotool_ms)))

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

        medians = {}
        for count in (100, 20_000):
            store_with(count)
            subprocess.run(click, env=env, check=True, stdout=subprocess.DEVNULL)
            medians[count] = statistics.median(timed(click, env) for _ in range(runs))
        print("click by ref with refs stored in the session (median ms of %d):" % runs)
        print("  100 refs %.1f   20,000 refs %.1f   ratio %.2fx" %
              (medians[100], medians[20_000], medians[20_000] / medians[100]))


if __name__ == "__main__":
    main()
