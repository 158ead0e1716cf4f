"""The real engine under the shell: an engine that asks for a restart (exit 75) comes back on
the same port and the page and the event watcher follow it; an engine that is killed ends the
application."""
import json
import os
import signal
import subprocess
import unittest
import urllib.request

from harness import Desktop, Events, RestartingEngine, Velkin, main, wait_for, windows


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
        self.wrapper = None

    # A restart keeps the port; the page, the event watcher and the shell's own requests follow
    # the new engine, also when it brings a new launch token (its file was removed meanwhile).
    def test_a_restart_keeps_the_port_and_the_token(self):
        self.restart(renew_token=False)

    def test_a_restart_with_a_new_token_loads_the_windows_with_it(self):
        self.restart(renew_token=True)

    def restart(self, renew_token):
        self.wrapper = RestartingEngine(self.desktop, 'rm -f "%s/launch-token"' % self.data if renew_token else "")
        app = Velkin(self.desktop, engine=self.wrapper.path, engine_args="", JABBER_DATA_DIR=self.data)
        app.wait_ready()
        base, first_token = app.base()
        # the contacts window is open across the restart
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), timeout=40, what="the contacts window")
        self.wrapper.kill_engine()
        status, _ = wait_for(app.answers, timeout=30, what="the new engine on the same port")
        self.assertEqual(status, 200)
        new_base, token = app.base()
        self.assertEqual(new_base, base)
        with open(os.path.join(self.data, "launch-token")) as f:
            self.assertEqual(f.read().strip(), token)
        if renew_token:
            self.assertNotEqual(token, first_token)
        else:
            self.assertEqual(token, first_token)
        # the page reconnects its event stream with a ticket the new engine takes, and holds the
        # token the new engine answers
        wait_for(lambda: app.ask("Alpine.$data(document.body).offline") == "false", timeout=30, what="the page online")
        wait_for(lambda: app.ask("(()=>{const x=new XMLHttpRequest();x.open('GET','/api/session',false);"
                                 "x.setRequestHeader('Authorization','Bearer '+localStorage.getItem('velkin.launch'));"
                                 "x.send();return x.status})()") == "200", timeout=30, what="the page's requests admitted")
        # the shell's own request: a close of the contacts window by the window manager posts
        # the switch-off, which the new engine publishes
        events = Events(app).wait_connected()
        contacts = windows("Contacts")
        self.assertEqual(len(contacts), 1)
        subprocess.run(["xdotool", "windowactivate", "--sync", contacts[0]])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        try:
            wait_for(lambda: events.dock == [False], timeout=10, what="the switch-off from the shell")
        except AssertionError:
            # on a loaded machine the key can reach the window before the window manager has
            # given it the focus: while the window is still there, close it again
            still = windows("Contacts")
            if not still:
                raise
            subprocess.run(["xdotool", "windowactivate", "--sync", still[0]])
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
            wait_for(lambda: events.dock == [False], what="the switch-off from the shell")
        # the shell's watcher: the new engine's request for the contacts window reaches it
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), timeout=40, what="the contacts window from the new engine")
        self.assertIsNone(app.process.poll())

    def tearDown(self):
        if self.wrapper:
            self.wrapper.close_with(self.desktop)
        else:
            self.desktop.close()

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
