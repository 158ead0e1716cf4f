"""An OMEMO peer for live tests: XMPP devices that speak OMEMO 2 through python3-omemo and
python3-twomemo, the original OMEMO ("eu.siacs.conversations.axolotl") through python3-oldmemo,
or both, independently of the engine's own code, driven by JSON lines.

usage: omemo_peer.py HOST C2S_PORT CA_FILE

Every line on stdin is one command, answered by one line on stdout: {"ok":true,...} or
{"ok":false,"error":"..."}. Commands run one after the other. Between answers the peer writes
unsolicited lines {"event":...} for what arrives (messages, device-list notifications, the
empty messages the library sends by itself, failures in the background). Diagnostics go to
stderr. omemo_peer.h lists the commands, their answers and the events.

Each device is its own slixmpp connection (resource = the device's name) with its own
SessionManager over an in-memory storage, so several devices may share an account. A device has
one or both backends; with both, its one device id is on both device lists. Trust is
blind by default: every identity key counts as trusted until a "trust" command says otherwise.
"""

import asyncio
import base64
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
import line_peer  # noqa: E402
from line_peer import (CARBONS, CLIENT, FORWARD, PUBSUB, PUBSUB_EVENT, CommandError, PepDevice,  # noqa: E402
                       b64, bare, describe, emit)

import omemo  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from omemo.storage import Just, Nothing, Storage  # noqa: E402
from slixmpp.exceptions import IqError  # noqa: E402
from slixmpp.xmlstream import tostring  # noqa: E402
from oldmemo import etree as oldmemo_etree  # noqa: E402
from oldmemo.oldmemo import NAMESPACE as OLD_NAMESPACE, Oldmemo  # noqa: E402
from twomemo import etree as twomemo_etree  # noqa: E402
from twomemo.twomemo import NAMESPACE, Twomemo  # noqa: E402

DEVICES_NODE = "urn:xmpp:omemo:2:devices"
BUNDLES_NODE = "urn:xmpp:omemo:2:bundles"
# The original OMEMO: one device-list node, and one bundle node per device ("...bundles:<id>"),
# each with the single item "current".
OLD_DEVICES_NODE = OLD_NAMESPACE + ".devicelist"
OLD_BUNDLES_NODE = OLD_NAMESPACE + ".bundles:"
SCE = "urn:xmpp:sce:1"
UPLOAD = "urn:xmpp:http:upload:0"

# The trust level names a "trust" command may set; "blind" is what every new key gets.
TRUST_LEVELS = {
    "blind": omemo.TrustLevel.TRUSTED,
    "trusted": omemo.TrustLevel.TRUSTED,
    "untrusted": omemo.TrustLevel.DISTRUSTED,
    "undecided": omemo.TrustLevel.UNDECIDED,
}


# The backends a device may have, by the names commands use.
BACKENDS = {"twomemo": NAMESPACE, "oldmemo": OLD_NAMESPACE}
BACKEND_NAMES = {namespace: name for name, namespace in BACKENDS.items()}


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
        if bundle.namespace == OLD_NAMESPACE:
            await self.device.publish(OLD_BUNDLES_NODE + str(bundle.device_id), "current",
                                      oldmemo_etree.serialize_bundle(bundle), "1")
            return
        await self.device.publish(BUNDLES_NODE, str(bundle.device_id),
                                  twomemo_etree.serialize_bundle(bundle), "max")

    async def _download_bundle(self, namespace, bare_jid, device_id):
        try:
            payload = await self.device.bundle_payload(bare_jid, device_id, namespace)
        except Exception as e:
            raise omemo.BundleDownloadFailed(describe(e)) from e
        if payload is None:
            raise omemo.BundleNotFound(f"no bundle of {bare_jid} device {device_id}")
        # A bundle that breaks the schema raises as it is, so a send to it fails loudly.
        return parse_bundle(namespace, payload, bare_jid, device_id)

    async def _delete_bundle(self, namespace, device_id):
        node_name, item_id = ((OLD_BUNDLES_NODE + str(device_id), "current") if namespace == OLD_NAMESPACE
                              else (BUNDLES_NODE, str(device_id)))
        retract = ET.Element(f"{{{PUBSUB}}}pubsub")
        node = ET.SubElement(retract, f"{{{PUBSUB}}}retract", node=node_name, notify="true")
        ET.SubElement(node, f"{{{PUBSUB}}}item", id=item_id)
        await self.device.iq("set", None, retract)

    async def _upload_device_list(self, namespace, device_list):
        if namespace == OLD_NAMESPACE:
            await self.device.publish(OLD_DEVICES_NODE, "current",
                                      oldmemo_etree.serialize_device_list(device_list), "1")
            return
        await self.device.publish(DEVICES_NODE, "current",
                                  twomemo_etree.serialize_device_list(device_list), "1")

    async def _download_device_list(self, namespace, bare_jid):
        try:
            found = await self.device.device_list(bare_jid, namespace)
        except IqError as e:
            # Prosody refuses a node that does not exist on another account as "forbidden" (its
            # default access model applies): for the library, that account has no such devices,
            # so a device with both backends can still send to an account with one.
            if e.condition != "forbidden" or bare_jid == self.device.jid:
                raise omemo.DeviceListDownloadFailed(describe(e)) from e
            logging.getLogger("omemo_peer").warning("the %s list of %s is forbidden: read as empty",
                                                    BACKEND_NAMES[namespace], bare_jid)
            found = {}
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
        element = serialize_message(message)
        stanza = self.device.encrypted_stanza(bare_jid, [element], None)
        stanza.send()
        emit({"event": "sent", "device": self.device.name, "to": bare_jid, "empty": True,
              "element": tostring(element), "backend": BACKEND_NAMES[message.namespace]})


# A used prekey stays published and usable for a few seconds before it is deleted and the
# bundle published without it, as clients keep used prekeys while messages built on the old
# bundle can still arrive: the sender's own other device and a third party answering it fetch
# the bundle at the same moment and may both pick the same prekey, and a client that deleted
# it at once would lose the second one's messages by chance.
PREKEY_GRACE_SECONDS = 10


def kept_a_while(backend_class):
    class Kept(backend_class):
        republish = None  # set by the device: publishes the bundle again

        async def delete_pre_key(self, session) -> bool:
            async def delete_later():
                await asyncio.sleep(PREKEY_GRACE_SECONDS)
                if await backend_class.delete_pre_key(self, session) and self.republish is not None:
                    await self.republish(self)

            asyncio.ensure_future(delete_later())
            return False  # the bundle is unchanged for now

    Kept.__name__ = "Grace" + backend_class.__name__
    return Kept


GraceTwomemo = kept_a_while(Twomemo)
GraceOldmemo = kept_a_while(Oldmemo)


def parse_bundle(namespace: str, payload: ET.Element, bare_jid: str, device_id: int):
    """A published bundle read with its backend's parser, which checks it against the schema."""
    if namespace == OLD_NAMESPACE:
        return oldmemo_etree.parse_bundle(payload, bare_jid, device_id)
    return twomemo_etree.parse_bundle(payload, bare_jid, device_id)


def serialize_message(message) -> ET.Element:
    if message.namespace == OLD_NAMESPACE:
        return oldmemo_etree.serialize_message(message)
    return twomemo_etree.serialize_message(message)


class Device(PepDevice):
    """One OMEMO device: a logged-in connection and its SessionManager over its backends
    (namespaces in the order of preference)."""

    def __init__(self, name: str, jid: str, client, namespaces) -> None:
        super().__init__(name, jid, client)
        self.namespaces = list(namespaces)
        self.manager: Optional[Manager] = None
        self.storage: Optional[MemoryStorage] = None
        self.hidden_id: Optional[int] = None
        # Incoming stanzas and commands take turns on the ratchets, in arrival order.
        self.lock = asyncio.Lock()

    async def device_list(self, jid: str, namespace: str = NAMESPACE) -> Dict[int, Optional[str]]:
        """The device list of a JID for one backend, checked against the schema: item "current",
        or the only item when there is no such item."""
        items = await self.items(jid, OLD_DEVICES_NODE if namespace == OLD_NAMESPACE else DEVICES_NODE)
        payload = next((p for item_id, p in items if item_id == "current"), None)
        if payload is None and len(items) == 1:
            payload = items[0][1]
        if payload is None:
            return {}
        if namespace == OLD_NAMESPACE:
            return oldmemo_etree.parse_device_list(payload)
        return twomemo_etree.parse_device_list(payload)

    async def bundle_payload(self, jid: str, device_id: int, namespace: str) -> Optional[ET.Element]:
        """The published bundle element of one device for one backend, or None: OMEMO 2 keeps
        all on one node under the device id, the original OMEMO one node per device with the
        item "current" (or its only item)."""
        if namespace == OLD_NAMESPACE:
            items = await self.items(jid, OLD_BUNDLES_NODE + str(device_id))
            payload = next((p for item_id, p in items if item_id == "current"), None)
            return items[0][1] if payload is None and len(items) == 1 else payload
        items = await self.items(jid, BUNDLES_NODE, str(device_id))
        return next((p for item_id, p in items if item_id == str(device_id)), None)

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
            backends = [GraceOldmemo(storage) if namespace == OLD_NAMESPACE else GraceTwomemo(storage)
                        for namespace in self.namespaces]
            manager = await manager_class.create(backends, storage, self.jid, self.name, "blind")
        finally:
            self.hidden_id = None
        # Leave history-synchronisation mode at once: used prekeys go away and the empty
        # messages that complete key exchanges are sent right away, as a live client does.
        await manager.after_history_sync()
        self.manager, self.storage = manager, storage

        async def republish(backend):
            try:
                await manager._upload_bundle(await backend.get_bundle(self.jid, self.device_id()))
            except Exception as e:  # a closed device: nothing to publish to
                logging.debug("republishing after a prekey was deleted: %s", e)

        for backend in backends:
            backend.republish = republish

    def device_id(self) -> int:
        return self.storage.data["/own_device_id"]

    def encrypted_stanza(self, to: str, elements, fallback: Optional[str], kind: str = "chat"):
        """A message carrying the <encrypted> elements, each marked with its namespace as OMEMO
        (XEP-0380), and for the archive."""
        stanza = self.client.make_message(mto=to, mtype=kind)
        stanza["id"] = self.client.new_id()
        for element in elements:
            stanza.xml.append(element)
        for element in elements:
            namespace = element.tag[1:].split("}", 1)[0]
            ET.SubElement(stanza.xml, "{urn:xmpp:eme:0}encryption", namespace=namespace, name="OMEMO")
        ET.SubElement(stanza.xml, "{urn:xmpp:hints}store")
        if fallback is not None:
            ET.SubElement(stanza.xml, f"{{{CLIENT}}}body").text = fallback
        return stanza


def choose_element(device: Device, found):
    """The <encrypted> element of a message this device reads: of the ones in a backend it has,
    the first with a key for it (a message may carry one element per backend), else the first
    of them; with none in its backends, the first found (reported as unreadable)."""
    usable = [e for e in found if e.tag[1:].split("}", 1)[0] in device.namespaces]
    own = str(device.device_id()) if device.storage is not None else None
    for element in usable:
        if any(key.get("rid") == own for key in element.iter() if key.tag.endswith("}key")):
            return element
    return usable[0] if usable else (found[0] if found else None)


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


class Peer(line_peer.DevicePeer):
    """The devices of one run and the commands on them."""

    kind = "omemo peer"

    async def report(self, device: Device, xml: ET.Element) -> None:
        for namespace, node in ((NAMESPACE, DEVICES_NODE), (OLD_NAMESPACE, OLD_DEVICES_NODE)):
            notification = xml.find(f"{{{PUBSUB_EVENT}}}event/{{{PUBSUB_EVENT}}}items[@node='{node}']")
            if notification is not None:
                await self.device_list_changed(device, xml, notification, namespace)
                return
        # A carbon (XEP-0280) is reported as the message it carries, marked "sent" or "received".
        carbon, inner = None, xml
        for kind in ("sent", "received"):
            forwarded = xml.find(f"{{{CARBONS}}}{kind}/{{{FORWARD}}}forwarded/{{{CLIENT}}}message")
            if forwarded is not None:
                carbon, inner = kind, forwarded
        found = [e for e in (inner.find(f"{{{NAMESPACE}}}encrypted"), inner.find(f"{{{OLD_NAMESPACE}}}encrypted"))
                 if e is not None]
        encrypted = choose_element(device, found)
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
            namespace = encrypted.tag[1:].split("}", 1)[0]
            event["element"] = tostring(encrypted)
            event["backend"] = BACKEND_NAMES[namespace]
            event["backends"] = [BACKEND_NAMES[e.tag[1:].split("}", 1)[0]] for e in found]
            if namespace not in device.namespaces:
                event["error"] = f"this device has no {BACKEND_NAMES[namespace]} backend"
            else:
                await self.decrypt(device, inner, encrypted, event)
        emit(event)

    async def decrypt(self, device: Device, inner: ET.Element, encrypted: ET.Element, event: dict) -> None:
        """Fills the event with the decrypted body and facts, or with the error that stopped it."""
        sender = bare(event["from"]) or device.jid
        # The recipient the envelope must name: this account, or, for a copy of a message this
        # account sent from elsewhere, the one it was sent to.
        recipient = bare(event["to"]) if event["carbon"] == "sent" else device.jid
        legacy = encrypted.tag == f"{{{OLD_NAMESPACE}}}encrypted"
        try:
            if legacy:
                # oldmemo names every key's recipient as this account: its keys carry device ids only
                message = await oldmemo_etree.parse_message(encrypted, sender, device.jid, device.manager)
            else:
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
        if legacy:
            # The original OMEMO encrypts the body's text alone.
            event["body"] = plaintext.decode("utf-8", "replace")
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

    async def device_list_changed(self, device: Device, xml: ET.Element, notification: ET.Element,
                                  namespace: str) -> None:
        """A PEP notification of a device list: the library learns it (and republishes the own
        list should this device be missing from it), and the test hears of it. A list of a
        backend the device lacks is only reported."""
        owner = bare(xml.get("from", "")) or device.jid
        legacy = namespace == OLD_NAMESPACE
        payload = notification.find(f"{{{PUBSUB_EVENT}}}item/{{{namespace}}}{'list' if legacy else 'devices'}")
        event = {"event": "devices", "device": device.name, "jid": owner, "backend": BACKEND_NAMES[namespace]}
        try:
            parse = oldmemo_etree.parse_device_list if legacy else twomemo_etree.parse_device_list
            ids = parse(payload) if payload is not None else {}
            event["ids"] = sorted(ids)
            if namespace in device.namespaces:
                await device.manager.update_device_list(namespace, owner, ids)
        except Exception as e:
            event["error"] = describe(e)
        emit(event)

    # ---- commands --------------------------------------------------------------------------

    async def cmd_device(self, command: dict) -> dict:
        name, jid = command["name"], bare(command["jid"])
        if name in self.devices:
            raise CommandError(f"device {name!r} exists")
        names = command.get("backends", ["twomemo"])
        if not names or any(n not in BACKENDS for n in names) or len(set(names)) != len(names):
            raise CommandError(f"backends must be some of {sorted(BACKENDS)}, each once: {names!r}")
        server = types.SimpleNamespace(**vars(self.server), jid=lambda _user: f"{jid}/{name}")
        client = await xmpp_peers.connect(server, jid, command["password"], plugins=("xep_0115",))
        device = Device(name, jid, client, [BACKENDS[n] for n in names])
        self.watch(device)
        try:
            # +notify in the entity capabilities makes the server push device lists to it.
            for namespace in device.namespaces:
                node = OLD_DEVICES_NODE if namespace == OLD_NAMESPACE else DEVICES_NODE
                client["xep_0030"].add_feature(f"{node}+notify")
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
                "ik": b64(await self.own_identity_key(device)), "backends": names}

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
        namespaces = self.send_namespaces(device, command.get("backend"))
        async with device.lock:
            # Fresh lists of both accounts, so a device that appeared a moment ago gets a key.
            for namespace in namespaces:
                await device.manager.refresh_device_list(namespace, bare(to))
                await device.manager.refresh_device_list(namespace, device.jid)
            plaintext = command.get("plaintext")
            plaintexts = {}
            for namespace in namespaces:
                if plaintext is not None:
                    plaintexts[namespace] = plaintext
                elif namespace == OLD_NAMESPACE:
                    plaintexts[namespace] = command.get("body", "")  # the original OMEMO seals the body alone
                else:
                    plaintexts[namespace] = envelope(command.get("body", ""), bare(to), device.jid,
                                                     command.get("extra", ""), command.get("envelope"))
            messages, errors = await device.manager.encrypt(
                frozenset({bare(to)}), {n: t.encode("utf-8") for n, t in plaintexts.items()}, namespaces)
        if not messages:
            raise CommandError("the library made no message")
        # One message per backend the library used (each recipient device gets the first of the
        # chosen backends it has), all in one stanza, in the order of preference.
        ordered = sorted(messages, key=lambda m: namespaces.index(m.namespace))
        elements = [serialize_message(m) for m in ordered]
        stanza = device.encrypted_stanza(to, elements, command.get("fallback"), kind)
        stanza.send()

        def keys_of(message):
            return sorted(({"jid": key.bare_jid, "rid": key.device_id, "kex": kex is not None}
                           for key, kex in message.keys), key=lambda k: (k["jid"], k["rid"]))
        return {"id": stanza["id"], "sid": ordered[0].device_id, "element": tostring(elements[0]),
                "stanza": tostring(stanza.xml), "keys": keys_of(ordered[0]),
                "backend": BACKEND_NAMES[ordered[0].namespace],
                "elements": [{"backend": BACKEND_NAMES[m.namespace], "element": tostring(e), "keys": keys_of(m)}
                             for m, e in zip(ordered, elements)],
                "skipped": [{"jid": e.bare_jid, "rid": e.device_id, "error": describe(e.exception)}
                            for e in errors]}

    def send_namespaces(self, device: Device, backend: Optional[str]):
        """The backends a send may use, in the order of preference: the device's own (absent, or
        "both"), or the one named."""
        if backend is None or backend == "both":
            return list(device.namespaces)
        if BACKENDS.get(backend) not in device.namespaces:
            raise CommandError(f"device {device.name!r} has no backend {backend!r}")
        return [BACKENDS[backend]]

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
                for namespace in device.namespaces:
                    await device.manager.refresh_device_list(namespace, jid)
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
        answer = None
        for namespace in self.send_namespaces(device, command.get("backend")):
            ids = await device.device_list(device.jid, namespace)
            ids.pop(dropped, None)
            await device.manager._upload_device_list(namespace, ids)
            answer = answer or {"ids": sorted(ids)}
        return answer

    async def cmd_devices(self, command: dict) -> dict:
        device = self.device(command)
        namespace = self.backend_namespace(command)
        items = await device.items(command["jid"], OLD_DEVICES_NODE if namespace == OLD_NAMESPACE else DEVICES_NODE)
        ids = await device.device_list(command["jid"], namespace)
        return {"ids": sorted(ids), "labels": {str(i): label for i, label in ids.items() if label},
                "items": [{"id": item_id, "xml": tostring(p) if p is not None else ""}
                          for item_id, p in items]}

    async def cmd_bundle(self, command: dict) -> dict:
        device = self.device(command)
        jid, wanted = bare(command["jid"]), int(command["id"])
        namespace = self.backend_namespace(command)
        payload = await device.bundle_payload(jid, wanted, namespace)
        if payload is None:
            raise CommandError(f"no bundle published for {jid} device {wanted}")
        try:
            bundle = parse_bundle(namespace, payload, jid, wanted)
        except Exception as e:
            raise CommandError(f"bundle does not parse: {describe(e)}") from e
        return {"ik": b64(bundle.identity_key), "spkId": bundle.signed_pre_key_id,
                "prekeys": len(bundle.pre_key_ids), "xml": tostring(payload)}

    @staticmethod
    def backend_namespace(command: dict) -> str:
        """The namespace of a command's "backend" (a PEP read of one backend's nodes), OMEMO 2
        when absent."""
        name = command.get("backend", "twomemo")
        if name not in BACKENDS:
            raise CommandError(f"unknown backend {name!r}")
        return BACKENDS[name]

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

async def main() -> None:
    host, port, ca = sys.argv[1:4]
    await line_peer.run(Peer(host, int(port), ca))


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    asyncio.run(main())
