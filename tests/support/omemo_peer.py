"""An OMEMO 2 peer for live tests: XMPP devices that speak OMEMO 2 through python3-omemo and
python3-twomemo, independently of the engine's own code, driven by JSON lines.

usage: omemo_peer.py HOST C2S_PORT CA_FILE

Every line on stdin is one command, answered by one line on stdout: {"ok":true,...} or
{"ok":false,"error":"..."}. Commands run one after the other. Between answers the peer writes
unsolicited lines {"event":...} for what arrives (messages, device-list notifications, the
empty messages the library sends by itself, failures in the background). Diagnostics go to
stderr. omemo_peer.h lists the commands, their answers and the events.

Each device is its own slixmpp connection (resource = the device's name) with its own
SessionManager over an in-memory storage, so several devices may share an account. Trust is
blind by default: every identity key counts as trusted until a "trust" command says otherwise.
"""

import asyncio
import base64
import json
import logging
import secrets
import ssl
import sys
import types
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from datetime import datetime, timezone
from pathlib import Path
from typing import Dict, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import xmpp_peers  # noqa: E402  (also quietens slixmpp's logging before it is imported)

import omemo  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from omemo.storage import Just, Nothing, Storage  # noqa: E402
from slixmpp.exceptions import IqError, IqTimeout  # noqa: E402
from slixmpp.xmlstream import tostring  # noqa: E402
from slixmpp.xmlstream.handler import Callback  # noqa: E402
from slixmpp.xmlstream.matcher import MatchXPath  # noqa: E402
from twomemo import etree as twomemo_etree  # noqa: E402
from twomemo.twomemo import NAMESPACE, Twomemo  # noqa: E402

DEVICES_NODE = "urn:xmpp:omemo:2:devices"
BUNDLES_NODE = "urn:xmpp:omemo:2:bundles"
PUBSUB = "http://jabber.org/protocol/pubsub"
PUBSUB_EVENT = "http://jabber.org/protocol/pubsub#event"
SCE = "urn:xmpp:sce:1"
CLIENT = "jabber:client"
CARBONS = "urn:xmpp:carbons:2"
FORWARD = "urn:xmpp:forward:0"
UPLOAD = "urn:xmpp:http:upload:0"

# The trust level names a "trust" command may set; "blind" is what every new key gets.
TRUST_LEVELS = {
    "blind": omemo.TrustLevel.TRUSTED,
    "trusted": omemo.TrustLevel.TRUSTED,
    "untrusted": omemo.TrustLevel.DISTRUSTED,
    "undecided": omemo.TrustLevel.UNDECIDED,
}


class CommandError(Exception):
    """A command that cannot be carried out; its text is the answer's error."""


def emit(line: dict) -> None:
    """Writes one answer or event line. Only the event loop's thread writes, so lines never mix."""
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def bare(jid: str) -> str:
    return jid.split("/", 1)[0].lower()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def describe(error: BaseException) -> str:
    """An exception as "Type: text", with the server's condition for a refused iq."""
    if isinstance(error, IqError):
        return f"IqError: {error.condition}: {error.text}".rstrip(": ")
    if isinstance(error, IqTimeout):
        return "IqTimeout: no answer from the server"
    return f"{type(error).__name__}: {error}"


class MemoryStorage(Storage):
    """The library's storage, kept in a dict: a device lives as long as this process."""

    def __init__(self) -> None:
        super().__init__(disable_cache=True)
        self.data: Dict[str, object] = {}

    async def _load(self, key):
        return Just(self.data[key]) if key in self.data else Nothing()

    async def _store(self, key, value):
        self.data[key] = value

    async def _delete(self, key):
        self.data.pop(key, None)


class Manager(omemo.SessionManager):
    """SessionManager over PEP and the device's stream. Each device makes a subclass that sets
    `device` (the library calls these methods from create(), before an instance could be told)."""

    device: "Device"

    async def _upload_bundle(self, bundle):
        await self.device.publish(BUNDLES_NODE, str(bundle.device_id),
                                  twomemo_etree.serialize_bundle(bundle), "max")

    async def _download_bundle(self, namespace, bare_jid, device_id):
        try:
            items = await self.device.items(bare_jid, BUNDLES_NODE, str(device_id))
        except Exception as e:
            raise omemo.BundleDownloadFailed(describe(e)) from e
        payload = next((p for item_id, p in items if item_id == str(device_id)), None)
        if payload is None:
            raise omemo.BundleNotFound(f"no bundle of {bare_jid} device {device_id}")
        # A bundle that breaks the schema raises as it is, so a send to it fails loudly.
        return twomemo_etree.parse_bundle(payload, bare_jid, device_id)

    async def _delete_bundle(self, namespace, device_id):
        retract = ET.Element(f"{{{PUBSUB}}}pubsub")
        node = ET.SubElement(retract, f"{{{PUBSUB}}}retract", node=BUNDLES_NODE, notify="true")
        ET.SubElement(node, f"{{{PUBSUB}}}item", id=str(device_id))
        await self.device.iq("set", None, retract)

    async def _upload_device_list(self, namespace, device_list):
        await self.device.publish(DEVICES_NODE, "current",
                                  twomemo_etree.serialize_device_list(device_list), "1")

    async def _download_device_list(self, namespace, bare_jid):
        try:
            found = await self.device.device_list(bare_jid)
        except Exception as e:
            raise omemo.DeviceListDownloadFailed(describe(e)) from e
        # While a device takes a new identity under its old id, its own id must look free.
        if bare_jid == self.device.jid and self.device.hidden_id is not None:
            found.pop(self.device.hidden_id, None)
        return found

    async def _evaluate_custom_trust_level(self, device):
        try:
            return TRUST_LEVELS[device.trust_level_name]
        except KeyError as e:
            raise omemo.UnknownTrustLevel(device.trust_level_name) from e

    async def _make_trust_decision(self, undecided, identifier):
        # Only reached for keys set to "undecided" by a command: the decision is blind trust.
        for device in undecided:
            await self.set_trust(device.bare_jid, device.identity_key, "blind")

    async def _send_message(self, message, bare_jid):
        # The library's own empty messages: key-exchange completion and ratchet heartbeats.
        element = twomemo_etree.serialize_message(message)
        stanza = self.device.encrypted_stanza(bare_jid, element, None)
        stanza.send()
        emit({"event": "sent", "device": self.device.name, "to": bare_jid, "empty": True,
              "element": tostring(element)})


class Device:
    """One OMEMO 2 device: a logged-in connection and its SessionManager."""

    def __init__(self, name: str, jid: str, client) -> None:
        self.name = name
        self.jid = jid
        self.client = client
        self.manager: Optional[Manager] = None
        self.storage: Optional[MemoryStorage] = None
        self.hidden_id: Optional[int] = None
        # Incoming stanzas and commands take turns on the ratchets, in arrival order.
        self.lock = asyncio.Lock()

    # ---- PEP -------------------------------------------------------------------------------

    async def iq(self, kind: str, to: Optional[str], child: ET.Element, timeout: float = 15):
        """Sends an iq (no `to`: the own account) with `child` and returns the answer's XML;
        a refusal raises IqError, silence IqTimeout."""
        iq = self.client.make_iq_get(ito=to) if kind == "get" else self.client.make_iq_set(ito=to)
        iq.xml.append(child)
        answer = await iq.send(timeout=timeout)
        return answer.xml

    async def items(self, jid: str, node: str, item_id: Optional[str] = None):
        """[(item id, payload element or None)] of a PEP node; the own node is asked without `to`.
        A missing node or item reads as no items."""
        request = ET.Element(f"{{{PUBSUB}}}pubsub")
        items = ET.SubElement(request, f"{{{PUBSUB}}}items", node=node)
        if item_id is not None:
            ET.SubElement(items, f"{{{PUBSUB}}}item", id=item_id)
        try:
            answer = await self.iq("get", None if bare(jid) == self.jid else bare(jid), request)
        except IqError as e:
            if e.condition == "item-not-found":
                return []
            raise
        return [(item.get("id"), item[0] if len(item) else None)
                for item in answer.iter(f"{{{PUBSUB}}}item")]

    async def device_list(self, jid: str) -> Dict[int, Optional[str]]:
        """The device list of a JID, checked against the schema: item "current", or the only
        item when there is no such item."""
        items = await self.items(jid, DEVICES_NODE)
        payload = next((p for item_id, p in items if item_id == "current"), None)
        if payload is None and len(items) == 1:
            payload = items[0][1]
        if payload is None:
            return {}
        return twomemo_etree.parse_device_list(payload)

    async def publish(self, node: str, item_id: str, payload: ET.Element, max_items: str) -> None:
        """Publishes one item with the publish-options every OMEMO node needs: persistent, open to
        everyone (the server's default is presence subscribers only), `max_items` items kept."""
        request = ET.Element(f"{{{PUBSUB}}}pubsub")
        publish = ET.SubElement(request, f"{{{PUBSUB}}}publish", node=node)
        ET.SubElement(publish, f"{{{PUBSUB}}}item", id=item_id).append(payload)
        form = ET.SubElement(ET.SubElement(request, f"{{{PUBSUB}}}publish-options"),
                             "{jabber:x:data}x", type="submit")
        for var, value in (("FORM_TYPE", "http://jabber.org/protocol/pubsub#publish-options"),
                           ("pubsub#persist_items", "true"),
                           ("pubsub#access_model", "open"),
                           ("pubsub#max_items", max_items)):
            field = ET.SubElement(form, "{jabber:x:data}field", var=var)
            if var == "FORM_TYPE":
                field.set("type", "hidden")
            ET.SubElement(field, "{jabber:x:data}value").text = value
        await self.iq("set", None, request)

    # ---- OMEMO -----------------------------------------------------------------------------

    async def start_manager(self, keep_id: Optional[int] = None) -> None:
        """Makes a SessionManager with a fresh identity, which publishes its bundle and adds the
        device to the account's list. With keep_id, the new identity takes that device id."""
        attributes = {"device": self}
        if keep_id is not None:
            # create() draws the id uniformly from [MIN, MAX): a range of one gives keep_id, and
            # hidden_id keeps the id from looking taken by the old identity.
            attributes.update(DEVICE_ID_MIN=keep_id, DEVICE_ID_MAX=keep_id + 1)
            self.hidden_id = keep_id
        manager_class = type(f"Manager_{self.name}", (Manager,), attributes)
        storage = MemoryStorage()
        try:
            manager = await manager_class.create([Twomemo(storage)], storage, self.jid, self.name,
                                                 "blind")
        finally:
            self.hidden_id = None
        # Leave history-synchronisation mode at once: used prekeys go away and the empty
        # messages that complete key exchanges are sent right away, as a live client does.
        await manager.after_history_sync()
        self.manager, self.storage = manager, storage

    def device_id(self) -> int:
        return self.storage.data["/own_device_id"]

    def encrypted_stanza(self, to: str, element: ET.Element, fallback: Optional[str],
                         kind: str = "chat"):
        """A message carrying `element`, marked as OMEMO 2 (XEP-0380) and for the archive."""
        stanza = self.client.make_message(mto=to, mtype=kind)
        stanza["id"] = self.client.new_id()
        stanza.xml.append(element)
        ET.SubElement(stanza.xml, "{urn:xmpp:eme:0}encryption", namespace=NAMESPACE, name="OMEMO")
        ET.SubElement(stanza.xml, "{urn:xmpp:hints}store")
        if fallback is not None:
            ET.SubElement(stanza.xml, f"{{{CLIENT}}}body").text = fallback
        return stanza


def envelope(body: str, to: str, sender: str, extra: str = "", overrides: Optional[dict] = None) -> str:
    """The stanza content encryption envelope (XEP-0420) of a message: the body (and any extra
    content elements, raw XML), random padding, the time and both bare JIDs. `overrides` may
    replace "to", "from" and "time" (a forged or stale envelope) or give "rpad"."""
    overrides = overrides or {}
    root = ET.Element(f"{{{SCE}}}envelope")
    content = ET.SubElement(root, f"{{{SCE}}}content")
    ET.SubElement(content, f"{{{CLIENT}}}body").text = body
    if extra:
        for child in ET.fromstring(f"<x xmlns='{CLIENT}'>{extra}</x>"):
            content.append(child)
    ET.SubElement(root, f"{{{SCE}}}rpad").text = overrides.get(
        "rpad", b64(secrets.token_bytes(24 + secrets.randbelow(120))).rstrip("="))
    stamp = overrides.get("time", datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
    ET.SubElement(root, f"{{{SCE}}}time", stamp=stamp)
    ET.SubElement(root, f"{{{SCE}}}to", jid=overrides.get("to", to))
    ET.SubElement(root, f"{{{SCE}}}from", jid=overrides.get("from", sender))
    return tostring(root)


class Peer:
    """The devices of one run and the commands on them."""

    def __init__(self, host: str, port: int, ca: str) -> None:
        self.server = types.SimpleNamespace(host=host, c2s_port=port, ca=ca)
        self.devices: Dict[str, Device] = {}

    def device(self, command: dict) -> Device:
        name = command.get("device")
        if name not in self.devices:
            raise CommandError(f"no device {name!r}")
        return self.devices[name]

    # ---- incoming stanzas ------------------------------------------------------------------

    def watch(self, device: Device) -> None:
        def arrived(stanza):
            asyncio.ensure_future(self.arrived(device, stanza.xml))
        device.client.register_handler(Callback(f"omemo peer {device.name}",
                                                MatchXPath(f"{{{CLIENT}}}message"), arrived))

    async def arrived(self, device: Device, xml: ET.Element) -> None:
        """Reports one incoming message stanza; nothing that arrives may end the peer."""
        try:
            async with device.lock:
                await self.report(device, xml)
        except Exception as e:  # a fault in the peer itself, reported instead of lost
            emit({"event": "error", "device": device.name, "error": describe(e), "raw": tostring(xml)})

    async def report(self, device: Device, xml: ET.Element) -> None:
        notification = xml.find(f"{{{PUBSUB_EVENT}}}event/{{{PUBSUB_EVENT}}}items[@node='{DEVICES_NODE}']")
        if notification is not None:
            await self.device_list_changed(device, xml, notification)
            return
        # A carbon (XEP-0280) is reported as the message it carries, marked "sent" or "received".
        carbon, inner = None, xml
        for kind in ("sent", "received"):
            forwarded = xml.find(f"{{{CARBONS}}}{kind}/{{{FORWARD}}}forwarded/{{{CLIENT}}}message")
            if forwarded is not None:
                carbon, inner = kind, forwarded
        encrypted = inner.find(f"{{{NAMESPACE}}}encrypted")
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
        if encrypted is None:
            event["body"] = body.text or ""
        else:
            event["element"] = tostring(encrypted)
            await self.decrypt(device, inner, encrypted, event)
        emit(event)

    async def decrypt(self, device: Device, inner: ET.Element, encrypted: ET.Element, event: dict) -> None:
        """Fills the event with the decrypted body and facts, or with the error that stopped it."""
        sender = bare(event["from"]) or device.jid
        # The recipient the envelope must name: this account, or, for a copy of a message this
        # account sent from elsewhere, the one it was sent to.
        recipient = bare(event["to"]) if event["carbon"] == "sent" else device.jid
        try:
            message = twomemo_etree.parse_message(encrypted, sender)
            event["sid"] = message.device_id
            event["kex"] = any(kex is not None for key, kex in message.keys
                               if key.bare_jid == device.jid and key.device_id == device.device_id())
            plaintext, sending, _ = await device.manager.decrypt(message)
            event["trust"] = sending.trust_level_name
        except Exception as e:
            event["error"] = describe(e)
            return
        event["empty"] = plaintext is None
        if plaintext is None:
            return
        try:
            root = ET.fromstring(plaintext)
        except ET.ParseError as e:
            event["error"] = f"the envelope is malformed: {e}"
            return
        event["envelope"] = plaintext.decode("utf-8", "replace")
        if root.tag != f"{{{SCE}}}envelope":
            event["error"] = f"not an envelope: {root.tag}"
            return
        text = root.find(f"{{{SCE}}}content/{{{CLIENT}}}body")
        event["body"] = "" if text is None else (text.text or "")
        named_from = root.find(f"{{{SCE}}}from")
        named_to = root.find(f"{{{SCE}}}to")
        time = root.find(f"{{{SCE}}}time")
        event["time"] = "" if time is None else time.get("stamp", "")
        if named_from is None or bare(named_from.get("jid", "")) != sender:
            event["error"] = "the envelope names a different sender"
        elif named_to is None or bare(named_to.get("jid", "")) != recipient:
            event["error"] = "the envelope names a different recipient"

    async def device_list_changed(self, device: Device, xml: ET.Element, notification: ET.Element) -> None:
        """A PEP notification of a device list: the library learns it (and republishes the own
        list should this device be missing from it), and the test hears of it."""
        owner = bare(xml.get("from", "")) or device.jid
        payload = notification.find(f"{{{PUBSUB_EVENT}}}item/{{{NAMESPACE}}}devices")
        event = {"event": "devices", "device": device.name, "jid": owner}
        try:
            ids = twomemo_etree.parse_device_list(payload) if payload is not None else {}
            event["ids"] = sorted(ids)
            await device.manager.update_device_list(NAMESPACE, owner, ids)
        except Exception as e:
            event["error"] = describe(e)
        emit(event)

    # ---- commands --------------------------------------------------------------------------

    async def cmd_device(self, command: dict) -> dict:
        name, jid = command["name"], bare(command["jid"])
        if name in self.devices:
            raise CommandError(f"device {name!r} exists")
        server = types.SimpleNamespace(**vars(self.server), jid=lambda _user: f"{jid}/{name}")
        client = await xmpp_peers.connect(server, jid, command["password"], plugins=("xep_0115",))
        device = Device(name, jid, client)
        self.watch(device)
        try:
            # +notify in the entity capabilities makes the server push device lists to it.
            client["xep_0030"].add_feature(f"{DEVICES_NODE}+notify")
            await client["xep_0115"].update_caps(broadcast=False)
            await device.iq("set", None, ET.Element(f"{{{CARBONS}}}enable"))
            client.send_presence()
            async with device.lock:
                await device.start_manager()
        except BaseException:
            await xmpp_peers.close(client)
            raise
        self.devices[name] = device
        return {"id": device.device_id(), "jid": jid, "full": str(client.boundjid),
                "ik": b64(await self.own_identity_key(device))}

    async def own_identity_key(self, device: Device) -> bytes:
        own, _ = await device.manager.get_own_device_information()
        return own.identity_key

    async def cmd_send(self, command: dict) -> dict:
        device = self.device(command)
        to = command["to"]
        kind = command.get("type", "chat")
        if not command.get("encrypted", True):
            stanza = device.client.make_message(mto=to, mbody=command.get("body", ""), mtype=kind)
            stanza["id"] = device.client.new_id()
            stanza.send()
            return {"id": stanza["id"], "stanza": tostring(stanza.xml)}
        async with device.lock:
            # Fresh lists of both accounts, so a device that appeared a moment ago gets a key.
            await device.manager.refresh_device_list(NAMESPACE, bare(to))
            await device.manager.refresh_device_list(NAMESPACE, device.jid)
            plaintext = command.get("plaintext") or envelope(
                command.get("body", ""), bare(to), device.jid, command.get("extra", ""),
                command.get("envelope"))
            messages, errors = await device.manager.encrypt(frozenset({bare(to)}),
                                                            {NAMESPACE: plaintext.encode("utf-8")})
        message = next(iter(messages))
        element = twomemo_etree.serialize_message(message)
        stanza = device.encrypted_stanza(to, element, command.get("fallback"), kind)
        stanza.send()
        keys = sorted(({"jid": key.bare_jid, "rid": key.device_id, "kex": kex is not None}
                       for key, kex in message.keys), key=lambda k: (k["jid"], k["rid"]))
        return {"id": stanza["id"], "sid": message.device_id, "element": tostring(element),
                "stanza": tostring(stanza.xml), "keys": keys,
                "skipped": [{"jid": e.bare_jid, "rid": e.device_id, "error": describe(e.exception)}
                            for e in errors]}

    async def cmd_raw(self, command: dict) -> dict:
        self.device(command).client.send_raw(command["xml"])
        return {}

    async def cmd_trust(self, command: dict) -> dict:
        device = self.device(command)
        jid, wanted, level = bare(command["jid"]), int(command["id"]), command["level"]
        if level not in TRUST_LEVELS:
            raise CommandError(f"unknown trust level {level!r}")
        async with device.lock:
            known = await device.manager.get_device_information(jid)
            if not any(d.device_id == wanted for d in known):
                await device.manager.refresh_device_list(NAMESPACE, jid)
                known = await device.manager.get_device_information(jid)
            found = next((d for d in known if d.device_id == wanted), None)
            if found is None:
                raise CommandError(f"{jid} has no device {wanted}")
            await device.manager.set_trust(jid, found.identity_key, level)
        return {"ik": b64(found.identity_key)}

    async def cmd_reidentify(self, command: dict) -> dict:
        device = self.device(command)
        async with device.lock:
            await device.start_manager(keep_id=device.device_id())
        return {"id": device.device_id(), "ik": b64(await self.own_identity_key(device))}

    async def cmd_drop(self, command: dict) -> dict:
        device = self.device(command)
        dropped = int(command["id"])
        ids = await device.device_list(device.jid)
        ids.pop(dropped, None)
        await device.manager._upload_device_list(NAMESPACE, ids)
        return {"ids": sorted(ids)}

    async def cmd_devices(self, command: dict) -> dict:
        device = self.device(command)
        items = await device.items(command["jid"], DEVICES_NODE)
        ids = await device.device_list(command["jid"])
        return {"ids": sorted(ids), "labels": {str(i): label for i, label in ids.items() if label},
                "items": [{"id": item_id, "xml": tostring(p) if p is not None else ""}
                          for item_id, p in items]}

    async def cmd_bundle(self, command: dict) -> dict:
        device = self.device(command)
        jid, wanted = bare(command["jid"]), int(command["id"])
        items = await device.items(jid, BUNDLES_NODE, str(wanted))
        payload = next((p for item_id, p in items if item_id == str(wanted)), None)
        if payload is None:
            raise CommandError(f"no bundle published for {jid} device {wanted}")
        try:
            bundle = twomemo_etree.parse_bundle(payload, jid, wanted)
        except Exception as e:
            raise CommandError(f"bundle does not parse: {describe(e)}") from e
        return {"ik": b64(bundle.identity_key), "spkId": bundle.signed_pre_key_id,
                "prekeys": len(bundle.pre_key_ids), "xml": tostring(payload)}

    def tls_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.server.ca)

    async def cmd_fetchfile(self, command: dict) -> dict:
        """Downloads an aesgcm:// link (aesgcm+http:// for a plain-HTTP share) and opens it: the
        fragment is the IV (12 bytes) and the AES-256 key (32 bytes) as hex, the GCM tag ends the data."""
        url = urllib.parse.urlsplit(command["url"])
        schemes = {"aesgcm": "https", "aesgcm+http": "http"}
        if url.scheme not in schemes:
            raise CommandError(f"not an aesgcm link: {command['url']}")
        secret = bytes.fromhex(url.fragment)
        if len(secret) < 32 + 12:
            raise CommandError("the link's fragment is shorter than an IV and a key")
        iv, key = secret[:-32], secret[-32:]
        address = urllib.parse.urlunsplit((schemes[url.scheme], url.netloc, url.path, url.query, ""))
        loop = asyncio.get_running_loop()
        data = await loop.run_in_executor(None, self.download, address)
        return {"data": b64(AESGCM(key).decrypt(iv, data, None)), "size": len(data)}

    def download(self, address: str) -> bytes:
        with urllib.request.urlopen(address, timeout=15, context=self.tls_context()) as reply:
            return reply.read()

    async def cmd_upload(self, command: dict) -> dict:
        """Seals bytes with a fresh AES-256-GCM key, puts them on the account's file share
        (XEP-0363) and answers the aesgcm link a client would send."""
        device = self.device(command)
        data = base64.b64decode(command["data"])
        iv, key = secrets.token_bytes(12), secrets.token_bytes(32)
        sealed = AESGCM(key).encrypt(iv, data, None)
        request = ET.Element(f"{{{UPLOAD}}}request", filename=command.get("name", "file.bin"),
                             size=str(len(sealed)))
        request.set("content-type", command.get("contentType", "application/octet-stream"))
        service = command.get("service", "upload." + device.jid.split("@", 1)[1])
        slot = await device.iq("get", service, request)
        put = slot.find(f"{{{UPLOAD}}}slot/{{{UPLOAD}}}put")
        get = slot.find(f"{{{UPLOAD}}}slot/{{{UPLOAD}}}get")
        headers = {h.get("name"): h.text or "" for h in put.findall(f"{{{UPLOAD}}}header")}
        headers["Content-Type"] = command.get("contentType", "application/octet-stream")
        put_url, get_url = put.get("url"), get.get("url")
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self.put, put_url, sealed, headers)
        scheme, rest = get_url.split("://", 1)
        link = ("aesgcm" if scheme == "https" else "aesgcm+" + scheme) + "://" + rest
        return {"url": link + "#" + (iv + key).hex(), "get": get_url}

    def put(self, address: str, data: bytes, headers: dict) -> None:
        request = urllib.request.Request(address, data=data, method="PUT", headers=headers)
        with urllib.request.urlopen(request, timeout=15, context=self.tls_context()) as reply:
            reply.read()

    async def cmd_close(self, command: dict) -> dict:
        device = self.device(command)
        del self.devices[device.name]
        await xmpp_peers.close(device.client)
        return {}

    async def close_all(self) -> None:
        for name in list(self.devices):
            await xmpp_peers.close(self.devices.pop(name).client)

    # ---- the command loop ------------------------------------------------------------------

    async def run(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break  # the driver went away: end like "quit"
            if not line.strip():
                continue
            # A command's "seq", when given, comes back in its answer, so a driver that gave up
            # waiting can tell a late answer from the one it waits for now.
            command, tag = {}, {}
            try:
                command = json.loads(line)
                tag = {"seq": command["seq"]} if "seq" in command else {}
                if command.get("cmd") == "quit":
                    await self.close_all()
                    emit({"ok": True, **tag})
                    return
                handler = getattr(self, "cmd_" + str(command.get("cmd")), None)
                if handler is None:
                    raise CommandError(f"unknown command {command.get('cmd')!r}")
                answer = await handler(command)
                emit({"ok": True, **answer, **tag})
            except KeyError as e:
                emit({"ok": False, "error": f"missing field {e}", **tag})
            except Exception as e:
                emit({"ok": False, "error": str(e) if isinstance(e, CommandError) else describe(e), **tag})
        await self.close_all()


async def main() -> None:
    host, port, ca = sys.argv[1:4]
    await Peer(host, int(port), ca).run()


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(main())
