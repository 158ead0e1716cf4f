"""Downloads of the main window's page: a finished one is shown selected in the file manager,
one that fails (its body cut short, or its chunks ended mid-way) shows nothing."""
import os
import unittest

from harness import HERE, Desktop, Velkin, main, wait_for


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.files, cls.files_mock = cls.desktop.mock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1")
        cls.files_mock.AddMethod("", "ShowItems", "ass", "", "")
        cls.app = Velkin(cls.desktop, engine=os.path.join(HERE, "stand_in_engine.py"), engine_args="",
                         STAND_IN_LOG=os.path.join(cls.desktop.root, "stand-in.jsonl"))
        cls.base, _ = cls.app.base()
        wait_for(lambda: cls.app.ask("document.title") == "Velkin", what="the stand-in page")

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def download(self, kind):
        self.app.ask("(()=>{const a=document.createElement('a');a.href='/file/%s';a.download='';"
                     "document.body.appendChild(a);a.click();a.remove();return 1})()" % kind)

    def shown(self):
        return [[str(u) for u in c[2][0]] for c in self.files_mock.GetCalls() if c[1] == "ShowItems"]

    def test_only_a_finished_download_is_shown(self):
        for kind in ("cut", "chunks-cut"):
            with self.subTest(kind):
                self.download(kind)
                wait_for(lambda: "download failed: %s/file/%s: " % (self.base, kind) in self.app.log(),
                         what="the failed download of " + kind)
        self.assertEqual(self.shown(), [])
        self.download("whole")
        shown = wait_for(self.shown, what="ShowItems")
        self.assertEqual(len(shown), 1)
        self.assertEqual(len(shown[0]), 1)
        uri = shown[0][0]
        self.assertTrue(uri.startswith("file://") and uri.endswith("/whole.bin"), uri)
        self.assertEqual(os.path.getsize(uri[len("file://"):]), 65536)
        self.assertNotIn("download failed: %s/file/whole" % self.base, self.app.log())


if __name__ == "__main__":
    main()
