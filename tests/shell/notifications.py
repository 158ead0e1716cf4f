"""Notification lines of a stand-in engine become native notifications; a click shows the
main window and asks the engine to open the chat, once per click, also after a restart."""
import json
import os
import threading
import time
import unittest
import urllib.request

import dbus

from harness import HERE, Desktop, Velkin, main, wait_for

MARKER = b"\x00velkin-notify "


class EventClient:
    """A second reader of the engine's event stream, counting the events it sees."""

    def __init__(self, base):
        self.events = []
        self.base = base
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                with urllib.request.urlopen(self.base + "/api/events", timeout=60) as r:
                    for line in r:
                        if line.startswith(b"data:"):
                            self.events.append(json.loads(line[5:])["type"])
            except Exception:
                time.sleep(0.2)

    def count(self, kind):
        return self.events.count(kind)


class Notifications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.daemon, cls.daemon_mock = cls.desktop.notification_daemon()
        cls.log = os.path.join(cls.desktop.root, "stand-in.jsonl")
        cls.app = Velkin(cls.desktop, engine=os.path.join(HERE, "stand_in_engine.py"), engine_args="",
                         STAND_IN_LOG=cls.log)
        cls.base, _ = cls.app.base()
        wait_for(lambda: cls.app.ask("document.title") == "Velkin", what="the stand-in page")
        cls.client = EventClient(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def say(self, data):
        urllib.request.urlopen(urllib.request.Request(self.base + "/say", data=data, method="POST"), timeout=10)

    def notified(self):
        return [c[2] for c in self.daemon_mock.GetCalls() if c[1] == "Notify"]

    def posts(self, path):
        try:
            with open(self.log) as f:
                return [r for r in map(json.loads, f) if r["path"] == path]
        except FileNotFoundError:
            return []

    def click(self, notification_id):
        self.daemon_mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                                    [dbus.UInt32(notification_id), "default"])

    def test_lines_clicks_and_a_restart(self):
        note = {"title": "Bob", "subtitle": "Chat", "body": "hi there", "hash": "acct1|bob@example.org"}
        self.say(MARKER + json.dumps(note).encode() + b"\nplain line\n" + MARKER + b"{broken\n" + MARKER[:8] + b"half\n")
        calls = wait_for(self.notified, what="the first notification")
        app_name, replaces, icon, summary, body, actions, hints, timeout = calls[0]
        self.assertEqual((str(summary), str(body)), ("Bob", "Chat\nhi there"))
        self.assertIn("default", [str(a) for a in actions])
        self.assertTrue(bool(hints["suppress-sound"]))
        wait_for(lambda: "plain line" in self.app.stdout(), what="the plain line")
        time.sleep(0.5)
        # the broken line is dropped; the partial marker passes through unchanged
        self.assertEqual(self.app.stdout().encode(), b"plain line\n" + MARKER[:8] + b"half\n")
        self.assertIn("native notifications: supported=true", self.app.log())

        # a 9 MiB line does not stop the next notification
        second = dict(note, title="Carol", hash="acct1|carol@example.org")
        self.say(b"x" * (9 << 20) + b"\n" + MARKER + json.dumps(second).encode() + b"\n")
        wait_for(lambda: len(self.notified()) == 2, what="the notification after the long line")

        self.assertEqual(self.app.ask("native:hide"), "hidden")
        self.click(1)
        opened = wait_for(lambda: self.posts("/api/ui/open"), what="the open request")
        self.assertEqual(json.loads(opened[0]["body"]), {"account": "acct1", "jid": "bob@example.org"})
        self.assertEqual(list(json.loads(opened[0]["body"]).keys()), ["account", "jid"])
        self.assertEqual(opened[0]["origin"], self.base)
        wait_for(lambda: self.app.ask("native:win").startswith("visible=true"), what="the shown main window")
        wait_for(lambda: self.client.count("ui-open") == 1, what="one ui-open")
        time.sleep(1)
        self.assertEqual(len(self.posts("/api/ui/open")), 1)
        self.assertEqual(self.client.count("ui-open"), 1)

        # after a restart a click still posts once
        try:
            urllib.request.urlopen(urllib.request.Request(self.base + "/exit/75", data=b"", method="POST"), timeout=5)
        except Exception:
            pass
        wait_for(lambda: self.client.count("snapshot") >= 2, what="the restarted stand-in")
        self.say(MARKER + json.dumps(dict(note, hash="acct2|dave@example.org")).encode() + b"\n")
        wait_for(lambda: len(self.notified()) == 3, what="a notification after the restart")
        self.click(3)
        wait_for(lambda: len(self.posts("/api/ui/open")) == 2, what="the second open request")
        time.sleep(1)
        self.assertEqual(len(self.posts("/api/ui/open")), 2)
        self.assertEqual(json.loads(self.posts("/api/ui/open")[1]["body"]), {"account": "acct2", "jid": "dave@example.org"})


if __name__ == "__main__":
    main()
