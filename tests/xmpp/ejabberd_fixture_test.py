"""What the suites run against ejabberd rely on from scripts/ejabberd-fixture: instances side by
side on ports of their own, accounts made by ejabberdctl on the running node, the listeners
as promised (STARTTLS with TLS 1.3, one capped at 1.2, direct TLS), SASL as Debian's package
offers it, and no server left running after stop or after the test process dies."""

import asyncio
import sys
import unittest
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from fixture_test import accepts, can_log_in, check_orphan_stops, start_together, wait_gone  # noqa: E402
from prosody import Prosody  # noqa: E402
from xmpp_peers import stream_features, tls_context  # noqa: E402

# A node stopped by its watcher takes longer than Prosody to go.
GONE_BOUND = 10.0

async def starttls_version(server, port):
    """The TLS version a STARTTLS stream on `port` gets."""
    reader, writer = await asyncio.open_connection(server.host, port)
    try:
        writer.write(("<?xml version='1.0'?><stream:stream to='%s' version='1.0' xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams'>" % server.domain).encode())
        data = b""
        while b"</stream:features>" not in data:
            data += await asyncio.wait_for(reader.read(4096), 10)
        writer.write(b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        data = b""
        while b"proceed" not in data:
            data += await asyncio.wait_for(reader.read(4096), 10)
        await asyncio.wait_for(writer.start_tls(tls_context(server), server_hostname=server.domain), 10)
        return writer.get_extra_info("ssl_object").version()
    finally:
        writer.close()


class Ejabberd(unittest.TestCase):
    def test_side_by_side_listeners_and_accounts(self):
        servers = [Prosody(users={"alice": "pw-a"}, server="ejabberd"),
                   Prosody(users={"bob": "pw-b"}, server="ejabberd")]
        errors = start_together(servers)
        try:
            self.assertEqual(errors, [])
            a, b = servers
            ports = [p for s in servers for p in (s.c2s_port, s.c2s12_port, s.tls_port, s.http_port)]
            self.assertEqual(len(set(ports)), 8, ports)
            self.assertNotIn(5222, ports)

            async def check():
                self.assertEqual(await starttls_version(a, a.c2s_port), "TLSv1.3")
                self.assertEqual(await starttls_version(a, a.c2s12_port), "TLSv1.2")
                version, mechanisms, features = await stream_features(a)
                self.assertEqual(version, "TLSv1.3")
                # Debian's package: -PLUS on TLS 1.3 too, and no list of binding types
                self.assertIn("SCRAM-SHA-1-PLUS", mechanisms)
                self.assertNotIn("sasl-channel-binding", features)
                self.assertTrue(await can_log_in(a, "alice", "pw-a"))
                self.assertFalse(await can_log_in(b, "alice", "pw-a"), "accounts leaked")
                b.register("bob", "pw-b2")  # an existing account gets the new password
                self.assertTrue(await can_log_in(b, "bob", "pw-b2"))
                self.assertFalse(await can_log_in(b, "bob", "pw-b"))
            asyncio.run(check())
            pid, port = a.pid, a.c2s_port
        finally:
            for s in servers:
                s.stop()
        self.assertTrue(wait_gone(pid, 0.5), "stop returned while the node still ran")
        self.assertFalse(accepts(port))

    def test_orphaned_server_stops_when_test_process_dies(self):
        check_orphan_stops(self, "ejabberd", GONE_BOUND)


if __name__ == "__main__":
    unittest.main()
