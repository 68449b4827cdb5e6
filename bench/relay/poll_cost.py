#!/usr/bin/env python3
"""What polling costs the application: its CPU time while it polls a stand-in web app with
computer control on, beside the same application at rest on its offline page.

    dbus-run-session -- xvfb-run -a python3 bench/relay/poll_cost.py build/<dir> [runs]
        [--seconds S] [--baseline <other build or install folder>]

Each run starts, at the same time and each with its own HOME and XDG folders:
  - "polling": the application pointed at a stand-in server of this script. Its page hands the
    program a session token when asked and listens to the status events doing nothing with them;
    the server hands out a device token and answers every poll with {} (so the program polls
    again after its two-second wait). Control is on from the settings file; the desktop engine is
    the stand-in helper of the tests (tests/support/fake_agent_desktop), so it is ready.
  - "offline": the application pointed at an address where nothing listens (its offline page).
  - with --baseline, "baseline": the application of another build, polling a server of its own.
Once every polling program has polled, and after a settling time, the CPU time of each program's
main process (all its threads) and of its whole tree (the web and network processes with it) is
read from /proc over S seconds (default 120), and the polls its server answered meanwhile are
counted. Printed: medians over the runs with their spread, per minute and per poll, and the main
process's CPU a poll beside the offline page's over the same time.
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from interleaved import summary  # noqa: E402
from compare import end, own_home, spent_ms, tree_cpu_ms, unreachable_url  # noqa: E402

DEVICE_TOKEN = "nrvd1_" + "A" * 43
SESSION_TOKEN = "hdr-1.body_2.sig-3"
PROTOCOL_VERSION = "2026-12-01.1"
SETTLE_S = 10
FIRST_POLL_LIMIT_S = 90

PAGE = """<!doctype html><html><head><title>stand-in</title></head><body><p>dashboard</p>
<script>
var desktop = window.norvessaDesktop;
if (desktop) {
  desktop.computer.onSessionRequest(function (id) {
    desktop.computer.provideSession(id, '%s');
  });
  desktop.computer.onStatus(function (status) {});
}
</script></body></html>
""" % SESSION_TOKEN


class StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.polls = 0
        self.requests = {}
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/dashboard"

    def poll_count(self):
        with self.lock:
            return self.polls


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/dashboard"):
            self.answer(200, PAGE, "text/html; charset=utf-8")
        else:
            self.answer(404, "not here", "text/plain")

    def do_HEAD(self):
        self.send_response(200 if self.path.startswith("/dashboard") else 404)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        with self.server.lock:
            self.server.requests[self.path] = self.server.requests.get(self.path, 0) + 1
        if self.path == "/api/computer/token":
            self.answer(200, json.dumps({"token": DEVICE_TOKEN, "expiresAt": 4102444800000,
                                         "protocolVersion": PROTOCOL_VERSION}))
        elif self.path == "/api/computer/poll":
            with self.server.lock:
                self.server.polls += 1
            self.answer(200, "{}")
        else:
            self.answer(404, "{}")


def program_of(folder):
    return f"{folder}/app/norvessa" if os.path.isdir(f"{folder}/app") else f"{folder}/norvessa"


def start(argv, url, control_on, helper):
    home, env = own_home()
    env.update({"NORVESSA_URL": url, "AGENT_DESKTOP_PATH": helper, "CUA_DRIVER_PATH": helper})
    if control_on:
        folder = f"{home}/config/ai.norvessa.desktop"
        os.makedirs(folder)
        with open(f"{folder}/settings.json", "w") as f:
            json.dump({"computerEnabled": True}, f)
    log = open(f"{home}/out.log", "w")
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                               start_new_session=True)
    return process, home


def one_run(arms, seconds, helper):
    """arms: name -> (program, server or None). Gives name -> (main ms, tree ms, polls)."""
    started = {}
    try:
        for name, (program, server) in arms.items():
            url = server.url if server else unreachable_url()
            started[name] = start([program], url, server is not None, helper)
        give_up = time.monotonic() + FIRST_POLL_LIMIT_S
        for name, (program, server) in arms.items():
            while server and server.poll_count() == 0:
                if time.monotonic() > give_up:
                    raise RuntimeError(f"{name} never polled; see {started[name][1]}/out.log")
                time.sleep(0.2)
        time.sleep(SETTLE_S)
        before = {name: tree_cpu_ms(p.pid) for name, (p, _) in started.items()}
        polls_before = {name: s.poll_count() for name, (_, s) in arms.items() if s}
        time.sleep(seconds)
        after = {name: tree_cpu_ms(p.pid) for name, (p, _) in started.items()}
        result = {}
        for name, (process, _) in started.items():
            main = spent_ms(before[name], after[name], process.pid)
            tree = spent_ms(before[name], after[name])
            polls = arms[name][1].poll_count() - polls_before[name] if arms[name][1] else 0
            result[name] = (main, tree, polls)
        return result
    finally:
        for process, home in started.values():
            end(process, home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/ci")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--baseline", help="another build whose application polls beside")
    options = parser.parse_args()
    helper = os.path.abspath(f"{options.build}/tests/support/fake_agent_desktop")
    arms = {"polling": (program_of(options.build), StandIn()),
            "offline": (program_of(options.build), None)}
    if options.baseline:
        arms["baseline"] = (program_of(options.baseline), StandIn())
    runs = [one_run(arms, options.seconds, helper) for _ in range(options.runs)]
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{options.runs} runs of {options.seconds:.0f} s, all arms at once; load after: "
          f"{' '.join(load)}")
    scale = 60.0 / options.seconds
    for name in arms:
        mains = [r[name][0] * scale for r in runs]
        trees = [r[name][1] * scale for r in runs]
        line = (f"  {name:9s} CPU ms a minute: main {summary(mains, unit='', digits=0)}   "
                f"tree {summary(trees, unit='', digits=0)}")
        if arms[name][1]:
            polls = [r[name][2] for r in runs]
            per_poll = [r[name][0] / r[name][2] for r in runs if r[name][2]]
            beside = [(r[name][0] - r["offline"][0]) / r[name][2] for r in runs if r[name][2]]
            tree_poll = [r[name][1] / r[name][2] for r in runs if r[name][2]]
            line += (f"\n            polls {summary(polls, unit='', digits=0)}   main ms a poll "
                     f"{summary(per_poll, unit='', digits=2)}   beyond the offline page "
                     f"{summary(beside, unit='', digits=2)}   tree ms a poll "
                     f"{summary(tree_poll, unit='', digits=2)}")
        print(line)
        print(f"            runs (main/tree ms, polls): "
              f"{', '.join('%.0f/%.0f %d' % r[name] for r in runs)}")


if __name__ == "__main__":
    main()
