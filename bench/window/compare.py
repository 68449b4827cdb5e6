#!/usr/bin/env python3
"""Start to load-finished and memory of the framework's window against a bare WebKitGTK window
loading the same page, side by side in one run; then the program at rest beside the bare window.

    dbus-run-session -- xvfb-run -a python3 bench/window/compare.py build/<dir> [runs]
        [--idle-runs N] [--idle-seconds S] [--idle-baseline <other build or install folder>]

Each run starts a program with its own HOME and XDG folders, times it from start to "loaded",
then sums the PSS of the program and every process under it (the web and network processes)
from /proc/<pid>/smaps_rollup, and ends it. The two take turns run by run, in a random order each
run. Medians of the runs are printed with their spread and the ratios.

At rest: the application itself (its web app unreachable, so it shows its offline page and has
nothing to do) and the bare window (its page loaded) run at the same time, each with its own HOME;
once both have settled, the CPU time each spends in a minute (S seconds, default 60) is read from
/proc, for its main process and for its whole tree (the web and network processes with it).
With --idle-baseline, the application of another build (its app/norvessa, or norvessa in the
folder given) runs beside them too, so that a change is measured against what it changes.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402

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


def own_home():
    home = tempfile.mkdtemp(prefix="nrv-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config",
               XDG_DATA_HOME=f"{home}/data", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")
    os.makedirs(f"{home}/run", mode=0o700)
    return home, env


def end(process, home):
    for each in reversed(descendants(process.pid)):
        try:
            os.kill(each, signal.SIGKILL)
        except OSError:
            pass
    process.wait()
    shutil.rmtree(home, ignore_errors=True)


def one_run(program, url):
    home, env = own_home()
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
        end(process, home)
    return elapsed, memory


SETTLE_S = 10


def tree_cpu_ms(pid):
    """CPU time so far of each thread of the process and the processes under it, by (process,
    thread): the scheduler's nanoseconds on a CPU, finer than the 10 ms clock ticks of
    /proc/<pid>/stat. A thread that ends within the minute takes its share with it."""
    threads = {}
    for each in descendants(pid):
        try:
            tids = os.listdir(f"/proc/{each}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{each}/task/{tid}/schedstat") as f:
                    threads[(each, tid)] = int(f.read().split()[0]) / 1e6
            except (OSError, IndexError, ValueError):
                pass
    return threads


def spent_ms(before, after, pid=None):
    """CPU time between two readings: of process `pid`'s threads, or of all."""
    return sum(ms - before.get(key, 0) for key, ms in after.items()
               if pid is None or key[0] == pid)


def unreachable_url():
    """An address on this machine where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/"


def wait_for_line(process, wanted, what):
    """Reads the program's output until a line holds `wanted`; the rest of it is drained."""
    give_up = time.monotonic() + LOAD_LIMIT_S
    while time.monotonic() < give_up:
        line = process.stdout.readline()
        if not line:
            break
        if wanted in line:
            return
    raise RuntimeError(f"{what} did not come to rest")


def idle_run(programs, url, seconds):
    """The programs at rest at the same time: CPU ms a minute of each's main process and tree."""
    started = {}
    try:
        for name, (argv, extra, wanted) in programs.items():
            home, env = own_home()
            env.update(extra)
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       env=env, text=True, start_new_session=True)
            started[name] = (process, home)
            wait_for_line(process, wanted, name)
            # Its output from here on is read by nobody: it must never block on a full pipe.
            subprocess.Popen(["cat"], stdin=process.stdout, stdout=subprocess.DEVNULL)
        time.sleep(SETTLE_S)
        before = {name: tree_cpu_ms(process.pid) for name, (process, _) in started.items()}
        time.sleep(seconds)
        after = {name: tree_cpu_ms(process.pid) for name, (process, _) in started.items()}
        scale = 60.0 / seconds
        result = {}
        for name, (process, _) in started.items():
            main = spent_ms(before[name], after[name], process.pid) * scale
            tree = spent_ms(before[name], after[name]) * scale
            result[name] = (main, tree)
        return result
    finally:
        for process, home in started.values():
            end(process, home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/dev")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--idle-runs", type=int, default=2,
                        help="minutes at rest to measure (0: none)")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--idle-baseline", help="another build whose application runs beside")
    options = parser.parse_args()
    build = options.build
    folder = tempfile.mkdtemp(prefix="nrv-bench-page-")
    with open(f"{folder}/page.html", "w") as f:
        f.write(PAGE)
    url = f"file://{folder}/page.html"
    programs = {"bare": f"{build}/bench/nrv_bare_webkit_window",
                "framework": f"{build}/bench/nrv_framework_window"}
    try:
        if options.runs > 0:
            results = interleave({name: lambda program=program: one_run(program, url)
                                  for name, program in programs.items()}, options.runs)
            start = {name: [t * 1000 for t, _ in r] for name, r in results.items()}
            memory = {name: [m / 1024 for _, m in r] for name, r in results.items()}
            for name in programs:
                print(f"{name:10s} start-to-loaded {summary(start[name])}   "
                      f"PSS {summary(memory[name], unit='MiB')}")
            print(f"ratio      start {ratio_summary(start['framework'], start['bare'])} "
                  f"(goal 1.20x)   memory {ratio_summary(memory['framework'], memory['bare'])} "
                  f"(goal 1.15x)")
        if options.idle_runs > 0:
            at_rest = {
                "bare": ([programs["bare"], url], {}, "loaded"),
                "norvessa": ([f"{build}/app/norvessa"], {"NORVESSA_URL": unreachable_url()},
                             "showing the offline page"),
            }
            if options.idle_baseline:
                other = options.idle_baseline
                other = f"{other}/app/norvessa" if os.path.isdir(f"{other}/app") else \
                    f"{other}/norvessa"
                at_rest["baseline"] = ([other], {"NORVESSA_URL": unreachable_url()},
                                       "showing the offline page")
            runs = [idle_run(at_rest, url, options.idle_seconds)
                    for _ in range(options.idle_runs)]
            print(f"at rest, CPU ms a minute ({options.idle_runs} runs of "
                  f"{options.idle_seconds:.0f} s, all at once; the application on its offline "
                  f"page):")
            for name in at_rest:
                mains = [r[name][0] for r in runs]
                trees = [r[name][1] for r in runs]
                print(f"  {name:10s} main {summary(mains, unit='', digits=0)}   "
                      f"tree {summary(trees, unit='', digits=0)}   "
                      f"runs: {', '.join('%.0f/%.0f' % r[name] for r in runs)}")
            mains = {name: [r[name][0] for r in runs] for name in at_rest}
            trees = {name: [r[name][1] for r in runs] for name in at_rest}
            for name in at_rest:
                if name != "bare":
                    print(f"  {name}/bare main {ratio_summary(mains[name], mains['bare'])} "
                          f"(goal 1.20x)   tree {ratio_summary(trees[name], trees['bare'])}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
