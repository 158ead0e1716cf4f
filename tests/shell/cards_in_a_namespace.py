"""Enriched link cards with the real engine and the real shell, in network and mount namespaces
of their own (tests/support/own-network --test-net): the outside site is a stand-in on 203.0.113.10, named
news.example in a hosts file bound over /etc/hosts. A thin page (its text written in by script)
is rendered in the shell's hidden renderer; the card survives a restart in the data folder's
file, and a card whose picture was pruned is rendered again, also by an engine restarted under
the shell with a new launch token."""
import http.server
import json
import os
import subprocess
import threading
import unittest

from harness import SERVER, Desktop, Events, RestartingEngine, Velkin, main, wait_for, windows

SITE = "203.0.113.10"
LINK = "http://news.example/thin"
TEXT = ("The whole text of this article was written into the page by its own script after it "
        "loaded, so a plain fetch of the page sees no words at all.")
# The head says no more than the site's name: a thin page.
PAGE = ("""<!doctype html><html><head><title>News</title><meta property="og:site_name" content="News">
</head><body><main id="m"></main><script>
setTimeout(() => {
  document.getElementById('m').innerHTML = '<h1>Rendered headline</h1><p>%s</p>';
}, 200);
</script></body></html>""" % TEXT).encode()


class Site(http.server.BaseHTTPRequestHandler):
    asked = []

    def do_GET(self):
        Site.asked.append(self.path)
        body = PAGE if self.path == "/thin" else b"not here"
        self.send_response(200 if self.path == "/thin" else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class CardsInANamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("VELKIN_LINK_NETNS") != "1":
            raise unittest.SkipTest("runs under tests/support/own-network --test-net")
        cls.desktop = Desktop()
        hosts = os.path.join(cls.desktop.root, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s news.example\n" % SITE)
        subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        cls.site = http.server.ThreadingHTTPServer((SITE, 80), Site)
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()
        cls.data = os.path.join(cls.desktop.root, "data")
        cls.wrapper = None

    @classmethod
    def tearDownClass(cls):
        if cls.wrapper:
            cls.wrapper.close_with(cls.desktop)
        else:
            cls.desktop.close()
        cls.site.shutdown()
        subprocess.run(["umount", "/etc/hosts"])

    def start(self, engine=SERVER):
        app = Velkin(self.desktop, engine=engine, engine_args="", JABBER_DATA_DIR=self.data)
        app.wait_ready()
        events = Events(app).wait_connected()
        return app, events

    def stop(self, app):
        app.process.terminate()
        self.assertEqual(app.wait_exit(20), 0)

    def card(self, app):
        status, body = app.request("POST", "/api/link/preview", {"url": LINK}, timeout=60)
        self.assertEqual(status, 200)
        return json.loads(body)

    def assert_rendered(self, app, card):
        self.assertEqual(card.get("title"), "Rendered headline", card)
        self.assertEqual(card.get("description"), TEXT)
        self.assertEqual(card.get("site"), "News")
        self.assertIs(card.get("large"), True, card)
        for key in ("image", "imageWide"):
            self.assertTrue(card.get(key, "").startswith("/api/media/f/shot/"), (key, card))
            status, picture = app.request("GET", card[key])
            self.assertEqual(status, 200)
            self.assertTrue(picture.startswith((b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff")), (key, picture[:8]))

    def test_a_thin_page_rendered_kept_and_rendered_again(self):
        app, events = self.start()
        status, _ = app.request("PUT", "/api/settings", {"links": {"enabled": True, "render": True}})
        self.assertEqual(status, 200)
        first = self.card(app)
        self.assert_rendered(app, first)
        self.assertEqual(events.types.count("link-render"), 1)
        # the engine's fetch and the hidden renderer's load
        self.assertEqual(Site.asked.count("/thin"), 2)

        # after a restart the card comes from the file: no render, nothing asked of the site
        self.stop(app)
        app, events = self.start()
        self.assertEqual(self.card(app), first)
        self.assertEqual(events.types.count("link-render"), 0)
        self.assertEqual(Site.asked.count("/thin"), 2)

        # its picture pruned (the shots folder emptied while the engine is stopped): rendered again
        self.stop(app)
        self.empty_shots()
        app, events = self.start()
        again = self.card(app)
        self.assert_rendered(app, again)
        self.assertNotEqual(again["image"], first["image"])
        self.assertEqual(events.types.count("link-render"), 1)
        self.assertEqual(Site.asked.count("/thin"), 4)

        # the same by an engine that restarts under the shell (exit 75) with a new launch token:
        # the shell's watcher and hidden renderer reach it with the new cookie
        self.stop(app)
        type(self).wrapper = RestartingEngine(
            self.desktop, 'rm -rf "%s/launch-token" "%s/link-shots/"*' % (self.data, self.data))
        app, _ = self.start(self.wrapper.path)
        _, token = app.base()
        self.wrapper.kill_engine()
        wait_for(lambda: app.base()[1] != token, timeout=30, what="the restarted engine's new token")
        wait_for(app.answers, timeout=30, what="the restarted engine")
        # the shell's watcher is back once the contacts window it is asked for opens
        app.request("POST", "/api/ui/dock", {"on": True})
        wait_for(lambda: windows("Contacts"), timeout=40, what="the watcher on the restarted engine")
        app.request("POST", "/api/ui/dock", {"on": False})
        events = Events(app).wait_connected()
        renewed = self.card(app)
        self.assert_rendered(app, renewed)
        self.assertEqual(events.types.count("link-render"), 1)
        self.assertEqual(Site.asked.count("/thin"), 6)

    def empty_shots(self):
        shots = os.path.join(self.data, "link-shots")
        for name in os.listdir(shots):
            path = os.path.join(shots, name)
            if os.path.isdir(path):
                subprocess.run(["rm", "-rf", path], check=True)
            else:
                os.remove(path)


if __name__ == "__main__":
    main()
