#!/usr/bin/env python3
"""The desktop helper against its yardsticks, side by side in one run, on a desktop of its own
(a 1920x1080 Xvfb, a session bus, the accessibility bus) showing a busy window.

    bench/desktop/install-yardsticks          # scrot, ImageMagick, strace
    python3 bench/desktop/compare.py build/<dir> [runs]

1. get_desktop_state's picture: the helper's screen shot plus the engine's fit to 1280 and PNG
   encoding, beside `scrot` and ImageMagick's `import -window root` writing the same screen.
2. A read of the busy window (about 200 controls): the helper's whole process, beside an
   in-process libatspi walk of the same tree (the floor), each with its count of D-Bus messages
   sent (strace's count of sendmsg calls).
Medians of the runs are printed.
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


def sendmsg_count(args, env):
    out = subprocess.run(["strace", "-f", "-c", "-e", "trace=sendmsg", "-o", "/dev/stdout"] + args,
                         env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?sendmsg", out, re.M)
    return int(match.group(1)) if match else 0


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with private_desktop(build, "nrv-bench-desktop-") as desktop:
        helper, env, home, window = desktop.helper, desktop.env, desktop.home, desktop.window
        info = desktop.window_info
        read = [helper, "snapshot", "--window-id", info["id"], "--session", "bench"]
        wait_for(lambda: json.loads(subprocess.run(read, env=env, stdout=subprocess.PIPE,
                                                   text=True).stdout).get("ok"), "the element tree")
        time.sleep(1)  # the window has painted itself

        shots = tempfile.mkdtemp(dir=home)
        step, scrot, magick = [], [], []
        for _ in range(runs):
            out = subprocess.run([f"{build}/bench/nrv_desktop_state_step", helper, shots], env=env,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            step.append([float(x) for x in out.split()[1::2]])
            scrot.append(timed(["scrot", "-o", f"{shots}/scrot.png"], env))
            magick.append(timed(["import", "-window", "root", f"{shots}/import.png"], env))
        print("get_desktop_state picture, 1920x1080 (median ms of %d):" % runs)
        print("  helper shot %.1f + engine fit %.1f = whole step %.1f" %
              tuple(statistics.median(r[i] for r in step) for i in range(3)))
        print("  scrot %.1f   import -window root %.1f" %
              (statistics.median(scrot), statistics.median(magick)))

        helper_ms, floor_ms = [], []
        for _ in range(runs):
            helper_ms.append(timed(read, env))
            out = subprocess.run([f"{build}/bench/nrv_atspi_floor_walk", str(window.pid), TITLE],
                                 env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
            floor_ms.append(float(out.split()[3]))
        nodes = json.loads(subprocess.run(read, env=env, stdout=subprocess.PIPE,
                                          text=True).stdout)["data"]["node_count"]
        print("read of the busy window, %d nodes (median ms of %d):" % (nodes, runs))
        print("  helper snapshot, whole process %.1f, %d D-Bus messages" %
              (statistics.median(helper_ms), sendmsg_count(read, env)))
        print("  in-process libatspi walk (floor) %.1f, %d D-Bus messages" %
              (statistics.median(floor_ms),
               sendmsg_count([f"{build}/bench/nrv_atspi_floor_walk", str(window.pid), TITLE], env)))


if __name__ == "__main__":
    main()
