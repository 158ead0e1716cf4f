"""Interop of our legacy OMEMO core (omemo1_tool) with python3-oldmemo and python3-xeddsa,
offline: XEdDSA signatures both ways, our bundle read and checked by oldmemo, key exchanges in
both directions and messages both ways across ratchet turns, in and out of order."""

import os
import secrets
import sys
import unittest

import xeddsa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oldmemo_peer import OldDevice, b64, tool, unb64, xeddsa_verify  # noqa: E402


def clamped(priv: bytes) -> bytes:
    """The X25519 clamping, which python3-xeddsa leaves to the caller before it negates a key."""
    return bytes([priv[0] & 248]) + priv[1:31] + bytes([(priv[31] & 127) | 64])


class XEdDSA(unittest.TestCase):
    def setUp(self) -> None:
        self.tool = tool()
        self.addCleanup(self.tool.close)

    def sign(self, priv: bytes, message: bytes, nonce: bytes = b"") -> dict:
        fields = {"priv": b64(priv), "message": b64(message)}
        if nonce:
            fields["nonce"] = b64(nonce)
        return self.tool.ok("sign", **fields)

    def verify(self, pub: bytes, message: bytes, sig: bytes) -> bool:
        return self.tool.ok("verify", pub=b64(pub), message=b64(message), sig=b64(sig))["valid"]

    def test_our_signatures_verify_in_python(self) -> None:
        for i in range(20):
            with self.subTest(i=i):
                priv = secrets.token_bytes(32)
                message = b"\x05" + secrets.token_bytes(i * 3)
                answer = self.sign(priv, message)
                pub, sig = unb64(answer["pub"]), unb64(answer["sig"])
                self.assertEqual(pub, xeddsa.priv_to_curve25519_pub(priv))
                self.assertEqual(sig[63] & 0x80, 0)
                self.assertTrue(xeddsa_verify(pub, message, sig))
                self.assertFalse(xeddsa_verify(pub, message + b"!", sig))

    def test_python_signatures_verify_with_us(self) -> None:
        # XEdDSA proper: python forces the key to the point of sign bit 0, then signs.
        for i in range(10):
            with self.subTest(kind="xeddsa", i=i):
                priv = secrets.token_bytes(32)
                pub = xeddsa.priv_to_curve25519_pub(priv)
                message = secrets.token_bytes(33)
                sig = xeddsa.ed25519_priv_sign(xeddsa.priv_force_sign(priv, False), message)
                self.assertTrue(self.verify(pub, message, sig))
                self.assertFalse(self.verify(pub, message[1:], sig))

        # What python-omemo publishes: a plain Ed25519 signature by the seed's key, with the
        # sign of that key in the signature's top bit. Both signs must verify.
        seen = set()
        for _ in range(64):
            seed = secrets.token_bytes(32)
            edwards = xeddsa.seed_to_ed25519_pub(seed)
            sign = edwards[31] >> 7
            pub = xeddsa.ed25519_pub_to_curve25519_pub(edwards)
            message = b"\x05" + secrets.token_bytes(32)
            sig = bytearray(xeddsa.ed25519_seed_sign(seed, message))
            sig[63] |= edwards[31] & 0x80
            with self.subTest(kind="bundle", sign=sign):
                self.assertTrue(self.verify(pub, message, bytes(sig)))
                sig[63] ^= 0x80
                self.assertFalse(self.verify(pub, message, bytes(sig)), "the other sign is another point")
            seen.add(sign)
            if len(seen) == 2 and _ >= 8:
                break
        self.assertEqual(seen, {0, 1})

    def test_the_same_nonce_gives_the_same_signature_where_the_key_is_negated(self) -> None:
        negated = 0
        for i in range(16):
            with self.subTest(i=i):
                priv = clamped(secrets.token_bytes(32))
                nonce = secrets.token_bytes(64)
                message = secrets.token_bytes(40)
                forced = xeddsa.priv_force_sign(priv, False)
                theirs = xeddsa.ed25519_priv_sign(forced, message, nonce)
                ours = unb64(self.sign(priv, message, nonce)["sig"])
                pub = xeddsa.priv_to_curve25519_pub(priv)
                self.assertTrue(xeddsa_verify(pub, message, ours))
                self.assertTrue(self.verify(pub, message, theirs))
                # The reference mixes the clamped key unreduced into the nonce when it needs no
                # negation; after a negation both use the reduced scalar and agree byte for byte.
                if forced != priv:
                    negated += 1
                    self.assertEqual(ours.hex(), theirs.hex())
        self.assertGreater(negated, 0)


class Base(unittest.TestCase):
    def setUp(self) -> None:
        self.tool = tool()
        self.addCleanup(self.tool.close)
        self.ours = self.tool.ok("init")
        self.py = OldDevice()

    def to_us(self, message: dict) -> str:
        return self.tool.ok("decrypt", peer="py", **message)["text"]

    def from_us(self, text: str) -> dict:
        return self.tool.ok("encrypt", peer="py", text=text)


class TheyStart(Base):
    def test_they_read_our_bundle_and_start(self) -> None:
        bundle = self.py.learn("us", self.ours["bundleXml"])
        self.assertEqual(bundle.signed_pre_key_id, self.ours["bundle"]["spkId"])
        self.assertEqual(len(bundle.pre_key_ids), 100)
        self.assertTrue(xeddsa.ed25519_verify(bundle.bundle.signed_pre_key_sig, bundle.bundle.identity_key,
                                              b"\x05" + bundle.bundle.signed_pre_key))

        first = self.py.start_and_encrypt("us", "hello from python")
        self.assertTrue(first["kex"])
        answer = self.tool.ok("decrypt", peer="py", **first)
        self.assertEqual(answer["text"], "hello from python")
        used = answer["prekeyId"]
        self.assertIn(used, [p["id"] for p in self.ours["bundle"]["prekeys"]])
        self.assertNotIn(used, [p["id"] for p in self.tool.ok("bundle")["bundle"]["prekeys"]])

        # They repeat the key exchange until we answer; the session it made takes the repeats.
        again = self.py.encrypt("us", "still waiting")
        self.assertTrue(again["kex"])
        answer = self.tool.ok("decrypt", peer="py", **again)
        self.assertEqual(answer["text"], "still waiting")
        self.assertNotIn("prekeyId", answer)

        reply = self.from_us("hello from c++")
        self.assertFalse(reply["kex"])
        self.assertEqual(self.py.decrypt("us", reply), "hello from c++")
        after = self.py.encrypt("us", "now plain")
        self.assertFalse(after["kex"])
        self.assertEqual(self.to_us(after), "now plain")

    def test_a_replayed_key_exchange_is_refused(self) -> None:
        self.py.learn("us", self.ours["bundleXml"])
        first = self.py.start_and_encrypt("us", "once")
        self.assertEqual(self.to_us(first), "once")
        self.assertEqual(self.tool.call("decrypt", peer="py", **first)["error"],
                         "omemo1: message key already used or lost")

    def test_a_key_exchange_against_our_previous_signed_prekey(self) -> None:
        self.py.learn("us", self.ours["bundleXml"])
        self.tool.ok("rotate")
        self.assertNotEqual(self.tool.ok("bundle")["bundle"]["spkId"], self.ours["bundle"]["spkId"])
        first = self.py.start_and_encrypt("us", "made before the rotation")
        self.assertEqual(self.to_us(first), "made before the rotation")
        self.tool.ok("rotate")
        self.py.learn("us", self.ours["bundleXml"])  # a fresh exchange, two rotations late
        late = self.py.start_and_encrypt("us", "too late")
        self.assertEqual(self.tool.call("decrypt", peer="py", **late)["error"],
                         "omemo1: the message was encrypted to a signed prekey this device no longer has")


class WeStart(Base):
    def start(self, py: OldDevice) -> None:
        self.tool.ok("start", peer="py", bundle=py.bundle())
        py.learn("us", self.ours["bundleXml"])  # where they find the sign of our identity

    def test_we_start_from_their_bundle(self) -> None:
        self.start(self.py)
        first = self.from_us("hello python")
        self.assertTrue(first["kex"])
        self.assertEqual(self.py.decrypt("us", first), "hello python")
        second = self.from_us("second before any answer")
        self.assertTrue(second["kex"])
        self.assertEqual(self.py.decrypt("us", second), "second before any answer")

        reply = self.py.encrypt("us", "hi c++")
        self.assertFalse(reply["kex"])
        self.assertEqual(self.to_us(reply), "hi c++")
        # Our first decrypted reply ends the key exchange.
        third = self.from_us("plain now")
        self.assertFalse(third["kex"])
        self.assertEqual(self.py.decrypt("us", third), "plain now")
        self.assertNotIn("pending", self.tool.ok("state")["sessions"]["py"])

    def test_their_identity_with_either_sign(self) -> None:
        # Their signature carries the sign of their Edwards identity in its top bit.
        seen = set()
        for attempt in range(40):
            py = self.py if attempt == 0 else OldDevice()
            sign = py.identity_sign_bit()
            if sign in seen:
                continue
            seen.add(sign)
            with self.subTest(sign=sign):
                self.assertEqual(unb64(py.bundle()["spkSig"])[63] >> 7, sign)
                self.start(py)
                self.assertEqual(py.decrypt("us", self.from_us(f"sign {sign}")), f"sign {sign}")
                self.assertEqual(self.to_us(py.encrypt("us", "back")), "back")
            if len(seen) == 2:
                break
        self.assertEqual(seen, {0, 1})

    def test_their_bundle_with_a_forged_signature_is_refused(self) -> None:
        bundle = self.py.bundle()
        sig = bytearray(unb64(bundle["spkSig"]))
        sig[0] ^= 1
        bundle["spkSig"] = b64(bytes(sig))
        self.assertEqual(self.tool.call("start", peer="py", bundle=bundle)["error"],
                         "omemo1: the signed prekey of this device is not signed by its identity key")


class Ratchet(Base):
    def setUp(self) -> None:
        super().setUp()
        self.tool.ok("start", peer="py", bundle=self.py.bundle())
        self.py.learn("us", self.ours["bundleXml"])
        self.assertEqual(self.py.decrypt("us", self.from_us("start")), "start")

    def test_several_messages_both_ways_across_ratchet_turns(self) -> None:
        for turn in range(6):
            with self.subTest(turn=turn):
                theirs = [self.py.encrypt("us", f"py {turn}.{i}") for i in range(turn % 3 + 1)]
                for i, m in enumerate(theirs):
                    self.assertEqual(self.to_us(m), f"py {turn}.{i}")
                ours = [self.from_us(f"c++ {turn}.{i}") for i in range((turn + 1) % 3 + 1)]
                for i, m in enumerate(ours):
                    self.assertEqual(self.py.decrypt("us", m), f"c++ {turn}.{i}")

    def test_out_of_order_across_a_ratchet_turn(self) -> None:
        # Theirs: p1 p2 p3 in one chain; we read only p3, answer, and they start a new chain.
        # We keep the old chain, so its late messages still decrypt.
        p = [self.py.encrypt("us", f"p{i}") for i in range(1, 4)]
        self.assertEqual(self.to_us(p[2]), "p3")
        self.assertEqual(self.py.decrypt("us", self.from_us("answer")), "answer")
        p4 = self.py.encrypt("us", "p4")
        self.assertEqual(self.to_us(p4), "p4")
        self.assertEqual(self.to_us(p[0]), "p1")
        self.assertEqual(self.to_us(p[1]), "p2")
        self.assertEqual(self.tool.call("decrypt", peer="py", **p[1])["error"],
                         "omemo1: message key already used or lost")

        # Ours, the other way round: python reads our messages late and out of order. (Python
        # skips keys of a finished chain only up to the previous-chain number, which this
        # generation sends as the number of the last message, not the count; so it could not
        # read o3 after the turn, and the deployed clients, which keep old chains as we do,
        # could. We only check what both kinds of receiver can do.)
        o = [self.from_us(f"o{i}") for i in range(1, 4)]
        self.assertEqual(self.py.decrypt("us", o[1]), "o2")
        self.assertEqual(self.to_us(self.py.encrypt("us", "turn")), "turn")
        o4 = self.from_us("o4")
        self.assertEqual(self.py.decrypt("us", o4), "o4")
        self.assertEqual(self.py.decrypt("us", o[0]), "o1")

    def test_unicode_and_long_texts(self) -> None:
        for text in ["ü→✓ 🙂", "x" * 5000]:  # an empty body is a key transport, not a message
            with self.subTest(length=len(text)):
                self.assertEqual(self.py.decrypt("us", self.from_us(text)), text)
                self.assertEqual(self.to_us(self.py.encrypt("us", text)), text)


if __name__ == "__main__":
    unittest.main()
