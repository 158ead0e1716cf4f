"""The contacts window follows the engine's setting: opened after the page is ready, a close by
the window manager turns the setting off once, the page's own switch-off posts nothing, and a
quit with the window open keeps the setting for the next start."""
import os
import subprocess
import time
import unittest

import dbus

from harness import Desktop, Events, Velkin, geometry, main, wait_for, windows


class Dock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.data = os.path.join(cls.desktop.root, "data")

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def start(self):
        app = Velkin(self.desktop, engine_args="", JABBER_DATA_DIR=self.data)
        app.wait_ready()
        return app

    def test_contacts_window(self):
        app = self.start()
        events = Events(app)
        time.sleep(0.5)
        app.request("POST", "/api/ui/dock", {"on": True})
        contacts = wait_for(lambda: windows("Contacts"), what="the contacts window")
        self.assertEqual(len(contacts), 1)

        # closed by the window manager: the shell turns the setting off, once
        subprocess.run(["xdotool", "windowactivate", "--sync", contacts[0]])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        wait_for(lambda: events.dock == [True, False], what="one dock false")
        time.sleep(1)
        self.assertEqual(events.dock, [True, False])
        self.assertEqual(windows("Contacts"), [])

        # the page switches it on and off itself: nothing more is posted
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), what="the contacts window again")
        app.request("POST", "/api/ui/dock", {"on": False})
        wait_for(lambda: not windows("Contacts"), what="the closed contacts window")
        time.sleep(1)
        self.assertEqual(events.dock, [True, False, True, False])

        # a quit with the window open keeps the setting: the next start opens it again; the main
        # window comes back at the size it had
        main_window = wait_for(lambda: windows("Velkin"), what="the main window")[0]
        subprocess.run(["xdotool", "windowsize", "--sync", main_window, "1300", "800"])
        time.sleep(0.5)
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), what="the contacts window before the quit")
        dbus.Interface(self.desktop.bus.get_object("org.skellion.Velkin", "/org/skellion/Velkin"),
                       "org.gtk.Actions").Activate("quit", [], {})
        self.assertEqual(app.wait_exit(20), 0)
        self.assertEqual(events.dock, [True, False, True, False, True])
        again = self.start()
        wait_for(lambda: windows("Contacts"), what="the contacts window after a restart")
        self.assertEqual(geometry(windows("Velkin")[0]), (1300, 800))


if __name__ == "__main__":
    main()
