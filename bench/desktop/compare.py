#!/usr/bin/env python3
"""The desktop helper against its yardsticks, side by side in one run, on a desktop of its own
(a 1920x1080 Xvfb, a session bus, the accessibility bus) showing a busy window.

    bench/desktop/install-yardsticks          # scrot, ImageMagick, strace
    python3 bench/desktop/compare.py build/<dir> [runs]

1. get_desktop_state's picture: the helper's screen shot plus the engine's fit to 1280 and PNG
   encoding, beside `scrot` and ImageMagick's `import -window root` writing the same screen.
2. A read of the busy window (about 200 controls): the helper's whole process, beside the floor,
   a libatspi walk of the same tree, timed two ways in the same run: as a whole process (start,
   the library's start, the window lookup and the walk: like the helper's figure) and in process
   (the walk alone, its clock started after the library's start and the window lookup); each
   with its count of D-Bus messages sent (strace's count of sendmsg calls).
The arms take turns run by run, in a random order each run; medians are printed with their
spread, and the ratios with the spread of the runs' own.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from private_desktop import TITLE, private_desktop, timed, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402


def sendmsg_count(args, env):
    out = subprocess.run(["strace", "-f", "-c", "-e", "trace=sendmsg", "-o", "/dev/stdout"] + args,
                         env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?sendmsg", out, re.M)
    return int(match.group(1)) if match else 0


# The most nodes the helper reads when asked (its --max-nodes bound).
HELPER_NODE_BOUND = 20000


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with private_desktop(build, "nrv-bench-desktop-") as desktop:
        helper, env, home, window = desktop.helper, desktop.env, desktop.home, desktop.window
        info = desktop.window_info
        # The whole tree, as the floor walk reads it: the helper's default cap (2,000 nodes) would
        # stop its read short of the busy window's and compare unlike reads.
        read = [helper, "snapshot", "--window-id", info["id"], "--session", "bench",
                "--max-nodes", str(HELPER_NODE_BOUND)]
        wait_for(lambda: json.loads(subprocess.run(read, env=env, stdout=subprocess.PIPE,
                                                   text=True).stdout).get("ok"), "the element tree")
        time.sleep(1)  # the window has painted itself

        shots = tempfile.mkdtemp(dir=home)

        def step_times():
            out = subprocess.run([f"{build}/bench/nrv_desktop_state_step", helper, shots], env=env,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            return [float(x) for x in out.split()[1::2]]

        pictures = interleave({
            "step": step_times,
            "scrot": lambda: timed(["scrot", "-o", f"{shots}/scrot.png"], env),
            "import": lambda: timed(["import", "-window", "root", f"{shots}/import.png"], env),
        }, runs)
        step, whole = pictures["step"], [r[2] for r in pictures["step"]]
        print("get_desktop_state picture, 1920x1080 (%d runs):" % runs)
        print("  helper shot %.1f + engine fit %.1f = whole step %s" %
              (*(statistics.median(r[i] for r in step) for i in range(2)), summary(whole)))
        print("  scrot %s" % summary(pictures["scrot"]))
        print("  import -window root %s" % summary(pictures["import"]))
        print("  step/scrot %s   step/import %s" % (ratio_summary(whole, pictures["scrot"]),
                                                    ratio_summary(whole, pictures["import"])))

        floor_nodes = []
        # The walk keeps to the nodes the helper reads (its bounds and its rule for what does
        # not show).
        floor = [f"{build}/bench/nrv_atspi_floor_walk", str(window.pid), TITLE, "--as-helper"]

        def floor_walk():
            """(whole process ms, in-process walk ms) of one floor walk."""
            start = time.monotonic()
            out = subprocess.run(floor, env=env, stdout=subprocess.PIPE, text=True,
                                 check=True).stdout
            process_ms = (time.monotonic() - start) * 1000
            floor_nodes.append(int(out.split()[0]))
            return process_ms, float(out.split()[3])

        reads = interleave({"helper": lambda: timed(read, env), "floor": floor_walk}, runs)
        helper_ms = reads["helper"]
        floor_process_ms = [whole for whole, _ in reads["floor"]]
        floor_ms = [walk for _, walk in reads["floor"]]
        nodes = json.loads(subprocess.run(read, env=env, stdout=subprocess.PIPE,
                                          text=True).stdout)["data"]["node_count"]
        print("read of the busy window, %d nodes by the helper, %d by the floor walk (%d runs):" %
              (nodes, floor_nodes[-1], runs))
        print("  helper snapshot, whole process %s, %d D-Bus messages" %
              (summary(helper_ms), sendmsg_count(read, env)))
        print("  libatspi floor walk, whole process %s, %d D-Bus messages" %
              (summary(floor_process_ms),
               sendmsg_count(floor, env)))
        print("  the same walk in process (its clock after the library's start and the window "
              "lookup) %s" % summary(floor_ms))
        print("  helper/floor, process against process %s" %
              ratio_summary(helper_ms, floor_process_ms))
        print("  helper process/in-process walk (unlike: no start counted on the right) %s" %
              ratio_summary(helper_ms, floor_ms))
        print("  run by run, process against process: %s" %
              " ".join("%.2f" % (h / f) for h, f in zip(helper_ms, floor_process_ms) if f))


if __name__ == "__main__":
    main()
