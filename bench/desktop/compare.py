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
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "Busy Window"
LIMIT_S = 30


def wait_for(check, what):
    give_up = time.monotonic() + LIMIT_S
    while time.monotonic() < give_up:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    sys.exit(f"{what} did not come up")


def timed(args, env):
    start = time.monotonic()
    subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - start) * 1000


def sendmsg_count(args, env):
    out = subprocess.run(["strace", "-f", "-c", "-e", "trace=sendmsg", "-o", "/dev/stdout"] + args,
                         env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?sendmsg", out, re.M)
    return int(match.group(1)) if match else 0


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    helper = f"{build}/app/resources/bin/agent-desktop/agent-desktop"
    home = tempfile.mkdtemp(prefix="nrv-bench-desktop-")
    os.makedirs(f"{home}/runtime", mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=f"{home}/runtime", GIO_USE_VFS="local",
               GSETTINGS_BACKEND="memory")
    env.pop("NO_AT_BRIDGE", None)
    started = []

    def start(args, **kwargs):
        process = subprocess.Popen(args, env=env, start_new_session=True,
                                   stderr=subprocess.DEVNULL, **kwargs)
        started.append(process)
        return process

    try:
        read_end, write_end = os.pipe()
        start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
               "1920x1080x24"], pass_fds=(write_end,))
        os.close(write_end)
        env["DISPLAY"] = ":" + os.read(read_end, 64).decode().strip()
        bus = f"{home}/bus"
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        start(["dbus-daemon", "--session", "--nofork", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]])
        wait_for(lambda: os.path.exists(bus), "the session bus")
        start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        window = start([f"{build}/bench/nrv_busy_window", "--title", TITLE])

        def find_window():
            out = subprocess.run([helper, "list-windows"], env=env, stdout=subprocess.PIPE,
                                 text=True).stdout
            for each in json.loads(out).get("data") or []:
                if each.get("title") == TITLE:
                    return each
            return None

        info = wait_for(find_window, "the busy window")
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
    finally:
        for process in reversed(started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(process.pid, signal.SIGKILL)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
