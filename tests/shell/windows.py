"""The main window over the real demo engine: one instance, hiding, the badge, the page guards,
the menu and the tray."""
import os
import shutil
import subprocess
import time
import unittest
import urllib.request

import dbus

from harness import HERE, Desktop, Velkin, geometry, wait_for, windows, main, APP

APP_ID = "org.skellion.Velkin"
APP_PATH = "/org/skellion/Velkin"


class Windows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        d = cls.desktop
        # a status notifier host, so the tray item registers and its menu can be read
        cls.watcher, cls.watcher_mock = d.mock("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                               "org.kde.StatusNotifierWatcher")
        cls.watcher_mock.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        cls.watcher_mock.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
        cls.watcher_mock.AddProperties("org.kde.StatusNotifierWatcher", {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([], signature="s")})
        cls.files, cls.files_mock = d.mock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1")
        cls.files_mock.AddMethod("", "ShowItems", "ass", "", "")
        cls.signals = open(os.path.join(d.root, "signals.txt"), "w+")
        d.start(["dbus-monitor", "--session", "interface='com.canonical.Unity.LauncherEntry'"], stdout=cls.signals)
        cls.app = Velkin(d)
        cls.app.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def actions(self):
        return dbus.Interface(self.desktop.bus.get_object(APP_ID, APP_PATH), "org.gtk.Actions")

    def modal(self):
        return self.app.ask("Alpine.$data(document.body).modal")

    def close_modal(self):
        self.app.ask("(()=>{Alpine.$data(document.body).modal=null; return 1})()")

    def test_the_main_window_looks_as_it_should(self):
        main_window = wait_for(lambda: windows("Velkin"), what="the main window")[0]
        self.assertEqual(geometry(main_window), (1180, 760))
        self.app.ask("(()=>{Alpine.$data(document.body).modal=null; return 1})()")
        time.sleep(1)
        shot = os.path.join(self.desktop.root, "main.png")
        subprocess.run(["import", "-window", main_window, shot], check=True)
        reference = os.path.join(HERE, "reference", "main-window.png")
        if os.environ.get("VELKIN_SHELL_UPDATE_REFERENCE"):
            shutil.copy(shot, reference)
        # the demo's times move on and text antialiasing may differ: a few per cent of pixels may
        compare = subprocess.run(["compare", "-metric", "AE", "-fuzz", "10%", reference, shot, "null:"],
                                 capture_output=True, text=True)
        differing = float(compare.stderr.split()[0])
        self.assertLess(differing / (1180 * 760), 0.03, "%d pixels differ from the reference" % differing)

    def test_a_second_launch_shows_the_hidden_window(self):
        self.assertEqual(self.app.ask("native:hide"), "hidden")
        self.assertTrue(self.app.ask("native:win").startswith("visible=false"))
        second = subprocess.run([APP], env=self.desktop.env(VELKIN_BIN="/nonexistent"), timeout=30,
                                capture_output=True)
        self.assertEqual(second.returncode, 0)
        wait_for(lambda: self.app.ask("native:win").startswith("visible=true focused=true"), what="the shown window: " + self.app.ask("native:win"))

    def test_badge_follows_the_title(self):
        counts = []
        for title in ["(5) Velkin", "(7+) Velkin", "(7) Velkin", "Velkin"]:
            self.app.ask("document.title = %r" % title)
            time.sleep(0.5)
            counts.append(self.app.ask("native:dock"))
        self.assertEqual(counts, ["badge=5", "badge=7", "badge=7", "badge="])
        self.signals.flush()
        with open(self.signals.name) as f:
            text = f.read()
        updates = [line.split()[-1] for line in text.splitlines() if "int64" in line]
        self.assertEqual(updates[-4:], ["5", "7", "7", "0"])

    def test_attention_only_when_the_count_rises_unfocused(self):
        def urgent(window):
            hints = subprocess.run(["xprop", "-id", window, "WM_HINTS"], capture_output=True, text=True).stdout
            return "urgency hint bit is set" in hints

        main_window = wait_for(lambda: windows("Velkin"), what="the main window")[0]
        self.app.ask("document.title = 'Velkin'")
        self.app.ask("(()=>{window.open('/m');return 1})()")
        other = wait_for(lambda: [w for w in windows("Velkin") if w != main_window], what="a second window")[0]
        results = []
        for title in ["(5) Velkin", "(7+) Velkin", "(7) Velkin"]:
            subprocess.run(["xdotool", "windowactivate", "--sync", main_window])  # focus clears the hint
            time.sleep(0.3)
            subprocess.run(["xdotool", "windowactivate", "--sync", other])
            time.sleep(0.3)
            self.app.ask("document.title = %r" % title)
            time.sleep(0.5)
            results.append(urgent(main_window))
        self.assertEqual(results, [True, True, False])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        self.app.ask("document.title = 'Velkin'")

    def test_outside_addresses_go_to_the_opener_and_the_page_stays(self):
        before = self.app.ask("location.href")
        script = ("(()=>{const a=document.createElement('a');a.href=%r;document.body.appendChild(a);a.click();"
                  "a.remove();return 1})()")
        for address in ["https://example.org/outside", "file:///etc/passwd", "smb://host/share", "javascript:void(0)"]:
            self.app.ask(script % address)
        self.app.ask("(()=>{window.open('https://example.org/popup');return 1})()")
        wait_for(lambda: len(self.desktop.opened()) >= 2, what="the opener")
        time.sleep(1)
        self.assertEqual(self.desktop.opened(), ["https://example.org/outside", "https://example.org/popup"])
        self.assertEqual(self.app.ask("location.href"), before)
        # the web view itself refuses file: from the engine's page; smb: reaches the guard
        self.assertIn("not opening smb://host/share", self.app.log())

    def test_a_window_for_the_engines_own_address(self):
        self.app.ask("(()=>{window.open('/m');return 1})()")
        opened = wait_for(lambda: [w for w in windows("Velkin") if geometry(w) == (760, 720)], what="the 760 × 720 window")
        self.assertEqual(len(opened), 1)
        subprocess.run(["xdotool", "windowactivate", "--sync", opened[0]])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        wait_for(lambda: not [w for w in windows("Velkin") if geometry(w) == (760, 720)], what="the closed window")

    def test_menu_actions_open_their_dialogs_in_the_main_window(self):
        for action, modal in [("about", "about"), ("settings", "settings"), ("switcher", "switcher"),
                              ("search", "search"), ("attachments", "attach"), ("uploads", "uploads"),
                              ("activity-log", "nlog"), ("check-updates", "about"), ("help", "help")]:
            with self.subTest(action=action):
                self.close_modal()
                self.actions().Activate(action, [], {})
                wait_for(lambda: self.modal() == modal, what=action)
        self.close_modal()
        main = wait_for(lambda: windows("Velkin"), what="the main window")[0]
        for keys, modal in [("ctrl+k", "switcher"), ("ctrl+comma", "settings"), ("ctrl+shift+f", "search")]:
            with self.subTest(keys=keys):
                subprocess.run(["xdotool", "windowactivate", "--sync", main])
                subprocess.run(["xdotool", "key", "--clearmodifiers", keys])
                wait_for(lambda: self.modal() == modal, what=keys)
                self.close_modal()

    def test_tray_item_and_its_menu(self):
        calls = wait_for(lambda: [c for c in self.watcher_mock.GetCalls() if c[1] == "RegisterStatusNotifierItem"],
                         what="the tray item")
        owner = self.desktop.bus.get_name_owner(APP_ID)
        path = str(calls[0][2][0]) if str(calls[0][2][0]).startswith("/") else "/org/ayatana/NotificationItem/velkin"
        item = self.desktop.bus.get_object(owner, path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
        menu = dbus.Interface(self.desktop.bus.get_object(owner, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, [])
        entries = [(int(child[0]), str(child[1].get("label", "")), str(child[1].get("type", "")))
                   for child in layout[2]]
        self.assertEqual([(label, kind) for _, label, kind in entries],
                         [("Show Velkin", ""), ("Check for Updates…", ""), ("", "separator"), ("Quit", "")])
        self.close_modal()
        menu.Event(entries[1][0], "clicked", dbus.String("", variant_level=1), 0)
        wait_for(lambda: self.modal() == "about", what="About from the tray")
        self.close_modal()

    def test_a_finished_download_is_shown_in_the_file_manager(self):
        self.app.ask("(()=>{const a=document.createElement('a');a.href='/m';a.download='phone.html';"
                     "document.body.appendChild(a);a.click();a.remove();return 1})()")
        calls = wait_for(lambda: [c for c in self.files_mock.GetCalls() if c[1] == "ShowItems"], what="ShowItems")
        uris = [str(u) for u in calls[0][2][0]]
        self.assertEqual(len(uris), 1)
        self.assertTrue(uris[0].startswith("file://") and uris[0].endswith(".html"), uris)

    def test_pages_that_die_or_hang_are_loaded_again(self):
        def page_processes():
            out = subprocess.run(["pgrep", "-P", str(self.app.process.pid), "-f", "WebKitWebProcess"],
                                 capture_output=True, text=True).stdout
            return [int(p) for p in out.split()]

        self.app.ask("(()=>{window.__mark=1;return 1})()")
        for pid in page_processes():
            os.kill(pid, 9)
        wait_for(lambda: "the page's process ended (crashed): loading it again" in self.app.log(), what="the reload")
        self.app.wait_ready()
        self.assertEqual(self.app.ask("typeof window.__mark"), "undefined")

        # a page stuck in a loop does not answer the focus check: its process is ended, which reloads it
        self.app.ask("(()=>{window.__mark=1;setTimeout(()=>{for(;;){}},300);return 1})()")
        time.sleep(1)
        self.assertEqual(self.app.ask("native:hide"), "hidden")
        subprocess.run([APP], env=self.desktop.env(VELKIN_BIN="/nonexistent"), timeout=30, capture_output=True)
        wait_for(lambda: "the page did not answer on return (" in self.app.log(), timeout=30, what="the focus check")
        self.app.wait_ready()
        self.assertEqual(self.app.ask("typeof window.__mark"), "undefined")

    def test_z_closing_hides_and_quit_ends_both(self):
        main = wait_for(lambda: windows("Velkin"), what="the main window")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", main])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        wait_for(lambda: self.app.ask("native:win").startswith("visible=false"), what="the hidden window")
        status, _ = self.app.request("GET", "/api/session")
        self.assertEqual(status, 200)
        base, _ = self.app.base()
        self.actions().Activate("quit", [], {})
        self.assertEqual(self.app.wait_exit(20), 0)
        with self.assertRaises(Exception):
            urllib.request.urlopen(base + "/api/session", timeout=3)


if __name__ == "__main__":
    main()
