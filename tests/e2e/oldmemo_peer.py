"""A legacy OMEMO device built from python3-oldmemo's backend, kept in memory, talking to
omemo1_tool (our core as JSON lines). Bundles and messages go through oldmemo's own XML
serialisers and parsers, so the bytes we read and write are the ones it puts on the wire."""

import os
import xml.etree.ElementTree as ET
from typing import Dict, Optional

import xeddsa
from omemo.message import Message
from omemo.session import Initiation
from oldmemo import etree
from oldmemo.oldmemo import (NAMESPACE, BundleImpl, ContentImpl, EncryptedKeyMaterialImpl, KeyExchangeImpl, Oldmemo,
                             SessionImpl)

from twomemo_peer import MemoryStorage, Tool, b64, run, unb64  # noqa: F401  (b64 is for the tests)

NS = f"{{{NAMESPACE}}}"


def tool() -> Tool:
    path = os.environ.get("OMEMO1_TOOL")
    if not path:
        raise RuntimeError("set OMEMO1_TOOL to the omemo1_tool binary")
    return Tool(path)


def wire_bundle(element: ET.Element) -> dict:
    """A bundle element as the tool's JSON: every text exactly as it stands in the XML."""
    spk = element.find(f"{NS}signedPreKeyPublic")
    return {
        "spkId": int(spk.get("signedPreKeyId")),
        "spk": spk.text.strip(),
        "spkSig": element.find(f"{NS}signedPreKeySignature").text.strip(),
        "ik": element.find(f"{NS}identityKey").text.strip(),
        "prekeys": [{"id": int(p.get("preKeyId")), "pub": p.text.strip()} for p in element.iter(f"{NS}preKeyPublic")],
    }


class OldDevice:
    """One oldmemo device. Messages are dicts with the tool's keys: key, kex, iv, payload (Base64)."""

    def __init__(self, jid: str = "py@example.org", device_id: int = 4242) -> None:
        self.jid = jid
        self.device_id = device_id
        self.backend = Oldmemo(MemoryStorage())
        self.sessions: Dict[str, SessionImpl] = {}
        self.peer_bundles: Dict[str, BundleImpl] = {}
        run(self.backend.generate_pre_keys(100))

    def bundle_element(self) -> ET.Element:
        return etree.serialize_bundle(run(self.backend.get_bundle(self.jid, self.device_id)))

    def bundle(self) -> dict:
        return wire_bundle(self.bundle_element())

    def identity_sign_bit(self) -> int:
        return run(self.backend.get_bundle(self.jid, self.device_id)).identity_key[31] >> 7

    def learn(self, peer: str, bundle_xml: str) -> BundleImpl:
        """Reads a peer's published bundle (validated against oldmemo's schema)."""
        bundle = etree.parse_bundle(ET.fromstring(bundle_xml), peer, 1)
        self.peer_bundles[peer] = bundle
        return bundle

    async def _encrypt(self, peer: str, text: str, start: bool) -> dict:
        content, plain = await self.backend.encrypt_plaintext(text.encode("utf-8"))
        if start:
            session, encrypted = await self.backend.build_session_active(peer, 1, self.peer_bundles[peer], plain)
            self.sessions[peer] = session
        else:
            session = self.sessions[peer]
            encrypted = await self.backend.encrypt_key_material(session, plain)
        await self.backend.store_session(session)
        # Until the other side answers, the key exchange goes with every message.
        kex = session.key_exchange if (not session.confirmed and session.initiation is Initiation.ACTIVE) else None
        element = etree.serialize_message(
            Message(NAMESPACE, self.jid, self.device_id, content, frozenset({(encrypted, kex)})))
        header = element.find(f"{NS}header")
        key = header.find(f"{NS}key")
        assert key.get("rid") == "1" and header.get("sid") == str(self.device_id)
        return {
            "key": key.text,
            "kex": key.get("prekey") == "true",
            "iv": header.find(f"{NS}iv").text,
            "payload": element.find(f"{NS}payload").text,
        }

    def start_and_encrypt(self, peer: str, text: str) -> dict:
        return run(self._encrypt(peer, text, True))

    def encrypt(self, peer: str, text: str) -> dict:
        return run(self._encrypt(peer, text, False))

    async def _decrypt(self, peer: str, message: dict) -> str:
        blob = unb64(message["key"])
        session: Optional[SessionImpl] = self.sessions.get(peer)
        if message["kex"]:
            # The sign of the sender's Ed25519 identity comes from its bundle, as in oldmemo's own parser.
            sign = bool(self.peer_bundles[peer].identity_key[31] >> 7)
            kex, auth = KeyExchangeImpl.parse(blob, sign)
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
        content = ContentImpl(unb64(message["payload"]), unb64(message["iv"]))
        return (await self.backend.decrypt_plaintext(content, plain)).decode("utf-8")

    def decrypt(self, peer: str, message: dict) -> str:
        return run(self._decrypt(peer, message))


def clear_top_bit(sig: bytes) -> bytes:
    return sig[:63] + bytes([sig[63] & 0x7F])


def xeddsa_verify(pub: bytes, message: bytes, sig: bytes) -> bool:
    """python3-xeddsa's check of an XEdDSA signature by a Montgomery key: the sign of the
    Edwards point is the signature's top bit."""
    edwards = xeddsa.curve25519_pub_to_ed25519_pub(pub, bool(sig[63] >> 7))
    return xeddsa.ed25519_verify(clear_top_bit(sig), edwards, message)

