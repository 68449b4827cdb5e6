#!/usr/bin/env python3
"""The helper's window read against the floor, on the apps people use, each on a desktop of its own
(a 1920x1080 Xvfb, a session bus, the accessibility bus):

    bench/desktop/install-yardsticks
    python3 bench/desktop/compare_apps.py build/<dir> [runs] [label part]

For gnome-calculator (GTK 4), Mousepad (GTK 3), Firefox ESR on a small form and on a long page (a
form at the top, then 3,000 paragraphs), the terminals xfce4-terminal and gnome-terminal (VTE,
their screen read as the terminal's value), KWrite (Qt 5), gedit holding a file of 800 lines,
LibreOffice Writer and LibreOffice Calc on a small sheet (values and a sum) when they are
installed: the helper's snapshot, whole process, beside an in-process libatspi walk of the same
window (the floor), both reading the same nodes: the helper at its largest node bound (20,000),
the walk keeping to the helper's rules (that bound, 40 levels, the insides of what is visible
but not showing left out unless scrolled out of a shown page; a sheet's cells in view with their
names and text); the node count of each is printed, and the line says when they differ. For the terminals and gedit, whose read gives a
screen or a document as a value, the floor reads each node's text too. For KWrite and Calc also
the search for the focused element (the helper's find, whole process, beside an in-process
libatspi search of the shown elements), and the helper calls the engine makes to describe a key
for the approval guard: for Return (a key that commits, judged by the focused element)
list-windows, find and list-apps; for Tab list-windows and list-apps. For the long page it also
says whether the default snapshot holds the form's fields. The snapshot and the walk take turns
run by run, in a random order each run; medians are printed with their spread, and with the
machine's load average when they started. An app that does not come up is said so and skipped:
the others are still measured.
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

# The most nodes the helper reads when asked (its --max-nodes bound).
HELPER_NODE_BOUND = 20000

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
BUDGET_SHEET = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" '
    'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body>'
    '<office:spreadsheet><table:table table:name="Budget">' +
    "".join('<table:table-row><table:table-cell office:value-type="string"><text:p>%s</text:p>'
            '</table:table-cell>%s</table:table-row>' % (item, amount)
            for item, amount in [
                ("Item", '<table:table-cell office:value-type="string"><text:p>Amount</text:p>'
                         '</table:table-cell>'),
                ("Rent", '<table:table-cell office:value-type="float" office:value="950">'
                         '<text:p>950</text:p></table:table-cell>'),
                ("Food", '<table:table-cell office:value-type="float" office:value="320">'
                         '<text:p>320</text:p></table:table-cell>'),
                ("Total", '<table:table-cell table:formula="of:=SUM([.B2:.B3])" '
                          'office:value-type="float" office:value="1270"><text:p>1270</text:p>'
                          '</table:table-cell>')]) +
    '</table:table></office:spreadsheet></office:body></office:document>\n')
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
                focus=False, floor_text=False, qt=False):
    with private_desktop(build, "nrv-bench-apps-", busy_window=False) as desktop:
        desktop.env.update(extra_env)
        if qt:
            desktop.publish_accessibility_bus()
        app = desktop.start(command(desktop.home), stdout=subprocess.DEVNULL)

        def find_window():
            for each in desktop.helper_data(["list-windows"]) or []:
                if title_part in each.get("title", ""):
                    return each
            return None

        window = wait_for(find_window, f"the window of {label}", APP_LIMIT_S)
        # The same nodes on both sides: the helper's default bound (2,000 nodes) would stop its
        # read short of a long page's, so it reads at its largest bound, and the floor walk
        # keeps to the helper's rules.
        read = ["snapshot", "--window-id", window["id"], "--session", "bench", "--max-nodes",
                str(HELPER_NODE_BOUND)]
        # The window's own process: LibreOffice's launcher starts the process that shows it.
        floor = [f"{build}/bench/nrv_atspi_floor_walk", str(window.get("pid") or app.pid),
                 title_part, "--as-helper"] + (["--text"] if floor_text else [])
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
        same = ("same nodes" if data["node_count"] == floor_nodes else
                "UNLIKE: %+d nodes on the floor's side" % (floor_nodes - data["node_count"]))
        print("%-24s snapshot, whole process %s (%5d nodes, truncated %-5s)  in-process floor "
              "walk %s (%5d nodes; %s)  snapshot/floor %s" %
              (label, summary(times["helper"]), data["node_count"],
               str(data["truncated"]).lower(), summary(times["floor"]), floor_nodes, same,
               ratio_summary(times["helper"], times["floor"])), flush=True)
        if check:
            check(data)
        if focus:
            measure_focus(desktop, runs, label, window, floor)


def measure_focus(desktop, runs, label, window, floor):
    find = ["find", "--window-id", window["id"], "--state", "focused=true", "--limit", "2",
            "--timeout-ms", "10000", "--session", "bench"]
    lists = [["list-windows"], ["list-apps"]]

    def floor_search():
        out = subprocess.run(floor + ["--focus"], env=desktop.env, stdout=subprocess.PIPE,
                             text=True, check=True).stdout.split()
        return float(out[3])

    def calls(commands):
        return lambda: sum(timed([desktop.helper] + c, desktop.env) for c in commands)

    times = interleave({"find": lambda: timed([desktop.helper] + find, desktop.env),
                        "floor": floor_search,
                        "return": calls([lists[0], find, lists[1]]),
                        "tab": calls(lists)}, runs)
    print("%-24s find focused %s  floor search %s  find/floor %s" %
          ("", summary(times["find"]), summary(times["floor"]),
           ratio_summary(times["find"], times["floor"])), flush=True)
    print("%-24s approval look-ups: Return %s  Tab %s  Return/Tab %s" %
          ("", summary(times["return"]), summary(times["tab"]),
           ratio_summary(times["return"], times["tab"])), flush=True)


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

    def kwrite(home):
        write(f"{home}/draft.txt", "first words\n")
        return ["kwrite", f"{home}/draft.txt"]

    measure(build, runs, "KWrite (Qt 5)", kwrite, "draft.txt",
            lambda d: any(n.get("role") == "textbox" and
                          (n.get("value") or "").startswith("first words")
                          for n in nodes(d["tree"])), {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"},
            focus=True, qt=True)
    measure(build, runs, "gedit, 800 lines", gedit, "long.txt",
            lambda d: any(n.get("role") == "textbox" and n.get("value_length", 0) > 40_000
                          for n in nodes(d["tree"])), {}, floor_text=True)
    if shutil.which("soffice"):
        pipes = []

        def office(home, kind, *documents):
            profile = f"file://{home}/libreoffice"
            pipes.append(office_pipe(profile))
            # Its temporary files go to TMPDIR, inside the benchmark's home.
            os.makedirs(f"{home}/tmp", exist_ok=True)
            return ["env", f"TMPDIR={home}/tmp", "soffice", kind, "--norestore", "--nologo",
                    "-env:UserInstallation=" + profile, *documents]

        def writer(home):
            return office(home, "--writer")

        def calc(home):
            write(f"{home}/budget.fods", BUDGET_SHEET)
            return office(home, "--calc", f"{home}/budget.fods")

        sum_read = lambda d: any(n.get("role") == "cell" and n.get("name") == "B4" and
                                 n.get("value") == "1270" for n in nodes(d["tree"]))
        try:
            measure(build, runs, "LibreOffice Writer", writer, "Writer", has("button", "Bold"), {})
            measure(build, runs, "LibreOffice Calc, sheet", calc, "budget.fods", sum_read, {},
                    focus=True)
        finally:
            for pipe in pipes:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(pipe)
    else:
        print("LibreOffice Writer: not installed, skipped")


if __name__ == "__main__":
    main()
