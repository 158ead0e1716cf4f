"""The self test for real with the demo engine, with and without a page to render, and the
debug channel's answers and refusals."""
import http.server
import os
import subprocess
import threading
import time
import unittest

from harness import Desktop, Velkin, main, png_size, wait_for

LABELS = ["user agent", "page is Velkin and ready", "live event stream connected", "css features", "js features",
          "storage", "spell worker", "notifications / service worker", "clipboard api", "open About from the page",
          "open a chat and render messages", "type into the message box", "phone page (/m) loads"]

# A page that fills itself by script, opens a pop-up and asks for the camera.
PAGE = b"""<!doctype html><html><head><title>Document title</title></head><body>
<h1>Hello</h1><h2 id="h"></h2><main><p id="p"></p><p>short</p></main>
<script>
window.open('https://example.org/popup');
if (navigator.mediaDevices) navigator.mediaDevices.getUserMedia({video: true}).catch(() => {});
setTimeout(() => {
  document.getElementById('h').textContent = 'A heading filled by script';
  document.getElementById('p').textContent = 'This paragraph was written by the page itself after it loaded, long enough to count as prose.';
}, 300);
</script></body></html>"""


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *a):
        pass


class SelfTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()

    def tearDown(self):
        self.desktop.close()

    def lines(self, app):
        return app.stdout().splitlines()

    def test_checks_then_exit(self):
        app = Velkin(self.desktop, VELKIN_APP_SELFTEST="1")
        self.assertEqual(app.wait_exit(120), 0)
        lines = self.lines(app)
        self.assertEqual(len(lines), 14, lines)
        self.assertEqual([l[:34].rstrip() for l in lines[:13]], LABELS)
        self.assertEqual(lines[13], "self test done")
        self.assertIn('"ok"', lines[5])
        self.assertTrue(lines[1][35:].startswith('{"title":'), lines[1])
        self.assertEqual(lines[12][35:], "200")

    def test_render_and_keep(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        shot = os.path.join(self.desktop.root, "shot.png")
        app = Velkin(self.desktop, VELKIN_APP_SELFTEST="keep",
                     VELKIN_APP_SELFTEST_RENDER="http://127.0.0.1:%d/" % server.server_address[1],
                     VELKIN_APP_SELFTEST_SHOT=shot)
        wait_for(lambda: "self test done" in app.stdout(), timeout=150, step=0.5, what="the self test")
        render = self.lines(app)[0]
        self.assertTrue(render.startswith("page render" + " " * 23 + ' title="A heading filled by script" '
                                          'description="This paragraph was written by the page itself'), render)
        self.assertRegex(render, r" picture=\d+ bytes$")
        self.assertEqual(png_size(shot)[0], 1000)
        self.assertEqual(len(self.lines(app)), 15)
        time.sleep(1)
        self.assertIsNone(app.process.poll())
        self.assertEqual(self.desktop.opened(), [])  # the pop-up was refused, not handed to the opener
        self.assertIn("render http://127.0.0.1:%d/: heads=[A heading filled by script]" % server.server_address[1], app.log())
        server.shutdown()
        server.server_close()

    def test_debug_channel(self):
        app = Velkin(self.desktop)
        app.wait_ready()
        self.assertEqual(app.ask("1+1"), "2")
        self.assertEqual(app.ask("({b: [1, 'x', true], a: null, c: {d: 1.5}})"), "map[a:<nil> b:[1 x true] c:map[d:1.5]]")
        self.assertTrue(app.ask("nosuchname").startswith("ERR "))
        self.assertEqual(app.ask("undefined"), "<nil>")
        self.assertEqual(app.ask("native:hide"), "hidden")
        self.assertTrue(app.ask("native:win").startswith("visible=false focused=false"))

    def test_debug_channel_refuses_an_open_folder(self):
        os.makedirs(os.path.join(self.desktop.runtime, "velkin-app"))
        os.chmod(os.path.join(self.desktop.runtime, "velkin-app"), 0o755)
        app = Velkin(self.desktop)
        wait_for(lambda: "debug channel off: " in app.log(), what="the refusal")
        command = os.path.join(self.desktop.runtime, "velkin-app", "cmd.js")
        with open(command, "w") as f:
            f.write("native:hide")
        time.sleep(1.5)
        self.assertTrue(os.path.exists(command))
        self.assertFalse(os.path.exists(os.path.join(self.desktop.runtime, "velkin-app", "out.txt")))


if __name__ == "__main__":
    main()
