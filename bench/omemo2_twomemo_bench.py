"""python3-twomemo doing the work of omemo2_bench: encrypting one message for 1 and for 10
established sessions, and a whole key exchange. Prints one JSON object of operations per
second; omemo2_bench prints it beside its own figures."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from twomemo.twomemo import EncryptedKeyMaterialImpl, KeyExchangeImpl, PlainKeyMaterialImpl  # noqa: E402
from twomemo_peer import PyDevice, run  # noqa: E402

MESSAGE = "Are we still on for lunch at 12:30? I booked the usual place."


def per_second(work, seconds: float = 1.0) -> float:
    work()  # warm up
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        work()
        count += 1
    return count / (time.perf_counter() - start)


def established(n: int):
    sender = PyDevice("sender@example.org", 1)
    for i in range(n):
        peer = PyDevice(f"peer{i}@example.org", 2)
        name = f"peer{i}"
        first = sender.start_and_encrypt(name, peer.bundle(), "hi")
        peer.decrypt("sender", first)
        sender.decrypt(name, peer.encrypt("sender", "hi"))
    return sender, [f"peer{i}" for i in range(n)]


def encrypt_for(n: int) -> float:
    sender, peers = established(n)
    backend = sender.backend

    async def once():
        _, plain = await backend.encrypt_plaintext(MESSAGE.encode())
        for p in peers:
            encrypted = await backend.encrypt_key_material(sender.sessions[p], plain)
            encrypted.serialize()

    return per_second(lambda: run(once()))


def key_exchange() -> float:
    alice = PyDevice("alice@example.org", 1)
    bob = PyDevice("bob@example.org", 2)
    bundle = PyDevice._bundle_from("bob@example.org", 2, bob.bundle())
    empty = PlainKeyMaterialImpl(bytes(32), bytes(16))  # the 48-byte blob omemo2_bench encrypts

    async def once():
        # The initiator's X3DH and first message, then the responder's X3DH and decryption; bob's
        # prekey stays, so the same bundle serves every round, as in omemo2_bench.
        session, encrypted = await alice.backend.build_session_active("bob@example.org", 2, bundle, empty)
        wire = session.key_exchange.serialize(encrypted.serialize())
        kex, auth = KeyExchangeImpl.parse(wire)
        await bob.backend.build_session_passive(
            "alice@example.org", 1, kex, EncryptedKeyMaterialImpl.parse(auth, "alice@example.org", 1))

    return per_second(lambda: run(once()))


def main() -> None:
    print(json.dumps({"encrypt_1": encrypt_for(1), "encrypt_10": encrypt_for(10), "key_exchange": key_exchange()}))


if __name__ == "__main__":
    main()
