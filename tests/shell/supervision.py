"""The real engine under the shell: an engine that asks for a restart (exit 75) comes back on
the same port and the page and the event watcher follow it; an engine that is killed ends the
application."""
import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from harness import SERVER, Desktop, Velkin, main, wait_for, windows


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


class Supervision(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.data = os.path.join(self.desktop.root, "data")

    def test_a_restart_keeps_the_port_and_the_page_follows(self):
        # the wrapper runs the engine as its child and asks for a restart when that child is killed
        wrapper = os.path.join(self.desktop.root, "engine-wrapper")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n"%s" "$@" &\nchild=$!\necho $child > "%s/engine.pid"\nwait $child\n'
                    'status=$?\n[ $status -ge 128 ] && exit 75\nexit $status\n' % (SERVER, self.desktop.root))
        os.chmod(wrapper, 0o755)
        app = Velkin(self.desktop, engine=wrapper, engine_args="", JABBER_DATA_DIR=self.data)
        app.wait_ready()
        base, _ = app.base()
        pid_file = os.path.join(self.desktop.root, "engine.pid")
        with open(pid_file) as f:
            first = int(f.read())
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: self.engine_pid() not in (None, first), what="a new engine")
        status, _ = wait_for(lambda: self.answers(app), timeout=30, what="the new engine on the same port")
        self.assertEqual(status, 200)
        self.assertEqual(app.base()[0], base)
        # the page reconnects its event stream, and so does the shell's watcher (the page may not
        # have said it is ready before the restart: then the window opens 20 s after the request)
        wait_for(lambda: app.ask("Alpine.$data(document.body).offline") == "false", timeout=30, what="the page online")
        time.sleep(2)
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), timeout=40, what="the contacts window from the new engine")
        self.assertIsNone(app.process.poll())

    def engine_pid(self):
        try:
            with open(os.path.join(self.desktop.root, "engine.pid")) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def tearDown(self):
        # the wrapper's engine is its child, which a kill of the wrapper leaves behind
        pid = self.engine_pid()
        self.desktop.close()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def answers(self, app):
        try:
            return app.request("GET", "/api/session")
        except Exception:
            return None

    def test_a_killed_engine_ends_the_application(self):
        app = Velkin(self.desktop, engine_args="", JABBER_DATA_DIR=self.data)
        app.wait_ready()
        engine = wait_for(lambda: [p for p in children(app.process.pid)
                                   if os.path.basename(os.readlink("/proc/%d/exe" % p)) == "velkin-server"],
                          what="the engine process")[0]
        os.kill(engine, signal.SIGKILL)
        self.assertEqual(app.wait_exit(20), 0)
        self.assertIn("velkin stopped: signal: killed", app.log())

    def test_no_engine_found(self):
        app = Velkin(self.desktop, engine="/nonexistent/velkin-server")
        self.assertEqual(app.wait_exit(20), 1)
        self.assertIn("Velkin: can't find the velkin program (set VELKIN_BIN); looked in [/nonexistent/velkin-server ",
                      app.log())
        self.assertEqual(windows("Velkin"), [])


if __name__ == "__main__":
    main()
