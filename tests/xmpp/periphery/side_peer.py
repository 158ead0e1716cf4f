"""A second client for the periphery tests, run in the background by the C++ suite.

It logs in as the given user with resource "slix", announces a priority, answers software
version queries as "Card Peer 2.1" on "Linux", and prints one line per presence that carries
a vCard photo hash: "photo <from> <hash>". It runs until it is killed.

usage: side_peer.py HOST PORT CA USER PASSWORD PRIORITY
"""

import asyncio
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import xmpp_peers  # noqa: E402


async def main():
    host, port, ca, user, password, priority = sys.argv[1:7]
    server = types.SimpleNamespace(
        host=host, c2s_port=int(port), ca=ca, jid=lambda name: f"{name}@localhost/slix")
    peer = await xmpp_peers.connect(server, user, password, plugins=("xep_0092",))
    peer.plugin["xep_0092"].software_name = "Card Peer"
    peer.plugin["xep_0092"].version = "2.1"
    peer.plugin["xep_0092"].os = "Linux"

    def presence(stanza):
        photo = stanza.xml.find("{vcard-temp:x:update}x/{vcard-temp:x:update}photo")
        if photo is not None:
            print(f"photo {stanza['from']} {photo.text or ''}", flush=True)

    peer.add_event_handler("presence", presence)
    peer.send_presence(ppriority=int(priority))
    print("online", flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
