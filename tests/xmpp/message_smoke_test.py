"""Two scripted peers on a throwaway Prosody: alice over STARTTLS, bob over direct TLS, both
verifying the server against the fixture's CA; alice's message must reach bob."""

import asyncio
import ssl
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from prosody import Prosody  # noqa: E402
from xmpp_peers import close, connect  # noqa: E402

DELIVERY_BOUND = 10.0  # seconds; loopback delivery takes milliseconds


def certificate_der(path):
    return ssl.PEM_cert_to_DER_cert(Path(path).read_text())


class MessageSmoke(unittest.TestCase):
    def test_message_reaches_other_user(self):
        with Prosody(users={"alice": "alice-pw", "bob": "bob-pw"}) as server:
            asyncio.run(self.exchange(server))

    async def exchange(self, server):
        alice = bob = None
        try:
            alice = await connect(server, "alice", "alice-pw", direct_tls=False)
            bob = await connect(server, "bob", "bob-pw", direct_tls=True)
            for peer in (alice, bob):
                tls = peer.tls()
                self.assertIsNotNone(tls, "no TLS on " + peer.boundjid.bare)
                self.assertEqual(tls[1], certificate_der(server.facts["XMPP_CERT"]))
            self.assertTrue(alice.mechanism.startswith("SCRAM-SHA-"), alice.mechanism)

            alice.send_message(mto=bob.boundjid.full, mbody="hello bob", mtype="chat")
            try:
                got = await asyncio.wait_for(bob.messages.get(), DELIVERY_BOUND)
            except asyncio.TimeoutError:
                self.fail(f"bob got no message within {DELIVERY_BOUND} s\n{server.log_text()}")
            self.assertEqual(got["body"], "hello bob")
            self.assertEqual(got["from"].bare, server.jid("alice"))
        finally:
            await close(*(p for p in (alice, bob) if p is not None))


if __name__ == "__main__":
    unittest.main()
