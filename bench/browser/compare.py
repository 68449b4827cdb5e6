#!/usr/bin/env python3
"""Warm browser_page steps through the relay (a snapshot read, a fill and a click, each by the
@ref of the page's first read, and a click on a button that opens a window beside the plain
click), beside the helper's own time for the same command run by hand, on a session of its own
(an Xvfb display, a session bus, HOME and XDG folders) as the unprivileged user "nobody" when
started as root: Chromium keeps its sandbox. That user runs copies of the bench program and the
resources folder, in a folder of the run's own that it can reach wherever the build tree lies;
the session's bus and the browser's temporary files stay in that folder, and everything is asked
to end before it is killed, so that the display takes its lock file and socket with it.

    python3 bench/browser/compare.py build/<dir> [runs]

The relay's time runs from the fake web app's hand-off of the command to the posted result (the
browser already running); the helper's is its whole process for the same command (`snapshot -c`,
`fill @eN text`, `click @eN`, `type @eN` of 1,500 characters) against the same browser, through
the program's endpoint with its key, as the program's own helper runs reach it. A guarded acting
step reads the page afresh before it acts, so each acting step is set beside two arms by hand,
taken in the same round: the floor, the helper's `snapshot -c` and then the act by the @eN of
that read, both timed (the least a guarded step can do with the helper), and the act alone (the
same act, its read not counted). Both ratios are printed, run by run. The arms take turns run
by run, in a random order each run (the bench program keeps the relay and the browser up and
takes one step per request); medians are printed with their spread, and the load average before
and after, with how many runs of the helper each step made through the relay.

Then a page of 30,000 elements is read through the relay beside the helper's own snapshot of it.
Last, leaving a draft that warns before it is left (text typed into it) is timed beside leaving
the same draft with nothing typed, both navigations through the relay.
These are not like work: the relay's read is the program's own read, which stops at its text
limit and says so (the cut), while the helper's snapshot by hand is the whole page. Both texts'
sizes are printed beside the times, and how many reads were cut or failed.
"""
import json
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402


def read_line(path, what):
    give_up = time.monotonic() + 60
    while time.monotonic() < give_up:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text.strip()
        time.sleep(0.05)
    sys.exit("no " + what)


def others_can_reach(path):
    on_the_way = "/"
    for part in os.path.abspath(path).split("/"):
        on_the_way = os.path.join(on_the_way, part)
        if not os.path.isdir(on_the_way) or not os.stat(on_the_way).st_mode & 0o001:
            return False
    return True


def copy_for_everyone(source, target):
    """A copy that every user can read, and run where the original runs."""
    if os.path.isdir(source):
        os.mkdir(target)
        os.chmod(target, 0o755)
        for name in os.listdir(source):
            copy_for_everyone(os.path.join(source, name), os.path.join(target, name))
        return
    shutil.copyfile(source, target)
    os.chmod(target, 0o755 if os.stat(source).st_mode & 0o100 else 0o644)


def session_processes(home):
    """Every process of the session but this one: its environment or command line names home."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                marked = f"HOME={home}".encode() + b"\0" in f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                marked = marked or (home + "/").encode() in f.read()
            with open(f"/proc/{pid}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (OSError, IndexError):
            continue
        if marked and not zombie:
            found.append(int(pid))
    return found


def end_session(home, started):
    """Asks everything of the session to end, then kills what is left."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in session_processes(home):
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        give_up = time.monotonic() + 10
        while session_processes(home) and time.monotonic() < give_up:
            time.sleep(0.05)
    for process in started:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# The runtime folder lies deep, as a person's may: the helper's socket path inside it must still
# fit the 107 bytes a socket address holds.
LONG_RUNTIME = "runtime/" + "/".join(["a-runtime-folder-of-some-length"] * 3)

# What the type step types: 1,500 characters, each a key of its own.
LONG_TEXT = ("The quick brown fox jumps over the lazy dog. " * 40)[:1500]


def ref_of(read, role, name):
    """The "@eN" of the element with this role and name in a read's text, or None."""
    found = re.search(re.escape('%s "%s"' % (role, name)) + r'[^\n]*\[ref=(e[0-9]+)\]', read)
    return "@" + found.group(1) if found else None


# Where a read says that it was cut.
CUT_NOTE = "[The page's text was cut at"


def big_page_reads(ask, by_hand, hand, url, runs):
    """A read of a page of 30,000 elements through the relay beside the helper's own snapshot of
    it, interleaved; a read that fails is counted, not timed."""
    opened = ask({"step": {"op": "act", "action": "navigate", "url": url}})
    if "error" in opened:
        sys.exit("the relay could not open the big page: " + opened["error"])
    found = {"failed": [], "cut": 0, "runs": set()}

    def relay():
        answer = ask({"step": {"op": "read"}})
        if "error" in answer:
            found["failed"].append(answer["error"])
            return None
        found["runs"].add(answer["helper_runs"])
        found["cut"] += CUT_NOTE in answer["text"]
        found["relay chars"].append(len(answer["text"]))
        return answer["relay_ms"]

    found["hand failed"] = 0
    found["relay chars"], found["hand chars"] = [], []

    def helper():
        try:
            ms, text = by_hand(hand + ["snapshot", "-c"], keep_output=True)
        except subprocess.CalledProcessError:
            found["hand failed"] += 1
            return None
        found["hand chars"].append(len(text))
        return ms

    times = interleave({"relay": relay, "hand": helper}, runs)
    found.update(times)
    return found


def leave_arms(ask, base, runs):
    """Leaving a draft that warns before it is left (text typed into it) beside leaving the same
    draft with nothing typed, through the relay, interleaved. Only the navigation away is timed:
    opening the draft, its read and the typing come before, and leaving despite the warning
    after."""
    draft, away = base + "/draft.html", base + "/away.html"

    def leave(typed):
        opened = ask({"step": {"op": "act", "action": "navigate", "url": draft}})
        read = ask({"step": {"op": "read"}})
        if "error" in opened or "error" in read:
            sys.exit("the relay could not open the draft: " + opened.get("error", read.get("error", "")))
        if typed:
            box = ref_of(read["text"], "textbox", "Draft")
            if not box:
                sys.exit("the draft's read has no Draft box")
            filled = ask({"step": {"op": "act", "action": "fill", "target": box, "text": "words"}})
            if "error" in filled:
                sys.exit("the relay could not type into the draft: " + filled["error"])
        left = ask({"step": {"op": "act", "action": "navigate", "url": away}})
        if "error" in left:
            sys.exit("the relay's navigation away failed: " + left["error"])
        if typed != ("warns that leaving it may lose changes" in left["text"]):
            sys.exit("the navigation away answered: " + left["text"])
        if typed:
            gone = ask({"step": {"op": "act", "action": "press", "text": "Enter"}})
            if "error" in gone:
                sys.exit("leaving despite the warning failed: " + gone["error"])
        return left["relay_ms"]

    return interleave({"warned": lambda: leave(True), "plain": lambda: leave(False)}, runs)


def print_leave_arms(leaving):
    print("  leaving a draft: the navigation away, through the relay, hand-off to posted result")
    print("    the draft warns (text typed), answered with its warning %s" %
          summary(leaving["warned"]))
    print("    the same draft, nothing typed, left                    %s" %
          summary(leaving["plain"]))
    print("    warned/plain                                           %s" %
          ratio_summary(leaving["warned"], leaving["plain"]))


def print_big_page_reads(big):
    pairs = [(r, h) for r, h in zip(big["relay"], big["hand"]) if r is not None and h is not None]
    print("  read of a page of 30,000 elements: the program's cut read against the helper's whole "
          "snapshot (unlike work)")
    if pairs:
        relay_ms, hand_ms = [r for r, _ in pairs], [h for _, h in pairs]
        print("    through the relay, the program's read up to its text limit, hand-off to posted "
              "result %s, %s characters" % (summary(relay_ms),
                                          "/".join(str(n) for n in sorted(set(big["relay chars"])))))
        print("    the helper's whole snapshot run by hand      %s, %s characters" %
              (summary(hand_ms), "/".join(str(n) for n in sorted(set(big["hand chars"])))))
        print("    cut read/whole snapshot (what the cut saves, not a like ratio) %s" %
              ratio_summary(relay_ms, hand_ms))
        print("    the helper's runs per read through the relay %s" %
              ", ".join(str(n) for n in sorted(big["runs"])))
    print("    reads cut (the cut said): %d; reads failed: %d%s; the helper's own snapshots failed: %d" %
          (big["cut"], len(big["failed"]),
           (" (" + big["failed"][0][:200] + ")") if big["failed"] else "", big["hand failed"]))


def main():
    load_before = os.getloadavg()[0]
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    as_root = os.geteuid() == 0
    prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if as_root else []
    parent = tempfile.gettempdir()
    top = tempfile.mkdtemp(prefix="nrv-bench-browser-",
                           dir=parent if others_can_reach(parent) else "/tmp")
    os.chmod(top, 0o711)
    home = os.path.join(top, "home")
    env = {k: v for k, v in os.environ.items()
           if k not in ("AGENT_BROWSER_PATH", "XAUTHORITY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_STATE_HOME=f"{home}/state", XDG_CACHE_HOME=f"{home}/cache",
               XDG_RUNTIME_DIR=f"{home}/{LONG_RUNTIME}", TMPDIR=f"{home}/tmp")
    for name in ("config", "data", "state", "cache", LONG_RUNTIME, "tmp"):
        os.makedirs(f"{home}/{name}", mode=0o700)
    if as_root:
        nobody = pwd.getpwnam("nobody")
        for root, dirs, _ in os.walk(home):
            for d in [root] + [os.path.join(root, d) for d in dirs]:
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
    started = []
    try:
        program = os.path.join(top, "nrv_browser_relay_snapshot")
        copy_for_everyone(f"{build}/bench/nrv_browser_relay_snapshot", program)
        resources = os.path.join(top, "resources")
        copy_for_everyone(f"{build}/app/resources", resources)
        started.append(subprocess.Popen(
            prefix + ["sh", "-c", 'exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp '
                      '3>"$0" 2>/dev/null', f"{home}/display"], env=env, cwd=home))
        env["DISPLAY"] = ":" + read_line(f"{home}/display", "display")
        started.append(subprocess.Popen(
            prefix + ["sh", "-c", 'exec dbus-daemon --session --nofork --nopidfile --address="$1" '
                      '--print-address=3 3>"$0"', f"{home}/bus-address", f"unix:path={home}/bus"],
            env=env, cwd=home))
        env["DBUS_SESSION_BUS_ADDRESS"] = read_line(f"{home}/bus-address", "session bus")

        bench = subprocess.Popen(prefix + [program, resources], env=env, cwd=home,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started.append(bench)

        def answer():
            """The bench program's next answer; its log lines, on the same output, are passed by."""
            for line in bench.stdout:
                if line.startswith("{"):
                    return json.loads(line)
            return {"error": "the bench program ended"}

        def ask(request):
            bench.stdin.write(json.dumps(request) + "\n")
            bench.stdin.flush()
            return answer()

        ready = answer()
        if "error" in ready:
            sys.exit("the relay's run failed: " + ready["error"])
        hand_env = {k: v for k, v in env.items() if not k.startswith("AGENT_BROWSER_")}
        hand_env.update(dict(ready["hand"]["env"]))

        helper_runs = {}
        hand = ready["hand"]["argv"]

        def through_relay(arguments, name):
            answer = ask({"step": arguments})
            if "error" in answer:
                sys.exit("the relay's run failed: " + answer["error"])
            helper_runs.setdefault(name, set()).add(answer["helper_runs"])
            return answer["relay_ms"]

        def by_hand(argv, keep_output=False):
            start = time.perf_counter()
            done = subprocess.run(prefix + argv, env=hand_env, cwd=home, check=True,
                                  stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                                  text=True)
            ms = (time.perf_counter() - start) * 1000
            return (ms, done.stdout) if keep_output else ms

        def floor_and_act(words):
            """The floor of a guarded step by hand: the helper's snapshot, then `words` with each
            (role, name) pair put as the ref of that read (each of its reads replaces the refs it
            knows), both timed. Gives (read ms, act ms): their sum is the floor, the second the
            act alone."""
            read_ms, read = by_hand(hand + ["snapshot", "-c"], keep_output=True)
            argv = [ref_of(read, *word) if isinstance(word, tuple) else word for word in words]
            if None in argv:
                sys.exit("the helper's own read has no %s" % words)
            return read_ms, by_hand(hand + argv)

        search, button = ref_of(ready["read"], "textbox", "Search"), ref_of(ready["read"],
                                                                            "button", "Open 7")
        if not search or not button:
            sys.exit("the page's first read has no Search field or Open 7 button")
        search_field, open_button = ("textbox", "Search"), ("button", "Open 7")
        steps = {
            "snapshot": ({"op": "read"}, ["snapshot", "-c"]),
            "fill": ({"op": "act", "action": "fill", "target": search, "text": "bench text"},
                     ["fill", search_field, "bench text"]),
            "click": ({"op": "act", "action": "click", "target": button}, ["click", open_button]),
            "type": ({"op": "act", "action": "type", "target": search, "text": LONG_TEXT},
                     ["type", search_field, LONG_TEXT]),
        }
        opening = ref_of(ready["read"], "button", "Open a window")
        if not opening:
            sys.exit("the page's first read has no Open a window button")

        def opening_click():
            """A click through the relay on a button that opens a window (which closes itself as
            it loads); once timed, the tab list is read until the window is gone, so that the next
            arm finds the bench page in front."""
            ms = through_relay({"op": "act", "action": "click", "target": opening},
                               "opening click")
            for _ in range(100):
                tabs = ask({"step": {"op": "read", "view": "tabs"}}).get("text", "")
                if "Opened" not in tabs and "opened.html" not in tabs:
                    break
                time.sleep(0.05)
            return ms

        arms = {"ensure": lambda: ask({"ensure": True})["ensure_ms"],
                "opening click relay": opening_click}
        for name, (arguments, words) in steps.items():
            arms[name + " relay"] = lambda arguments=arguments, name=name: through_relay(arguments,
                                                                                      name)
            arms[name + " hand"] = (lambda words=words: by_hand(hand + words)) if name == "snapshot" \
                else (lambda words=words: floor_and_act(words))
        times = interleave(arms, runs)
        big = big_page_reads(ask, by_hand, hand, ready["page"].replace("/index.html", "/big.html"),
                             runs)
        leaving = leave_arms(ask, ready["page"].rsplit("/", 1)[0], runs)
        bench.stdin.close()
        bench.wait(timeout=60)
        print("warm browser_page steps (%d runs, load average before %.1f, after %.1f):" %
              (runs, load_before, os.getloadavg()[0]))
        print("  arms: relay = the browser_page step through the relay (a guarded acting step "
              "reads the page afresh, then acts); floor = the helper's snapshot + the act by hand, "
              "both timed; act alone = the same act by hand, its read not counted")
        for name, (_, words) in steps.items():
            relay_ms = times[name + " relay"]
            print("  %s" % name)
            print("    through the relay, hand-off to posted result %s" % summary(relay_ms))
            print("    the helper's runs per step through the relay %s" %
                  ", ".join(str(n) for n in sorted(helper_runs[name])))
            if name == "snapshot":
                hand_ms = times[name + " hand"]
                print("    the helper's snapshot run by hand (floor)   %s" % summary(hand_ms))
                print("    relay/floor                                 %s" %
                      ratio_summary(relay_ms, hand_ms))
                print("    difference (our checks and the relay)       %.1f ms" %
                      (statistics.median(relay_ms) - statistics.median(hand_ms)))
                continue
            floor_ms = [r + a for r, a in times[name + " hand"]]
            act_ms = [a for _, a in times[name + " hand"]]
            print("    floor: the helper's snapshot + %-13s %s" % (words[0] + " by hand",
                                                                   summary(floor_ms)))
            print("    act alone: the helper's %-20s %s" % (words[0] + " by hand",
                                                            summary(act_ms)))
            print("    relay/floor                                 %s" %
                  ratio_summary(relay_ms, floor_ms))
            print("    relay/act alone (half a guarded step)       %s" %
                  ratio_summary(relay_ms, act_ms))
            print("    run by run relay/floor: %s" %
                  " ".join("%.2f" % (r / f) for r, f in zip(relay_ms, floor_ms) if f))
            print("    difference from the floor (our checks and the relay) %.1f ms" %
                  (statistics.median(relay_ms) - statistics.median(floor_ms)))
        print("  a click that opens a window, beside the plain click above (both through the "
              "relay, the same page)")
        print("    through the relay, hand-off to posted result %s" %
              summary(times["opening click relay"]))
        print("    opening click/plain click                   %s" %
              ratio_summary(times["opening click relay"], times["click relay"]))
        print_big_page_reads(big)
        print_leave_arms(leaving)
        print("  making sure of the browser (part of every step) %s" % summary(times["ensure"]))
    finally:
        # Everything of the session: the browser, the helper's background process, bus, display.
        end_session(home, started)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
