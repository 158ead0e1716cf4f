"""An OpenPGP for XMPP peer for live tests (XEP-0373 with the instant-messaging profile XEP-0374):
XMPP devices that publish their keys on PEP and send and read signed and encrypted `signcrypt`
elements, independently of the engine's own code. slixmpp carries the stanzas; every OpenPGP
operation is the `sqop` command line (generate-key, extract-cert, encrypt --sign-with, decrypt
--verify-with --verify-out, inline-sign).

usage: openpgp_peer.py HOST C2S_PORT CA_FILE

The line protocol is line_peer.py's; openpgp_peer.h lists the commands, their answers and the
events. Each device is its own slixmpp connection (resource = the device's name) with its own
keys, the newest first (it signs with that one and decrypts with any); a device may share the
keys of another device of its account. Keys live in a temporary folder for the run.
"""

import asyncio
import base64
import binascii
import hashlib
import logging
import secrets
import sys
import tempfile
import types
import xml.etree.ElementTree as ET
from datetime import datetime, timezone
from pathlib import Path
from typing import Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import xmpp_peers  # noqa: E402  (also quietens slixmpp's logging before it is imported)
import line_peer  # noqa: E402
from line_peer import (CARBONS, CLIENT, FORWARD, PUBSUB_EVENT, CommandError, PepDevice, b64, bare,  # noqa: E402
                       describe, emit)
from slixmpp.exceptions import IqError  # noqa: E402
from slixmpp.xmlstream import tostring  # noqa: E402

OPENPGP = "urn:xmpp:openpgp:0"
KEYS_NODE = "urn:xmpp:openpgp:0:public-keys"  # the list; each key on KEYS_NODE + ":" + fingerprint
SQOP = "sqop"
SQOP_TIMEOUT = 30


def now_stamp() -> str:
    """The current time in UTC as XEP-0082 writes it, without fractions."""
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def rpad() -> str:
    """Random padding: 24 to 143 random bytes, Base64 without padding characters."""
    return b64(secrets.token_bytes(24 + secrets.randbelow(120))).rstrip("=")


def packets(data: bytes):
    """(tag, body) of each OpenPGP packet of binary data (RFC 4880 section 4.2); stops at a
    partial-length packet, which a certificate never holds."""
    at = 0
    while at < len(data):
        first = data[at]
        if not first & 0x80:
            raise ValueError("not an OpenPGP packet")
        if first & 0x40:  # new format
            tag, size, at = first & 0x3F, data[at + 1], at + 2
            if 192 <= size < 224:
                size, at = ((size - 192) << 8) + data[at] + 192, at + 1
            elif size == 255:
                size, at = int.from_bytes(data[at:at + 4], "big"), at + 4
            elif size >= 224:
                return
        else:  # old format
            tag, kind = (first >> 2) & 0x0F, first & 3
            if kind == 3:
                return
            width = (1, 2, 4)[kind]
            size, at = int.from_bytes(data[at + 1:at + 1 + width], "big"), at + 1 + width
        yield tag, data[at:at + size]
        at += size


def cert_facts(cert: bytes):
    """(fingerprint, user ids) of one binary certificate: the version 4 fingerprint of its
    primary key (SHA-1 over 0x99, the body's length and the body) in upper-case hexadecimal."""
    fingerprint, user_ids, primaries = None, [], 0
    for tag, body in packets(cert):
        if tag == 6:  # public key
            primaries += 1
            if fingerprint is None:
                fingerprint = hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest().upper()
        elif tag == 13:  # user id
            user_ids.append(body.decode("utf-8", "replace"))
    if fingerprint is None or primaries != 1:
        raise ValueError(f"expected exactly one key, found {primaries}")
    return fingerprint, user_ids


async def sqop(folder: Path, args: List[str], data: bytes = b"") -> bytes:
    """Runs sqop with data on its stdin and answers its stdout; a failure raises with its text."""
    process = await asyncio.create_subprocess_exec(
        SQOP, *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, cwd=folder)
    try:
        out, err = await asyncio.wait_for(process.communicate(data), SQOP_TIMEOUT)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        raise CommandError(f"sqop {args[0]}: no answer within {SQOP_TIMEOUT} s")
    if process.returncode != 0:
        raise SqopError(process.returncode, f"sqop {args[0]}: exit {process.returncode}: "
                                            f"{err.decode('utf-8', 'replace').strip()}")
    return out


class SqopError(Exception):
    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code


class Key:
    """One key pair: its files in the run's folder, fingerprint, user id and publication date."""

    def __init__(self, folder: Path, secret: bytes, cert: bytes) -> None:
        self.fingerprint, self.user_ids = cert_facts(cert)
        self.secret_path = folder / f"{self.fingerprint}.key"
        self.cert_path = folder / f"{self.fingerprint}.cert"
        self.secret_path.write_bytes(secret)
        self.cert_path.write_bytes(cert)
        self.cert = cert
        self.date: Optional[str] = None  # when it was last published

    @staticmethod
    async def make(folder: Path, user_id: str) -> "Key":
        secret = await sqop(folder, ["generate-key", "--no-armor", user_id])
        cert = await sqop(folder, ["extract-cert", "--no-armor"], secret)
        return Key(folder, secret, cert)


class Device(PepDevice):
    """One device: a logged-in connection and its keys, the newest first."""

    def __init__(self, name: str, jid: str, client, keys: List[Key]) -> None:
        super().__init__(name, jid, client)
        self.keys = keys
        # Incoming stanzas are handled one at a time, in arrival order.
        self.lock = asyncio.Lock()

    async def publish_key(self, key: Key, data: Optional[str] = None, item_id: Optional[str] = None) -> str:
        """Puts the key (or the data text given) on its fingerprint's node under the date; answers
        the date."""
        date = item_id or now_stamp()
        payload = ET.Element(f"{{{OPENPGP}}}pubkey")
        ET.SubElement(payload, f"{{{OPENPGP}}}data").text = b64(key.cert) if data is None else data
        await self.publish(f"{KEYS_NODE}:{key.fingerprint}", date, payload, "1")
        key.date = date
        return date

    async def publish_list(self, entries) -> ET.Element:
        """Publishes the key list of [(fingerprint, date)] as item "current"."""
        payload = ET.Element(f"{{{OPENPGP}}}public-keys-list")
        for fingerprint, date in entries:
            ET.SubElement(payload, f"{{{OPENPGP}}}pubkey-metadata", {"v4-fingerprint": fingerprint, "date": date})
        await self.publish(KEYS_NODE, "current", payload, "1")
        return payload

    def own_entries(self):
        return [(k.fingerprint, k.date) for k in self.keys if k.date is not None]

    async def key_list(self, jid: str):
        """The [(fingerprint, date)] of a JID's key list (its item "current", else its first),
        empty when there is no list."""
        items = await self.items(jid, KEYS_NODE)
        payload = next((p for item_id, p in items if item_id == "current"), None)
        if payload is None and items:
            payload = items[0][1]
        if payload is None:
            return []
        return [(m.get("v4-fingerprint", ""), m.get("date", ""))
                for m in payload.iter(f"{{{OPENPGP}}}pubkey-metadata")]

    async def published_keys(self, jid: str):
        """Every listed key of a JID as {"fingerprint","date"} with "data" (Base64 of the
        certificate) and "userIds", or "error" when it is missing or does not check out (a
        different fingerprint, not exactly one key, no user id "xmpp:" + the JID)."""
        found = []
        for fingerprint, date in await self.key_list(jid):
            entry = {"fingerprint": fingerprint, "date": date}
            found.append(entry)
            try:
                items = await self.items(jid, f"{KEYS_NODE}:{fingerprint}")
            except IqError as e:
                entry["error"] = describe(e)
                continue
            data = next((p.findtext(f"{{{OPENPGP}}}data") for _, p in items if p is not None), None)
            if data is None:
                entry["error"] = "no key published on its node"
                continue
            entry["data"] = "".join(data.split())
            try:
                cert = base64.b64decode(entry["data"], validate=True)
                actual, user_ids = cert_facts(cert)
            except (binascii.Error, ValueError, IndexError) as e:
                entry["error"] = f"the key does not read: {e}"
                continue
            entry["userIds"] = user_ids
            if actual != fingerprint.upper():
                entry["error"] = f"the key's fingerprint is {actual}"
            elif f"xmpp:{bare(jid)}" not in user_ids:
                entry["error"] = f"the key lacks the user id xmpp:{bare(jid)}"
            else:
                entry["cert"] = cert
        return found


def write_certs(folder: Path, certs: List[bytes]) -> List[str]:
    """Puts each certificate into a file of the folder; answers their paths."""
    paths = []
    for number, cert in enumerate(certs):
        path = folder / f"{number}.cert"
        path.write_bytes(cert)
        paths.append(str(path))
    return paths


def good_certs(keys) -> List[bytes]:
    return [k["cert"] for k in keys if "cert" in k]


def public(keys) -> list:
    """The keys as the answer shows them (without the certificate bytes)."""
    return [{name: value for name, value in k.items() if name != "cert"} for k in keys]


def signcrypt(body: str, to: str, extra: str = "", overrides: Optional[dict] = None) -> str:
    """The signcrypt element (XEP-0373) of a message: its recipients, the time, random padding
    and the payload with the body (and any extra payload elements, raw XML). `overrides` may
    give "to" (a JID or a list), "time" or "rpad"."""
    overrides = overrides or {}
    root = ET.Element(f"{{{OPENPGP}}}signcrypt")
    named = overrides.get("to", to)
    for jid in [named] if isinstance(named, str) else named:
        ET.SubElement(root, f"{{{OPENPGP}}}to", jid=jid)
    ET.SubElement(root, f"{{{OPENPGP}}}time", stamp=overrides.get("time", now_stamp()))
    ET.SubElement(root, f"{{{OPENPGP}}}rpad").text = overrides.get("rpad", rpad())
    payload = ET.SubElement(root, f"{{{OPENPGP}}}payload")
    ET.SubElement(payload, f"{{{CLIENT}}}body").text = body
    if extra:
        for child in ET.fromstring(f"<x xmlns='{CLIENT}'>{extra}</x>"):
            payload.append(child)
    return tostring(root)


class Peer(line_peer.DevicePeer):
    """The devices of one run and the commands on them."""

    kind = "openpgp peer"

    def __init__(self, host: str, port: int, ca: str) -> None:
        super().__init__(host, port, ca)
        self.folder_holder = tempfile.TemporaryDirectory(prefix="openpgp-peer-")
        self.folder = Path(self.folder_holder.name)

    async def report(self, device: Device, xml: ET.Element) -> None:
        notification = xml.find(f"{{{PUBSUB_EVENT}}}event/{{{PUBSUB_EVENT}}}items[@node='{KEYS_NODE}']")
        if notification is not None:
            payload = notification.find(f"{{{PUBSUB_EVENT}}}item/{{{OPENPGP}}}public-keys-list")
            fingerprints = [] if payload is None else [
                m.get("v4-fingerprint", "") for m in payload.iter(f"{{{OPENPGP}}}pubkey-metadata")]
            emit({"event": "keys", "device": device.name, "jid": bare(xml.get("from", "")) or device.jid,
                  "fingerprints": fingerprints})
            return
        # A carbon (XEP-0280) is reported as the message it carries, marked "sent" or "received".
        carbon, inner = None, xml
        for kind in ("sent", "received"):
            forwarded = xml.find(f"{{{CARBONS}}}{kind}/{{{FORWARD}}}forwarded/{{{CLIENT}}}message")
            if forwarded is not None:
                carbon, inner = kind, forwarded
        encrypted = inner.find(f"{{{OPENPGP}}}openpgp")
        body = inner.find(f"{{{CLIENT}}}body")
        if encrypted is None and body is None:
            return  # chat states, receipts and the like
        event = {"event": "message", "device": device.name, "from": inner.get("from", xml.get("from", "")),
                 "to": inner.get("to", ""), "type": inner.get("type", "normal"), "id": inner.get("id", ""),
                 "carbon": carbon, "encrypted": encrypted is not None, "raw": tostring(xml)}
        if carbon is not None:
            event["carbonFrom"] = xml.get("from", "")
        delay = inner.find("{urn:xmpp:delay}delay")
        if delay is not None:
            event["delay"] = delay.get("stamp", "")
        if body is not None:
            event["fallback" if encrypted is not None else "body"] = body.text or ""
        if encrypted is not None:
            event["element"] = tostring(encrypted)
            await self.decrypt(device, encrypted, event)
        emit(event)

    async def decrypt(self, device: Device, encrypted: ET.Element, event: dict) -> None:
        """Fills the event with what the element holds and who signed it, or the error that
        stopped it. The signer's keys are read fresh from PEP: the own account's for a copy of
        a message this account sent, else the sender's."""
        sent = event["carbon"] == "sent"
        partner = bare(event["to"]) if sent else (bare(event["from"]) or device.jid)
        signer_jid = device.jid if sent else partner
        expected = partner if sent else device.jid
        try:
            data = base64.b64decode("".join((encrypted.text or "").split()), validate=True)
        except binascii.Error:
            event["error"] = "the element is not Base64"
            return
        # sqop decrypt also opens a message that is only signed: an encrypted one starts with
        # the session keys (a public-key or a password encrypted session key packet).
        try:
            first = next(packets(data), (None, b""))[0]
        except (ValueError, IndexError):
            first = None
        if first not in (1, 3):
            event["error"] = "the message is not encrypted"
        certs = good_certs(await device.published_keys(signer_jid))
        secret_paths = [str(k.secret_path) for k in device.keys]
        event["verified"], event["signer"] = False, None
        with tempfile.TemporaryDirectory(dir=self.folder) as work:
            args = ["decrypt", "--verify-out", str(Path(work) / "verified")]
            for path in write_certs(Path(work), certs):
                args += ["--verify-with", path]
            try:
                if not certs:
                    raise SqopError(3, f"{signer_jid} has no published key to check the signature with")
                plain = await sqop(self.folder, args + secret_paths, data)
                # one line per good signature: "<date> <signing key fingerprint> <primary key fingerprint>"
                lines = (Path(work) / "verified").read_text().splitlines()
                fields = lines[0].split() if lines else []
                event["verified"] = len(fields) >= 2
                event["signer"] = fields[2] if len(fields) >= 3 else (fields[1] if len(fields) == 2 else None)
            except SqopError as e:
                if e.code != 3:  # 3: it decrypts, but no signature checks out
                    event.setdefault("error", str(e))
                    return
                event.setdefault("error", str(e) if not certs
                                 else f"no good signature by a published key of {signer_jid}")
                plain = await sqop(self.folder, ["decrypt"] + secret_paths, data)
        self.read_signcrypt(plain, expected, event)

    @staticmethod
    def read_signcrypt(plain: bytes, expected: str, event: dict) -> None:
        event["signcrypt"] = plain.decode("utf-8", "replace")
        try:
            root = ET.fromstring(plain)
        except ET.ParseError as e:
            event.setdefault("error", f"the content is malformed: {e}")
            return
        if root.tag != f"{{{OPENPGP}}}signcrypt":
            event.setdefault("error", f"not a signcrypt element: {root.tag}")
            return
        event["recipients"] = [bare(t.get("jid", "")) for t in root.findall(f"{{{OPENPGP}}}to")]
        time = root.find(f"{{{OPENPGP}}}time")
        event["time"] = "" if time is None else time.get("stamp", "")
        payload = root.find(f"{{{OPENPGP}}}payload")
        event["payload"] = "" if payload is None else "".join(tostring(child) for child in payload)
        text = None if payload is None else payload.find(f"{{{CLIENT}}}body")
        event["body"] = "" if text is None else (text.text or "")
        if expected not in event["recipients"]:
            event.setdefault("error", "the signcrypt element names a different recipient")

    # ---- commands --------------------------------------------------------------------------

    async def cmd_device(self, command: dict) -> dict:
        name, jid = command["name"], bare(command["jid"])
        if name in self.devices:
            raise CommandError(f"device {name!r} exists")
        shared = command.get("keysOf")
        if shared is not None:
            if shared not in self.devices or self.devices[shared].jid != jid:
                raise CommandError(f"no device {shared!r} of {jid}")
            keys = self.devices[shared].keys
        else:
            keys = [await Key.make(self.folder, f"xmpp:{jid}")]
        server = types.SimpleNamespace(**vars(self.server), jid=lambda _user: f"{jid}/{name}")
        client = await xmpp_peers.connect(server, jid, command["password"], plugins=("xep_0115",))
        device = Device(name, jid, client, keys)
        self.watch(device)
        try:
            # +notify in the entity capabilities makes the server push key lists to it.
            client["xep_0030"].add_feature(f"{KEYS_NODE}+notify")
            await client["xep_0115"].update_caps(broadcast=False)
            await device.iq("set", None, ET.Element(f"{{{CARBONS}}}enable"))
            client.send_presence()
            if shared is None and command.get("publish", True):
                await device.publish_key(keys[0])
                await device.publish_list(device.own_entries())
        except BaseException:
            await xmpp_peers.close(client)
            raise
        self.devices[name] = device
        return {"jid": jid, "full": str(client.boundjid), "fingerprint": keys[0].fingerprint,
                "date": keys[0].date, "cert": b64(keys[0].cert)}

    async def cmd_newkey(self, command: dict) -> dict:
        device = self.device(command)
        key = await Key.make(self.folder, command.get("userId", f"xmpp:{device.jid}"))
        previous = device.keys[0].fingerprint
        device.keys.insert(0, key)
        if command.get("publish", True):
            await device.publish_key(key)
            # the new key first, the earlier ones after it (unless "keep" is false)
            entries = device.own_entries() if command.get("keep", True) else [(key.fingerprint, key.date)]
            await device.publish_list(entries)
        return {"fingerprint": key.fingerprint, "date": key.date, "previous": previous, "cert": b64(key.cert)}

    async def cmd_publishlist(self, command: dict) -> dict:
        device = self.device(command)
        entries = device.own_entries() if command.get("own", True) else []
        entries += [(e["fingerprint"], e.get("date", now_stamp())) for e in command.get("entries", [])]
        return {"xml": tostring(await device.publish_list(entries))}

    async def cmd_publishkey(self, command: dict) -> dict:
        """A key item as given: "fingerprint" (the node; the device's current key by default),
        "data" (the <data> text; the current key's Base64 by default), "id" (the date by default)."""
        device = self.device(command)
        key = device.keys[0]
        fingerprint = command.get("fingerprint", key.fingerprint)
        data = command.get("data", b64(key.cert))
        stand_in = types.SimpleNamespace(fingerprint=fingerprint, cert=b"", date=None)
        date = await device.publish_key(stand_in, data, command.get("id"))
        return {"node": f"{KEYS_NODE}:{fingerprint}", "date": date}

    async def cmd_keys(self, command: dict) -> dict:
        device = self.device(command)
        jid = bare(command["jid"])
        items = await device.items(jid, KEYS_NODE)
        keys = await device.published_keys(jid)
        return {"list": [{"fingerprint": f, "date": d} for f, d in await device.key_list(jid)],
                "keys": public(keys), "items": [{"id": i, "xml": tostring(p) if p is not None else ""}
                                                for i, p in items]}

    async def cmd_send(self, command: dict) -> dict:
        device = self.device(command)
        to = command["to"]
        kind = command.get("type", "chat")
        if not command.get("encrypted", True):
            stanza = device.client.make_message(mto=to, mbody=command.get("body", ""), mtype=kind)
            stanza["id"] = device.client.new_id()
            stanza.send()
            return {"id": stanza["id"], "stanza": tostring(stanza.xml)}
        plain = command.get("plaintext") or signcrypt(command.get("body", ""), bare(to), command.get("extra", ""),
                                                      command.get("signcrypt"))
        data, recipients, signer = await self.seal(device, bare(to), plain.encode("utf-8"), command)
        if command.get("tamper"):
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:]
        text = b64(data)
        stanza = device.client.make_message(mto=bare(to), mtype=kind)
        stanza["id"] = device.client.new_id()
        if command.get("fallback") is not None:
            ET.SubElement(stanza.xml, f"{{{CLIENT}}}body").text = command["fallback"]
        ET.SubElement(stanza.xml, "{urn:xmpp:hints}store")
        ET.SubElement(stanza.xml, "{urn:xmpp:eme:0}encryption", namespace=OPENPGP, name="OpenPGP")
        element = ET.SubElement(stanza.xml, f"{{{OPENPGP}}}openpgp")
        element.text = text
        stanza.send()
        return {"id": stanza["id"], "stanza": tostring(stanza.xml), "element": tostring(element),
                "signcrypt": plain, "data": text, "recipients": recipients, "signer": signer}

    async def seal(self, device: Device, to: str, plain: bytes, command: dict):
        """The OpenPGP message of a send: encrypted to the recipient's published keys (or the
        "keys" given, Base64) and, unless "own" is false, the device's current key; signed by
        that key (or "signWith", a fingerprint of another of its keys) unless "sign" is false;
        "encrypt" false gives a message that is only signed. Answers (bytes, the recipient
        fingerprints, the signer's fingerprint or None)."""
        signer = None
        if command.get("sign", True):
            wanted = command.get("signWith", device.keys[0].fingerprint)
            signer = next((k for k in device.keys if k.fingerprint == wanted), None)
            if signer is None:
                raise CommandError(f"device {device.name!r} has no key {wanted}")
        if not command.get("encrypt", True):
            if signer is None:
                raise CommandError("a message neither signed nor encrypted")
            data = await sqop(self.folder, ["inline-sign", "--no-armor", str(signer.secret_path)], plain)
            return data, [], signer.fingerprint
        if "keys" in command:
            certs = [base64.b64decode(k) for k in command["keys"]]
        else:
            certs = good_certs(await device.published_keys(to))
            if not certs:
                raise CommandError(f"{to} has no usable published key")
        if command.get("own", True):
            certs.append(device.keys[0].cert)
        args = ["encrypt", "--no-armor"] + (["--sign-with", str(signer.secret_path)] if signer else [])
        with tempfile.TemporaryDirectory(dir=self.folder) as work:
            data = await sqop(self.folder, args + write_certs(Path(work), certs), plain)
        recipients = []
        for cert in certs:
            try:
                recipients.append(cert_facts(cert)[0])
            except (ValueError, IndexError):
                recipients.append(None)
        return data, recipients, signer.fingerprint if signer else None

    async def cmd_raw(self, command: dict) -> dict:
        self.device(command).client.send_raw(command["xml"])
        return {}

    async def cmd_close(self, command: dict) -> dict:
        device = self.device(command)
        del self.devices[device.name]
        await xmpp_peers.close(device.client)
        return {}

    async def close_all(self) -> None:
        for name in list(self.devices):
            await xmpp_peers.close(self.devices.pop(name).client)


async def main() -> None:
    host, port, ca = sys.argv[1:4]
    peer = Peer(host, int(port), ca)
    try:
        await line_peer.run(peer)
    finally:
        peer.folder_holder.cleanup()


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(main())
