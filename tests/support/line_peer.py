"""What the JSON-lines test peers (omemo_peer.py, openpgp_peer.py) share: the answer and event
lines, error texts, a device's PEP requests, and the command loop.

Every line on stdin is one command, answered by one line on stdout: {"ok":true,...} or
{"ok":false,"error":"..."}. Commands run one after the other; a command's "seq", when given,
comes back in its answer. Between answers a peer writes unsolicited {"event":...} lines.
"""

import asyncio
import base64
import json
import sys
import types
import xml.etree.ElementTree as ET
from typing import Dict, Optional

from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream import tostring
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

PUBSUB = "http://jabber.org/protocol/pubsub"
PUBSUB_EVENT = "http://jabber.org/protocol/pubsub#event"
CLIENT = "jabber:client"
CARBONS = "urn:xmpp:carbons:2"
FORWARD = "urn:xmpp:forward:0"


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


class PepDevice:
    """One logged-in connection (`client`, bare `jid`) of a peer, with its PEP requests."""

    def __init__(self, name: str, jid: str, client) -> None:
        self.name = name
        self.jid = jid
        self.client = client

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

    async def publish(self, node: str, item_id: str, payload: ET.Element, max_items: str) -> None:
        """Publishes one item with the publish-options every OMEMO node needs: persistent, open to
        everyone (the server's default is presence subscribers only), `max_items` items kept.
        An option the server won't take with a publish ("Unknown field 'pubsub#max_items'",
        ejabberd 23.01) is left out and set through the node's configuration afterwards; only
        open access must hold where that is refused too."""
        options = [("pubsub#persist_items", "true"), ("pubsub#access_model", "open"),
                   ("pubsub#max_items", max_items)]
        refused = []
        while True:
            request = ET.Element(f"{{{PUBSUB}}}pubsub")
            publish = ET.SubElement(request, f"{{{PUBSUB}}}publish", node=node)
            ET.SubElement(publish, f"{{{PUBSUB}}}item", id=item_id).append(payload)
            if options:
                ET.SubElement(request, f"{{{PUBSUB}}}publish-options").append(
                    options_form("http://jabber.org/protocol/pubsub#publish-options", options))
            try:
                await self.iq("set", None, request)
                break
            except IqError as e:
                named = [o for o in options if f"'{o[0]}'" in (e.text or "")]
                if not named:
                    raise
                refused.append(named[0])
                options.remove(named[0])
        if not refused:
            return
        configure = ET.Element(f"{{{PUBSUB}#owner}}pubsub")
        ET.SubElement(configure, f"{{{PUBSUB}#owner}}configure", node=node).append(
            options_form("http://jabber.org/protocol/pubsub#node_config", refused))
        try:
            await self.iq("set", None, configure)
        except IqError:
            if any(var == "pubsub#access_model" for var, _ in refused):
                raise


def options_form(form_type: str, options) -> ET.Element:
    """A submitted data form of `form_type` with the (field, value) pairs."""
    form = ET.Element("{jabber:x:data}x", type="submit")
    for var, value in (("FORM_TYPE", form_type), *options):
        field = ET.SubElement(form, "{jabber:x:data}field", var=var)
        if var == "FORM_TYPE":
            field.set("type", "hidden")
        ET.SubElement(field, "{jabber:x:data}value").text = value
    return form


async def run(peer) -> None:
    """Answers the commands on stdin, one line each, with peer.cmd_<name>(command); "quit" (or
    the end of stdin) ends them with peer.close_all()."""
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
                await peer.close_all()
                emit({"ok": True, **tag})
                return
            handler = getattr(peer, "cmd_" + str(command.get("cmd")), None)
            if handler is None:
                raise CommandError(f"unknown command {command.get('cmd')!r}")
            answer = await handler(command)
            emit({"ok": True, **answer, **tag})
        except KeyError as e:
            emit({"ok": False, "error": f"missing field {e}", **tag})
        except Exception as e:
            emit({"ok": False, "error": str(e) if isinstance(e, CommandError) else describe(e), **tag})
    await peer.close_all()


class DevicePeer:
    """The devices of one run, looked up by the name a command gives, and their incoming
    message stanzas handed to `report` one at a time per device."""

    kind = "peer"  # names the stanza handlers

    def __init__(self, host: str, port: int, ca: str) -> None:
        self.server = types.SimpleNamespace(host=host, c2s_port=port, ca=ca)
        self.devices: Dict[str, object] = {}

    def device(self, command: dict):
        name = command.get("device")
        if name not in self.devices:
            raise CommandError(f"no device {name!r}")
        return self.devices[name]

    def watch(self, device) -> None:
        def arrived(stanza):
            asyncio.ensure_future(self.arrived(device, stanza.xml))
        device.client.register_handler(Callback(f"{self.kind} {device.name}",
                                                MatchXPath(f"{{{CLIENT}}}message"), arrived))

    async def arrived(self, device, xml: ET.Element) -> None:
        """Reports one incoming message stanza; nothing that arrives may end the peer."""
        try:
            async with device.lock:
                await self.report(device, xml)
        except Exception as e:  # a fault in the peer itself, reported instead of lost
            emit({"event": "error", "device": device.name, "error": describe(e), "raw": tostring(xml)})

    async def report(self, device, xml: ET.Element) -> None:
        raise NotImplementedError
