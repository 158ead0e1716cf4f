"""An OMEMO 2 device built from python3-twomemo's backend, kept in memory, and a client for
omemo2_tool (our core as JSON lines). Shared by the interop tests and the benchmark."""

import asyncio
import base64
import json
import os
import subprocess
from typing import Dict, Optional, Tuple

import x3dh
from omemo.storage import Just, Nothing, Storage
from twomemo.twomemo import (BundleImpl, ContentImpl, EncryptedKeyMaterialImpl, KeyExchangeImpl,
                             PlainKeyMaterialImpl, SessionImpl, Twomemo)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


class MemoryStorage(Storage):
    def __init__(self) -> None:
        super().__init__(disable_cache=True)
        self.data: Dict[str, object] = {}

    async def _load(self, key):
        return Just(self.data[key]) if key in self.data else Nothing()

    async def _store(self, key, value):
        self.data[key] = value

    async def _delete(self, key):
        self.data.pop(key, None)


class PyDevice:
    """One twomemo device. Messages are dicts with the tool's keys: key (b64), kex, payload (b64)."""

    def __init__(self, jid: str = "py@example.org", device_id: int = 4242) -> None:
        self.jid = jid
        self.device_id = device_id
        self.backend = Twomemo(MemoryStorage())
        self.sessions: Dict[str, SessionImpl] = {}
        run(self.backend.generate_pre_keys(100))

    # Bundles in the tool's JSON form.
    def bundle(self) -> dict:
        b = run(self.backend.get_bundle(self.jid, self.device_id))
        return {
            "spkId": b.signed_pre_key_id,
            "spk": b64(b.bundle.signed_pre_key),
            "spkSig": b64(b.bundle.signed_pre_key_sig),
            "ik": b64(b.bundle.identity_key),
            "prekeys": [{"id": i, "pub": b64(pub)} for pub, i in sorted(b.pre_key_ids.items(), key=lambda kv: kv[1])],
        }

    @staticmethod
    def _bundle_from(peer_jid: str, peer_device: int, j: dict) -> BundleImpl:
        prekeys = {unb64(p["pub"]): p["id"] for p in j["prekeys"]}
        return BundleImpl(peer_jid, peer_device, x3dh.Bundle(unb64(j["ik"]), unb64(j["spk"]), unb64(j["spkSig"]),
                                                             frozenset(prekeys)), j["spkId"], prekeys)

    async def _encrypt(self, peer: str, text: str, bundle: Optional[dict]) -> dict:
        content, plain = await self.backend.encrypt_plaintext(text.encode("utf-8"))
        if bundle is not None:
            session, encrypted = await self.backend.build_session_active(
                peer, 1, self._bundle_from(peer, 1, bundle), plain)
            self.sessions[peer] = session
        else:
            session = self.sessions[peer]
            encrypted = await self.backend.encrypt_key_material(session, plain)
        await self.backend.store_session(session)
        auth = encrypted.serialize()
        # Until the other side answers, the key exchange goes in front of every message.
        if not session.confirmed and session.initiation.name == "ACTIVE":
            return {"key": b64(session.key_exchange.serialize(auth)), "kex": True, "payload": b64(content.ciphertext)}
        return {"key": b64(auth), "kex": False, "payload": b64(content.ciphertext)}

    def start_and_encrypt(self, peer: str, bundle: dict, text: str) -> dict:
        return run(self._encrypt(peer, text, bundle))

    def encrypt(self, peer: str, text: str) -> dict:
        return run(self._encrypt(peer, text, None))

    async def _decrypt(self, peer: str, message: dict) -> str:
        blob = unb64(message["key"])
        session = self.sessions.get(peer)
        if message["kex"]:
            kex, auth = KeyExchangeImpl.parse(blob)
            encrypted = EncryptedKeyMaterialImpl.parse(auth, peer, 1)
            if session is not None and session.key_exchange.builds_same_session(kex):
                plain = await self.backend.decrypt_key_material(session, encrypted)
            else:
                session, plain = await self.backend.build_session_passive(peer, 1, kex, encrypted)
                await self.backend.delete_pre_key(session)
                self.sessions[peer] = session
        else:
            plain = await self.backend.decrypt_key_material(session, EncryptedKeyMaterialImpl.parse(blob, peer, 1))
        await self.backend.store_session(session)
        text = await self.backend.decrypt_plaintext(ContentImpl(unb64(message["payload"])), plain)
        return text.decode("utf-8")

    def decrypt(self, peer: str, message: dict) -> str:
        return run(self._decrypt(peer, message))


_loop = asyncio.new_event_loop()


def run(coroutine):
    return _loop.run_until_complete(coroutine)


class Tool:
    """omemo2_tool as a child process, stopped when the test ends (or within 10 s of a hang)."""

    def __init__(self, path: Optional[str] = None) -> None:
        path = path or os.environ.get("OMEMO2_TOOL")
        if not path:
            raise RuntimeError("set OMEMO2_TOOL to the omemo2_tool binary")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, op: str, **fields) -> dict:
        fields["op"] = op
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(json.dumps(fields) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"omemo2_tool ended (exit {self.proc.wait(5)})")
        return json.loads(line)

    def ok(self, op: str, **fields) -> dict:
        answer = self.call(op, **fields)
        if "error" in answer:
            raise AssertionError(f"{op}: {answer['error']}")
        return answer

    def close(self) -> None:
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
