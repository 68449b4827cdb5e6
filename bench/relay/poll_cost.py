#!/usr/bin/env python3
"""What polling costs the application: its CPU time while it polls a stand-in web app with
computer control on, beside the same application at rest on its offline page.

    dbus-run-session -- xvfb-run -a python3 bench/relay/poll_cost.py build/<dir> [runs]
        [--seconds S] [--baseline <other build or install folder>]

Each run starts, at the same time and each with its own HOME and XDG folders:
  - "polling": the application pointed at a stand-in server of this script, made afresh for the
    run. Its page hands the program a session token when asked and listens to the status events
    doing nothing with them; the server hands out a device token and answers every poll with {}
    (so the program polls again after its two-second wait), and logs each poll's time and the
    engine state the poll reports. Control is on from the settings file; the desktop engine is
    the stand-in helper of the tests (tests/support/fake_agent_desktop), scripted to answer
    `permissions` as the real helper does on a working desktop (accessibility granted), so that
    the engine is ready: a run whose polls report any other engine state is an error.
  - "offline": the application pointed at an address where nothing listens (its offline page).
  - with --baseline, "baseline": the application of another build, polling a server of its own.
Once every polling program has reported a ready engine, and after a settling time, the CPU time
of each program's main process (all its threads) and of its whole tree (the web and network
processes with it) is read from /proc over S seconds (default 120); the polls of the run are
counted from its own server's log, between the two readings. The arms' order of start is drawn
afresh each run. Printed run by run: each arm's CPU, the polls and the main process's CPU a poll
beyond the offline page's; then medians over the runs with their spread.
"""
import argparse
import http.server
import json
import os
import random
import subprocess
import tempfile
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
        # (monotonic time, engine state the poll reported), one entry a poll
        self.poll_log = []
        self.requests = {}
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/dashboard"

    def polls_between(self, start, end):
        """The engine states the polls between the two times reported, one a poll."""
        with self.lock:
            return [state for when, state in self.poll_log if start <= when < end]

    def engine_states(self):
        with self.lock:
            return [state for _, state in self.poll_log]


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
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.requests[self.path] = self.server.requests.get(self.path, 0) + 1
        if self.path == "/api/computer/token":
            self.answer(200, json.dumps({"token": DEVICE_TOKEN, "expiresAt": 4102444800000,
                                         "protocolVersion": PROTOCOL_VERSION}))
        elif self.path == "/api/computer/poll":
            try:
                state = json.loads(body)["state"]["driver"]["status"]
            except (ValueError, KeyError, TypeError):
                state = "unreadable"
            with self.server.lock:
                self.server.poll_log.append((time.monotonic(), state))
            self.answer(200, "{}")
        else:
            self.answer(404, "{}")


def program_of(folder):
    return f"{folder}/app/norvessa" if os.path.isdir(f"{folder}/app") else f"{folder}/norvessa"


# What the real helper answers to `permissions` on an X11 desktop whose accessibility bus answers.
GRANTED = {"ok": True, "data": {"accessibility": {"state": "granted"}, "window_manager": True}}


def helper_script():
    folder = tempfile.mkdtemp(prefix="nrv-bench-helper-")
    path = f"{folder}/script.json"
    with open(path, "w") as f:
        json.dump({"commands": {"permissions": {"reply": GRANTED}}}, f)
    return path


def start(argv, url, control_on, helper, script):
    home, env = own_home()
    env.update({"NORVESSA_URL": url, "AGENT_DESKTOP_PATH": helper, "CUA_DRIVER_PATH": helper,
                "NRV_FAKE_AGENT_DESKTOP_SCRIPT": script})
    if control_on:
        folder = f"{home}/config/ai.norvessa.desktop"
        os.makedirs(folder)
        with open(f"{folder}/settings.json", "w") as f:
            json.dump({"computerEnabled": True}, f)
    log = open(f"{home}/out.log", "w")
    process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                               start_new_session=True)
    return process, home


def one_run(arms, seconds, helper, script):
    """arms: name -> (program, polls or not). Gives name -> (main ms, tree ms, polls), each arm's
    polls counted from its own server, made for this run."""
    started = {}
    servers = {name: StandIn() for name, (_, polls) in arms.items() if polls}
    try:
        order = list(arms)
        random.shuffle(order)
        for name in order:
            server = servers.get(name)
            url = server.url if server else unreachable_url()
            started[name] = start([arms[name][0]], url, server is not None, helper, script)
        give_up = time.monotonic() + FIRST_POLL_LIMIT_S
        for name, server in servers.items():
            while "ready" not in server.engine_states():
                if time.monotonic() > give_up:
                    raise RuntimeError(f"{name} never polled with a ready engine (it reported "
                                       f"{sorted(set(server.engine_states()))}); see "
                                       f"{started[name][1]}/out.log")
                time.sleep(0.2)
        time.sleep(SETTLE_S)
        before = {name: tree_cpu_ms(p.pid) for name, (p, _) in started.items()}
        window_start = time.monotonic()
        time.sleep(seconds)
        after = {name: tree_cpu_ms(p.pid) for name, (p, _) in started.items()}
        window_end = time.monotonic()
        result = {}
        for name, (process, _) in started.items():
            main = spent_ms(before[name], after[name], process.pid)
            tree = spent_ms(before[name], after[name])
            server = servers.get(name)
            states = server.polls_between(window_start, window_end) if server else []
            if set(states) - {"ready"}:
                raise RuntimeError(f"{name}'s engine was not ready all the time measured: its "
                                   f"polls reported {sorted(set(states))}")
            result[name] = (main, tree, len(states))
        return result
    finally:
        for process, home in started.values():
            end(process, home)
        for server in servers.values():
            server.shutdown()
            server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/ci")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--baseline", help="another build whose application polls beside")
    options = parser.parse_args()
    helper = os.path.abspath(f"{options.build}/tests/support/fake_agent_desktop")
    script = helper_script()
    arms = {"polling": (program_of(options.build), True),
            "offline": (program_of(options.build), False)}
    if options.baseline:
        arms["baseline"] = (program_of(options.baseline), True)
    print(f"arms, all started at once each run, in an order drawn afresh: polling = this build "
          f"polling a stand-in server every 2 s with its desktop engine ready (the stand-in helper "
          f"answers permissions: granted); offline = this build on its offline page, control off"
          + ("; baseline = the other build, polling as 'polling' does" if options.baseline else ""),
          flush=True)
    scale = 60.0 / options.seconds
    runs = []
    try:
        for number in range(options.runs):
            result = one_run(arms, options.seconds, helper, script)
            runs.append(result)
            line = f"  run {number + 1}:"
            for name in arms:
                main, tree, polls = result[name]
                line += f"  {name} main {main * scale:.0f} tree {tree * scale:.0f} ms/min"
                if arms[name][1]:
                    beyond = (main - result["offline"][0]) / polls if polls else float("nan")
                    line += f", {polls} polls, {beyond:.2f} ms a poll beyond offline"
            print(line, flush=True)
    finally:
        os.unlink(script)
        os.rmdir(os.path.dirname(script))
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{options.runs} runs of {options.seconds:.0f} s; load after: {' '.join(load)}")
    for name in arms:
        mains = [r[name][0] * scale for r in runs]
        trees = [r[name][1] * scale for r in runs]
        line = (f"  {name:9s} CPU ms a minute: main {summary(mains, unit='', digits=0)}   "
                f"tree {summary(trees, unit='', digits=0)}")
        if arms[name][1]:
            polls = [r[name][2] * scale for r in runs]
            per_poll = [r[name][0] / r[name][2] for r in runs if r[name][2]]
            beside = [(r[name][0] - r["offline"][0]) / r[name][2] for r in runs if r[name][2]]
            tree_poll = [r[name][1] / r[name][2] for r in runs if r[name][2]]
            line += (f"\n            polls a minute {summary(polls, unit='', digits=1)}   main ms a "
                     f"poll {summary(per_poll, unit='', digits=2)}   beyond the offline page "
                     f"{summary(beside, unit='', digits=2)}   tree ms a poll "
                     f"{summary(tree_poll, unit='', digits=2)}")
        print(line)


if __name__ == "__main__":
    main()
