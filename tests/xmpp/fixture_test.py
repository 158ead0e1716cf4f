"""What later suites rely on from scripts/prosody-fixture: separate instances side by side,
accounts before and after start, the SASL offers of each option, the promised features,
and no server left running after stop or after the test process dies."""

import asyncio
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from prosody import Prosody, parse_env  # noqa: E402
from xmpp_peers import PeerError, close, connect, stream_features  # noqa: E402

GONE_BOUND = 5.0  # seconds for a stopped or orphaned server to disappear


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid, bound=GONE_BOUND):
    deadline = time.monotonic() + bound
    while running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


async def can_log_in(server, user, password, direct_tls=False, ca=None):
    try:
        peer = await connect(server, user, password, direct_tls=direct_tls, ca=ca, timeout=10)
    except PeerError:
        return False
    await close(peer)
    return True


def check_orphan_stops(test, server, bound=GONE_BOUND):
    """A fixture started by a process that is then killed stops by itself (its watcher)."""
    child = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(SUPPORT)!r})
        from prosody import Prosody
        server = Prosody(server={server!r}).start()
        print(server.pid, server.dir, flush=True)
        time.sleep(60)
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
    folder = ""
    try:
        pid, folder = proc.stdout.readline().split(maxsplit=1)
        pid = int(pid)
        test.assertTrue(running(pid))
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
    try:
        test.assertTrue(wait_gone(pid, bound), f"{server} outlived the killed test process")
    finally:
        if folder.strip():
            shutil.rmtree(folder.strip(), ignore_errors=True)


def start_together(servers):
    """Starts the fixtures at the same moment, so they pick ports at once; the errors."""
    errors = []

    def start(server):
        try:
            server.start()
        except Exception as e:  # reported by the caller, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=start, args=(s,)) for s in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


class SideBySide(unittest.TestCase):
    def test_two_instances_are_separate(self):
        servers = [Prosody(users={"alice": "pw-a"}), Prosody(users={"bob": "pw-b"})]
        errors = start_together(servers)
        try:
            self.assertEqual(errors, [])
            a, b = servers
            ports = [s.c2s_port for s in servers] + [s.tls_port for s in servers] + \
                    [s.http_port for s in servers]
            self.assertEqual(len(set(ports)), 6, ports)
            self.assertNotIn(5222, ports)
            self.assertNotEqual(a.ca, b.ca)

            async def check():
                self.assertTrue(await can_log_in(a, "alice", "pw-a"))
                self.assertTrue(await can_log_in(b, "bob", "pw-b", direct_tls=True))
                self.assertFalse(await can_log_in(b, "alice", "pw-a"), "accounts leaked")
                # each trusts only its own CA: the peers really check the certificate
                for direct_tls in (False, True):
                    self.assertFalse(await can_log_in(a, "alice", "pw-a", direct_tls, ca=b.ca))
            asyncio.run(check())
        finally:
            for s in servers:
                s.stop()


class Lifecycle(unittest.TestCase):
    def test_register_after_start_and_stop(self):
        server = Prosody(users={"alice": "pw"})
        server.start()
        try:
            server.register("carol", "carol-pw")
            self.assertTrue(asyncio.run(can_log_in(server, "carol", "carol-pw")))
            self.assertFalse(asyncio.run(can_log_in(server, "carol", "wrong")))
            pid, port = server.pid, server.c2s_port
        finally:
            server.stop()
        self.assertTrue(wait_gone(pid, 0.5), "stop returned while prosody still ran")
        self.assertFalse(accepts(port))

    def test_stop_twice_and_env_after_stop(self):
        with Prosody() as server:
            folder = str(server.dir)
            script = SUPPORT.parents[1] / "scripts" / "prosody-fixture"
            pid = server.pid
            for _ in range(2):
                subprocess.run([script, "stop", folder], check=True, timeout=30)
            facts = parse_env(subprocess.run([script, "env", folder], check=True, text=True,
                                             capture_output=True, timeout=30).stdout)
            self.assertFalse(running(pid))
            self.assertEqual(facts["XMPP_PID"], "")
            self.assertEqual(facts["XMPP_DIR"], str(Path(folder).resolve()))

    def test_second_start_in_same_folder_is_refused(self):
        with Prosody() as server:
            script = SUPPORT.parents[1] / "scripts" / "prosody-fixture"
            again = subprocess.run([script, "start", str(server.dir)], text=True,
                                   capture_output=True, timeout=30)
            self.assertNotEqual(again.returncode, 0)
            self.assertIn("already running", again.stderr)
            self.assertTrue(running(server.pid))
            self.assertTrue(accepts(server.c2s_port))

    def test_orphaned_server_stops_when_test_process_dies(self):
        check_orphan_stops(self, "prosody")


class Profiles(unittest.TestCase):
    def test_sasl_offers(self):
        # (auth, TLS cap, TLS version, offered, not offered)
        cases = [
            (None, None, "TLSv1.3", {"SCRAM-SHA-256", "SCRAM-SHA-1"}, {"SCRAM-SHA-256-PLUS"}),
            (None, "tlsv1_2", "TLSv1.2", {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS"}, set()),
            ("internal_hashed", "tlsv1_2", "TLSv1.2", {"SCRAM-SHA-1", "SCRAM-SHA-1-PLUS"},
             {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}),
        ]
        for auth, cap, version, offered, absent in cases:
            with self.subTest(auth=auth, tls=cap):
                with Prosody(users={"alice": "pw"}, auth=auth, tls_protocol=cap) as server:
                    got_version, mechanisms, _ = asyncio.run(stream_features(server))
                    self.assertEqual(got_version, version)
                    self.assertLessEqual(offered, set(mechanisms), mechanisms)
                    self.assertFalse(absent & set(mechanisms), mechanisms)
                    self.assertTrue(asyncio.run(can_log_in(server, "alice", "pw")))

    def test_other_key_types(self):
        for key_type in ("rsa2048", "p384"):
            with self.subTest(key_type=key_type):
                with Prosody(users={"alice": "pw"}, key_type=key_type) as server:
                    self.assertTrue(asyncio.run(can_log_in(server, "alice", "pw", True)))


class Features(unittest.TestCase):
    def test_promised_features_are_offered(self):
        with Prosody(users={"alice": "pw"}) as server:
            asyncio.run(self.check(server))
            uri = server.invite()
            self.assertRegex(uri, r"^xmpp:localhost\?register;preauth=[\w-]+$")

    async def check(self, server):
        _, _, offered = await stream_features(server)
        for feature in ("http://jabber.org/features/iq-register", "urn:xmpp:ibr-token:0"):
            self.assertIn(feature, offered)

        alice = await connect(server, "alice", "pw", plugins=("xep_0198",))
        try:
            for _ in range(100):
                if alice.plugin["xep_0198"].enabled_in:
                    break
                await asyncio.sleep(0.05)
            self.assertTrue(alice.plugin["xep_0198"].enabled_in, "stream management not enabled")
            disco = alice.plugin["xep_0030"]

            async def info(jid):
                return (await disco.get_info(jid=jid, local=False, timeout=10))["disco_info"]

            domain = await info(server.domain)
            for feature in ("urn:xmpp:ping", "jabber:iq:version", "urn:xmpp:time",
                            "jabber:iq:last", "vcard-temp", "urn:xmpp:blocking",
                            "urn:xmpp:carbons:2", "msgoffline"):
                self.assertIn(feature, domain["features"])
            form_types = [field.findtext("{jabber:x:data}value")
                          for field in domain.xml.iter("{jabber:x:data}field")
                          if field.get("var") == "FORM_TYPE"]
            self.assertIn("http://jabber.org/network/serverinfo", form_types)

            account = await info(alice.boundjid.bare)
            for feature in ("urn:xmpp:mam:2", "http://jabber.org/protocol/pubsub#publish"):
                self.assertIn(feature, account["features"])
            muc = await info(server.muc_domain)
            self.assertIn("http://jabber.org/protocol/muc", muc["features"])
            upload = await info(server.upload_domain)
            self.assertIn("urn:xmpp:http:upload:0", upload["features"])
        finally:
            await close(alice)


if __name__ == "__main__":
    unittest.main()
