#!/usr/bin/env python3
"""The helper's window read against the floor, on the apps people use, each on a desktop of its own
(a 1920x1080 Xvfb, a session bus, the accessibility bus):

    bench/desktop/install-yardsticks
    python3 bench/desktop/compare_apps.py build/<dir> [runs] [label part]

For gnome-calculator (GTK 4), Mousepad (GTK 3), Firefox ESR on a small form and on a long page (a
form at the top, then 3,000 paragraphs), the terminals xfce4-terminal and gnome-terminal (VTE,
their screen read as the terminal's value), gedit holding a file of 800 lines and LibreOffice Writer
when it is installed: the helper's snapshot, whole process, beside an in-process libatspi walk of
the same window (the floor, which reads every node however many), with the node count of each.
For the terminals and gedit, whose read gives a screen or a document as a value, the floor reads
the text of every node too. For the long page it also says
whether the default snapshot holds the form's fields. The snapshot and the walk take turns run by
run, in a random order each run; medians are printed with their spread, and with the machine's
load average when they started. An app that does not come up is said so and skipped: the others
are still measured.
"""
import contextlib
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

from private_desktop import DidNotComeUp, private_desktop, timed, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from interleaved import interleave, ratio_summary, summary  # noqa: E402

# How long an app may take to show its window: a first start with a new profile beside a loaded
# machine takes far longer than the desktop's own parts do.
APP_LIMIT_S = 120

FIREFOX_PREFS = """user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("app.update.disabledForTesting", true);
"""

SMALL_PAGE = ("<!doctype html><title>Small Form</title>"
              "<label>User name <input value=\"bob\"></label>"
              "<label>Pass phrase <input type=\"password\" value=\"hunter2\"></label>"
              "<label>Notes <textarea>first line</textarea></label><div>clicked 2</div>")
LONG_PAGE = ("<!doctype html><title>Long Page</title>"
             "<form><label>User name <input></label><label>Secret <input type=\"password\">"
             "</label><button>Sign in</button></form>" +
             "".join("<p>Paragraph %d</p>" % i for i in range(3000)))
FORM_FIELDS = [("textbox", "User name"), ("password", "Secret"), ("button", "Sign in")]


def write(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def firefox(home, page):
    profile = f"{home}/firefox-profile"
    os.makedirs(profile, exist_ok=True)
    write(f"{profile}/user.js", FIREFOX_PREFS)
    write(f"{home}/page.html", page)
    return ["firefox-esr", "--no-remote", "--new-instance", "-profile", profile,
            f"file://{home}/page.html"]


def office_pipe(profile):
    """LibreOffice's single-instance socket, which it makes in /tmp whatever TMPDIR says and leaves
    there when ended: named after the MD5 of the profile's address in UTF-16, each byte in hex
    without its leading zero."""
    digest = hashlib.md5(profile.encode("utf-16-le")).digest()
    return "/tmp/OSL_PIPE_%d_SingleOfficeIPC_%s" % (os.getuid(), "".join("%x" % b for b in digest))


def nodes(tree):
    yield tree
    for child in tree.get("children", []):
        yield from nodes(child)


def settled_read(desktop, read, floor, ready):
    """Waits until the app shows what `ready` looks for and its floor walk stops growing."""
    data = wait_for(lambda: (lambda d: d if d and ready(d) else None)(desktop.helper_data(read)),
                    "the app's tree", APP_LIMIT_S)
    last = -1
    for _ in range(20):
        count = int(subprocess.run(floor, env=desktop.env, stdout=subprocess.PIPE, text=True,
                                   check=True).stdout.split()[0])
        if count == last:
            break
        last = count
        time.sleep(0.5)
    return data


ONLY = sys.argv[3] if len(sys.argv) > 3 else ""


def measure(build, runs, label, *args, **kwargs):
    if ONLY not in label:
        return
    try:
        measure_app(build, runs, label, *args, **kwargs)
    except DidNotComeUp as e:
        print("%-24s not measured: %s" % (label, e), flush=True)
    except FileNotFoundError as e:
        print("%-24s not measured: %s is not installed" % (label, e.filename), flush=True)


def measure_app(build, runs, label, command, title_part, ready, extra_env, check=None,
                floor_text=False):
    with private_desktop(build, "nrv-bench-apps-", busy_window=False) as desktop:
        desktop.env.update(extra_env)
        app = desktop.start(command(desktop.home), stdout=subprocess.DEVNULL)

        def find_window():
            for each in desktop.helper_data(["list-windows"]) or []:
                if title_part in each.get("title", ""):
                    return each
            return None

        window = wait_for(find_window, f"the window of {label}", APP_LIMIT_S)
        read = ["snapshot", "--window-id", window["id"], "--session", "bench"]
        # The window's own process: LibreOffice's launcher starts the process that shows it.
        floor = [f"{build}/bench/nrv_atspi_floor_walk", str(window.get("pid") or app.pid),
                 title_part] + (["text"] if floor_text else [])
        data = settled_read(desktop, read, floor, ready)
        floor_nodes = 0

        def floor_walk():
            nonlocal floor_nodes
            out = subprocess.run(floor, env=desktop.env, stdout=subprocess.PIPE, text=True,
                                 check=True).stdout.split()
            floor_nodes = int(out[0])
            return float(out[3])

        times = interleave({"helper": lambda: timed([desktop.helper] + read, desktop.env),
                            "floor": floor_walk}, runs)
        data = desktop.helper_data(read)
        print("%-24s snapshot %s (%5d nodes, truncated %-5s)  floor walk %s (%5d nodes)  "
              "snapshot/floor %s" %
              (label, summary(times["helper"]), data["node_count"],
               str(data["truncated"]).lower(), summary(times["floor"]), floor_nodes,
               ratio_summary(times["helper"], times["floor"])), flush=True)
        if check:
            check(data)


def form_check(data):
    tree_nodes = list(nodes(data["tree"]))
    for role, name in FORM_FIELDS:
        found = [n for n in tree_nodes if n.get("role") == role and n.get("name") == name]
        print("    long page's %s \"%s\": %s" %
              (role, name, "read, " + ("with a ref" if found[0].get("ref_id") else "no ref")
               if found else "MISSING"))


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print("load average at the start: %.1f %.1f %.1f on %d cores; median of %d runs each" %
          (*os.getloadavg(), os.cpu_count(), runs))
    gecko = {"GNOME_ACCESSIBILITY": "1"}
    has = lambda role, name: lambda d: any(
        n.get("role") == role and name in n.get("name", "") for n in nodes(d["tree"]))
    measure(build, runs, "gnome-calculator (GTK 4)", lambda home: ["gnome-calculator"],
            "Calculator", has("button", "7"), {})

    def mousepad(home):
        write(f"{home}/letter.txt", "Dear reader\n")
        return ["mousepad", f"{home}/letter.txt"]

    measure(build, runs, "Mousepad (GTK 3)", mousepad, "letter.txt", has("textbox", ""), {})
    measure(build, runs, "Firefox, small form", lambda home: firefox(home, SMALL_PAGE),
            "Small Form", has("textbox", "User name"), gecko)
    measure(build, runs, "Firefox, long page", lambda home: firefox(home, LONG_PAGE), "Long Page",
            has("paragraph", "Paragraph"), gecko, form_check)
    # The shell's prompt marks a terminal whose screen is up.
    prompt = {"PS1": "ready> "}
    has_prompt = lambda d: any(
        n.get("role") == "terminal" and "ready>" in (n.get("value") or "") for n in nodes(d["tree"]))
    measure(build, runs, "xfce4-terminal (VTE)",
            lambda home: ["xfce4-terminal", "--disable-server", "-T", "Bench Shell", "-x", "sh"],
            "Bench Shell", has_prompt, prompt, floor_text=True)
    measure(build, runs, "gnome-terminal (VTE)", lambda home: ["gnome-terminal", "--", "sh"],
            "Terminal", has_prompt, {**prompt, "LANG": "C.UTF-8"}, floor_text=True)

    def gedit(home):
        write(f"{home}/long.txt", "".join("Line %04d of a long file, with words to fill it out.\n"
                                          % i for i in range(800)))
        return ["gedit", f"{home}/long.txt"]

    measure(build, runs, "gedit, 800 lines", gedit, "long.txt",
            lambda d: any(n.get("role") == "textbox" and n.get("value_length", 0) > 40_000
                          for n in nodes(d["tree"])), {}, floor_text=True)
    if shutil.which("soffice"):
        pipes = []

        def writer(home):
            profile = f"file://{home}/libreoffice"
            pipes.append(office_pipe(profile))
            # Its temporary files go to TMPDIR, inside the benchmark's home.
            os.makedirs(f"{home}/tmp", exist_ok=True)
            return ["env", f"TMPDIR={home}/tmp", "soffice", "--writer", "--norestore", "--nologo",
                    "-env:UserInstallation=" + profile]

        try:
            measure(build, runs, "LibreOffice Writer", writer, "Writer", has("button", "Bold"), {})
        finally:
            for pipe in pipes:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(pipe)
    else:
        print("LibreOffice Writer: not installed, skipped")


if __name__ == "__main__":
    main()
