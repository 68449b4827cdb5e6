#!/usr/bin/env python3
"""Start to load-finished and memory of the framework's window against a bare WebKitGTK window
loading the same page, side by side in one run.

    dbus-run-session -- xvfb-run -a python3 bench/window/compare.py build/<dir> [runs]

Each run starts a program with its own HOME and XDG folders, times it from start to "loaded",
then sums the PSS of the program and every process under it (the web and network processes)
from /proc/<pid>/smaps_rollup, and ends it. Medians of the runs are printed with the ratios.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PAGE = """<!doctype html><html><head><title>bench</title>
<style>body{font-family:sans-serif}</style></head>
<body><h1>Window benchmark</h1><p>%s</p><script>document.title='ready'</script></body></html>
""" % ("text " * 500)

LOAD_LIMIT_S = 60


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo.extend(children.get(current, []))
    return out


def pss_kib(pid):
    total = 0
    for each in descendants(pid):
        try:
            with open(f"/proc/{each}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(program, url):
    home = tempfile.mkdtemp(prefix="nrv-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config",
               XDG_DATA_HOME=f"{home}/data", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")
    os.makedirs(f"{home}/run", mode=0o700)
    start = time.monotonic()
    process = subprocess.Popen([program, url], stdout=subprocess.PIPE, env=env, text=True)
    try:
        line = process.stdout.readline()
        elapsed = time.monotonic() - start
        if line.strip() != "loaded":
            raise RuntimeError(f"{program} did not load the page")
        time.sleep(1.0)  # let the processes settle before memory is read
        memory = pss_kib(process.pid)
    finally:
        for each in reversed(descendants(process.pid)):
            try:
                os.kill(each, signal.SIGKILL)
            except OSError:
                pass
        process.wait()
        shutil.rmtree(home, ignore_errors=True)
    return elapsed, memory


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    folder = tempfile.mkdtemp(prefix="nrv-bench-page-")
    with open(f"{folder}/page.html", "w") as f:
        f.write(PAGE)
    url = f"file://{folder}/page.html"
    programs = {"bare": f"{build}/bench/nrv_bare_webkit_window",
                "framework": f"{build}/bench/nrv_framework_window"}
    results = {name: [] for name in programs}
    for _ in range(runs):
        for name, program in programs.items():  # interleaved, so drift hits both alike
            results[name].append(one_run(program, url))
    shutil.rmtree(folder, ignore_errors=True)
    medians = {name: (statistics.median(t for t, _ in r), statistics.median(m for _, m in r))
               for name, r in results.items()}
    for name, (seconds, kib) in medians.items():
        print(f"{name:10s} start-to-loaded {seconds * 1000:7.0f} ms   PSS {kib / 1024:7.1f} MiB")
    bare, framework = medians["bare"], medians["framework"]
    print(f"ratio      start {framework[0] / bare[0]:.2f}x (goal 1.20x)   "
          f"memory {framework[1] / bare[1]:.2f}x (goal 1.15x)")


if __name__ == "__main__":
    main()
