"""Interop of our OMEMO 2 core (omemo2_tool) with python3-twomemo, offline: key exchanges in
both directions and messages both ways across ratchet turns, in and out of order."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from twomemo_peer import PyDevice, Tool, b64, unb64  # noqa: E402


class Base(unittest.TestCase):
    def setUp(self) -> None:
        self.tool = Tool()
        self.addCleanup(self.tool.close)
        self.ours = self.tool.ok("init")
        self.py = PyDevice()

    def to_us(self, message: dict) -> str:
        return self.tool.ok("decrypt", peer="py", **message)["text"]

    def from_us(self, text: str) -> dict:
        return self.tool.ok("encrypt", peer="py", text=text)


class TheyStart(Base):
    def test_they_build_a_key_exchange_against_our_bundle(self) -> None:
        first = self.py.start_and_encrypt("us", self.ours["bundle"], "hello from python")
        self.assertTrue(first["kex"])
        answer = self.tool.ok("decrypt", peer="py", **first)
        self.assertEqual(answer["text"], "hello from python")
        used = answer["prekeyId"]
        self.assertIn(used, [p["id"] for p in self.ours["bundle"]["prekeys"]])
        self.assertNotIn(used, [p["id"] for p in self.tool.ok("bundle")["prekeys"]])

        # They repeat the key exchange until we answer; our session takes the repeats.
        again = self.py.encrypt("us", "still waiting")
        self.assertTrue(again["kex"])
        self.assertEqual(self.to_us(again), "still waiting")

        reply = self.from_us("hello from c++")
        self.assertFalse(reply["kex"])
        self.assertEqual(self.py.decrypt("us", reply), "hello from c++")
        after = self.py.encrypt("us", "now plain")
        self.assertFalse(after["kex"])
        self.assertEqual(self.to_us(after), "now plain")

    def test_a_replayed_key_exchange_is_refused(self) -> None:
        first = self.py.start_and_encrypt("us", self.ours["bundle"], "once")
        self.assertEqual(self.to_us(first), "once")
        self.assertEqual(self.tool.call("decrypt", peer="py", **first)["error"],
                         "omemo2: message key already used or lost")

    def test_a_key_exchange_against_our_previous_signed_prekey(self) -> None:
        old_bundle = self.ours["bundle"]
        self.tool.ok("rotate")
        self.assertNotEqual(self.tool.ok("bundle")["spkId"], old_bundle["spkId"])
        first = self.py.start_and_encrypt("us", old_bundle, "made before the rotation")
        self.assertEqual(self.to_us(first), "made before the rotation")


class WeStart(Base):
    def test_we_start_from_their_bundle(self) -> None:
        self.tool.ok("start", peer="py", bundle=self.py.bundle())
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
        self.assertNotIn("kex", self.tool.ok("state")["sessions"]["py"])

    def test_their_bundle_with_a_forged_signature_is_refused(self) -> None:
        bundle = self.py.bundle()
        sig = bytearray(unb64(bundle["spkSig"]))
        sig[0] ^= 1
        bundle["spkSig"] = b64(bytes(sig))
        self.assertEqual(self.tool.call("start", peer="py", bundle=bundle)["error"],
                         "omemo2: the signed prekey is not signed by the identity key")


class Ratchet(Base):
    def setUp(self) -> None:
        super().setUp()
        self.tool.ok("start", peer="py", bundle=self.py.bundle())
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
        p = [self.py.encrypt("us", f"p{i}") for i in range(1, 4)]
        self.assertEqual(self.to_us(p[2]), "p3")
        self.assertEqual(self.py.decrypt("us", self.from_us("answer")), "answer")
        p4 = self.py.encrypt("us", "p4")
        self.assertEqual(self.to_us(p4), "p4")
        self.assertEqual(self.to_us(p[0]), "p1")
        self.assertEqual(self.to_us(p[1]), "p2")
        # A replay from a chain already left behind is refused as well.
        self.assertIn("error", self.tool.call("decrypt", peer="py", **p[1]))

        # Ours, the other way round: python reads our messages late and out of order.
        o = [self.from_us(f"o{i}") for i in range(1, 4)]
        self.assertEqual(self.py.decrypt("us", o[1]), "o2")
        self.assertEqual(self.to_us(self.py.encrypt("us", "turn")), "turn")
        o4 = self.from_us("o4")
        self.assertEqual(self.py.decrypt("us", o4), "o4")
        self.assertEqual(self.py.decrypt("us", o[2]), "o3")
        self.assertEqual(self.py.decrypt("us", o[0]), "o1")

    def test_unicode_and_long_texts(self) -> None:
        for text in ["", "ü→✓ 🙂", "x" * 5000]:
            with self.subTest(length=len(text)):
                self.assertEqual(self.py.decrypt("us", self.from_us(text)), text)
                self.assertEqual(self.to_us(self.py.encrypt("us", text)), text)


if __name__ == "__main__":
    unittest.main()
