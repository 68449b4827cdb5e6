"""What the desktop benchmarks share: a desktop of their own (a 1920x1080 Xvfb, a session bus, the
accessibility bus) in a temporary HOME, showing the busy window unless asked not to, and the helpers
that time them.
Everything it starts is ended, and the HOME removed, when the benchmark leaves it.
"""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "Busy Window"
LIMIT_S = 30


class DidNotComeUp(SystemExit):
    """Something awaited never showed. Left alone it ends the benchmark with its message, as
    sys.exit does; a benchmark of several apps catches it and goes on with the next."""


def wait_for(check, what, limit_s=LIMIT_S):
    give_up = time.monotonic() + limit_s
    while time.monotonic() < give_up:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise DidNotComeUp(f"{what} did not come up within {limit_s} s")


def timed(args, env):
    start = time.monotonic()
    subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - start) * 1000


class PrivateDesktop:
    def __init__(self, build, prefix, busy_window=True):
        self.build = build
        self.helper = f"{build}/app/resources/bin/agent-desktop/agent-desktop"
        self.home = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(f"{self.home}/runtime", mode=0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=f"{self.home}/runtime",
                        GIO_USE_VFS="local", GSETTINGS_BACKEND="memory")
        self.env.pop("NO_AT_BRIDGE", None)
        self.window = None  # the busy window's process
        self.window_info = None  # the helper's record of it
        self._started = []
        self._busy_window = busy_window

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, env=self.env, start_new_session=True,
                                   stderr=subprocess.DEVNULL, **kwargs)
        self._started.append(process)
        return process

    # The "data" of a helper command's reply; nothing when it failed.
    def helper_data(self, args):
        out = subprocess.run([self.helper] + args, env=self.env, stdout=subprocess.PIPE,
                             text=True).stdout
        reply = json.loads(out)
        return reply.get("data") if reply.get("ok") else None

    def publish_accessibility_bus(self):
        """Puts the accessibility bus's address on the root window, as a desktop session does:
        Qt apps find the bus only there. The X server keeps it as it never resets (-noreset)."""
        address = wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True).stdout.strip(), "the accessibility bus")
        subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address],
                       env=self.env, check=True)

    def bring_up(self):
        read_end, write_end = os.pipe()
        # -noreset: what is put on the root window stays when its last client leaves.
        self.start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                    "-screen", "0", "1920x1080x24"], pass_fds=(write_end,))
        os.close(write_end)
        self.env["DISPLAY"] = ":" + os.read(read_end, 64).decode().strip()
        bus = f"{self.home}/bus"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        self.start(["dbus-daemon", "--session", "--nofork",
                    "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        wait_for(lambda: os.path.exists(bus), "the session bus")
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        if not self._busy_window:
            return
        self.window = self.start([f"{self.build}/bench/nrv_busy_window", "--title", TITLE])

        def find_window():
            for each in self.helper_data(["list-windows"]) or []:
                if each.get("title") == TITLE:
                    return each
            return None

        self.window_info = wait_for(find_window, "the busy window")

    def close(self):
        for process in reversed(self._started):
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(process.pid, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)


@contextlib.contextmanager
def private_desktop(build, prefix, busy_window=True):
    desktop = PrivateDesktop(build, prefix, busy_window)
    try:
        desktop.bring_up()
        yield desktop
    finally:
        desktop.close()
