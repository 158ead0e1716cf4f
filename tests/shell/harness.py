"""What every shell suite shares: a private desktop (temp HOME and XDG folders, a logging
xdg-open, mock D-Bus services, a window manager) and a running Velkin to drive through its
debug channel, xdotool and D-Bus.

Each suite runs as `dbus-run-session -- xvfb-run -a python3 SUITE.py` (tests/shell/run-suite),
with VELKIN_APP and VELKIN_SERVER naming the built programs.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import dbus
import dbusmock

APP = os.environ["VELKIN_APP"]
SERVER = os.environ["VELKIN_SERVER"]
HERE = os.path.dirname(os.path.abspath(__file__))


# The shell's windows come up through a window manager and WebKit, which take their time on a
# loaded machine: waits are long, and end as soon as the condition holds.
def wait_for(check, timeout=40.0, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class Desktop:
    """Folders, the xdg-open stub, the window manager and the mock services of one suite."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velkin-shell-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.runtime, self.bin):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        self.opened_log = os.path.join(self.root, "opened.txt")
        stub = os.path.join(self.bin, "xdg-open")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_log)
        os.chmod(stub, 0o755)
        self.processes = []
        self.files = []
        self.bus = dbus.SessionBus()
        self.wm = None
        self.start_window_manager()

    def start_window_manager(self):
        """Starts openbox and waits until it manages the display. A window manager that has just
        ended (the suite's previous desktop) can still hold the display's selection for a moment
        on a loaded machine, and a new one started then ends at once: it is started again."""
        def managing():
            if self.wm is None or self.wm.poll() is not None:
                self.wm = self.start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return window_manager_running()
        wait_for(managing, step=0.2, what="the window manager")

    def env(self, **extra):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "PATH": self.bin + os.pathsep + env.get("PATH", ""),
            # WebKit as root under Xvfb; these stay in the test harness
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
            "NO_AT_BRIDGE": "1",
        })
        env.update(extra)
        return env

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.processes.append(p)
        return p

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mock(self, name, path, interface):
        """A dbusmock object on the session bus, and its mock interface."""
        p = dbusmock.DBusTestCase.spawn_server(name, path, interface, stdout=subprocess.DEVNULL)
        self.processes.append(p)
        obj = self.bus.get_object(name, path)
        return obj, dbus.Interface(obj, dbusmock.MOCK_IFACE)

    def notification_daemon(self):
        p, obj = dbusmock.DBusTestCase.spawn_server_template("notification_daemon", {}, stdout=subprocess.DEVNULL)
        self.processes.append(p)
        return obj, dbus.Interface(obj, dbusmock.MOCK_IFACE)

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()  # Velkin quits and stops its engine
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        for f in self.files:
            f.close()
        shutil.rmtree(self.root, ignore_errors=True)
        # the display lets go of the ended window manager only once it has read of its end: the
        # next desktop's window manager must not find this one still holding the display
        wait_for(lambda: not window_manager_running(), timeout=20, what="the window manager's end")


class Velkin:
    """One run of the Velkin program."""

    def __init__(self, desktop, engine=SERVER, engine_args="-demo", **env):
        self.desktop = desktop
        self.out = open(os.path.join(desktop.root, "velkin-%d.out" % time.monotonic_ns()), "w+")
        self.err_path = self.out.name + ".err"
        self.err = open(self.err_path, "w+")
        desktop.files += [self.out, self.err]
        extra = {"VELKIN_BIN": engine, "VELKIN_ARGS": engine_args, "VELKIN_APP_DEBUG": "1"}
        extra.update(env)
        self.process = desktop.start([APP], env=desktop.env(**extra), stdout=self.out, stderr=self.err)
        self.channel = os.path.join(desktop.runtime, "velkin-app")

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def stdout(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def base(self):
        """The address and launch token of the engine running now (the last one announced)."""
        line = wait_for(lambda: ([l for l in self.log().splitlines() if "open Velkin at " in l] or [None])[-1],
                        what="the engine's launch address")
        address = line.split("open Velkin at ", 1)[1]
        base, token = address.split("/?token=")
        return base, token

    def ask(self, command, timeout=20):
        """Runs a command through the debug channel and returns its answer."""
        out = os.path.join(self.channel, "out.txt")
        wait_for(lambda: os.path.isdir(self.channel), what="the debug channel")
        if os.path.exists(out):
            os.remove(out)
        tmp = os.path.join(self.channel, ".cmd")
        with open(tmp, "w") as f:
            f.write(command)
        os.rename(tmp, os.path.join(self.channel, "cmd.js"))
        wait_for(lambda: os.path.exists(out), timeout=timeout, what="an answer to " + command)
        with open(out) as f:
            return f.read()

    def page(self, script):
        return self.ask(script)

    def wait_ready(self):
        wait_for(lambda: self.ask("(()=>{try{return !!Alpine.$data(document.body).ready}catch(e){return false}})()") == "true",
                 timeout=40, step=0.5, what="the page to be ready")

    def request(self, method, path, body=None, timeout=10):
        base, token = self.base()
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + token)
        req.add_header("Origin", base)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()

    def answers(self):
        """The status and body of GET /api/session, or None while no engine answers."""
        try:
            return self.request("GET", "/api/session")
        except Exception:
            return None

    def wait_exit(self, timeout=20):
        return self.process.wait(timeout)


class RestartingEngine:
    """A script that runs the engine as its child and, when that child is killed, runs the shell
    commands `before_restart` and asks for a restart (exit 75); its path is the engine to give
    Velkin. close_with() also ends the engine child, which a kill of the script leaves behind."""

    def __init__(self, desktop, before_restart=""):
        self.path = os.path.join(desktop.root, "engine-wrapper")
        self.pid_file = os.path.join(desktop.root, "engine.pid")
        with open(self.path, "w") as f:
            f.write('#!/bin/sh\n"%s" "$@" &\nchild=$!\necho $child > "%s"\nwait $child\nstatus=$?\n'
                    'if [ $status -ge 128 ]; then\n  %s\n  exit 75\nfi\nexit $status\n'
                    % (SERVER, self.pid_file, before_restart or ":"))
        os.chmod(self.path, 0o755)

    def pid(self):
        """The running engine child's process id; None before the first."""
        try:
            with open(self.pid_file) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def kill_engine(self):
        """Kills the engine child and waits for the next one; its process id."""
        first = self.pid()
        os.kill(first, signal.SIGKILL)
        return wait_for(lambda: self.pid() not in (None, first), what="a new engine")

    def close_with(self, desktop):
        """Closes the desktop (which ends Velkin and this script), then the engine child."""
        pid = self.pid()  # read first: the desktop's folder goes with it
        desktop.close()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Events:
    """Reads the engine's event stream: the type of every event, the `on` of each `dock`."""

    def __init__(self, app):
        base, token = app.base()
        self.request = urllib.request.Request(base + "/api/events")
        self.request.add_header("Authorization", "Bearer " + token)
        self.dock = []
        self.types = []
        threading.Thread(target=self.read, daemon=True).start()

    def wait_connected(self):
        """Waits for the snapshot that opens the stream: events after it are seen."""
        wait_for(lambda: "snapshot" in self.types, what="the event stream")
        return self

    def read(self):
        try:
            with urllib.request.urlopen(self.request, timeout=120) as r:
                for line in r:
                    if line.startswith(b"data:"):
                        event = json.loads(line[5:])
                        self.types.append(event["type"])
                        if event["type"] == "dock":
                            self.dock.append(event["data"]["on"])
        except Exception:
            pass


def window_manager_running():
    """Whether a window manager manages the display now: the root window names a check window
    that still exists (the one of a manager that ended is gone with it)."""
    r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    words = r.stdout.split()
    if r.returncode != 0 or not words or not words[-1].startswith("0x"):
        return False
    check = subprocess.run(["xprop", "-id", words[-1], "_NET_WM_NAME"], capture_output=True, text=True)
    return check.returncode == 0 and "=" in check.stdout


def windows(name):
    """X windows whose title is exactly name."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                       capture_output=True, text=True)
    return [w for w in r.stdout.split()]


def geometry(window):
    """(width, height) of an X window; None once it has gone (it can close between a search
    that found it and this question)."""
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    if "WIDTH" not in values or "HEIGHT" not in values:
        return None
    return int(values["WIDTH"]), int(values["HEIGHT"])


def main():
    unittest.main(verbosity=2)
