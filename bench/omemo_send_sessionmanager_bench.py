"""python3-omemo's SessionManager.encrypt over python3-twomemo for the shape omemo_send_bench
measures: one message to a contact with 10 devices, every session past its key exchange and
every device trusted, the storage in memory. The devices' bundles and lists go through a dict
in place of a server. Prints one JSON object: messages per second by the clock on the wall and
by CPU time, each the median of three runs; omemo_send_bench prints it beside its own figures."""

import asyncio
import json
import logging
import statistics
import sys
import time
from typing import Dict, List, Optional, Tuple

import omemo
from omemo.storage import Just, Nothing, Storage
from twomemo.twomemo import NAMESPACE, Twomemo

SENDER = "alice@example.org"
CONTACT = "bob@example.org"
DEVICES = 10
# An SCE envelope of the size the engine builds for this text (content, padding, time, JIDs).
MESSAGE = "Are we still on for lunch at 12:30? I booked the usual place."
ENVELOPE = (
    "<envelope xmlns='urn:xmpp:sce:1'><content><body xmlns='jabber:client'>" + MESSAGE + "</body></content>"
    "<rpad>" + "A" * 110 + "</rpad><time stamp='2026-03-01T12:00:00Z'/><to jid='" + CONTACT + "'/>"
    "<from jid='" + SENDER + "'/></envelope>"
).encode()


class MemoryStorage(Storage):
    """The library's storage, kept in a dict."""

    def __init__(self) -> None:
        super().__init__(disable_cache=True)
        self.data: Dict[str, object] = {}

    async def _load(self, key):
        return Just(self.data[key]) if key in self.data else Nothing()

    async def _store(self, key, value):
        self.data[key] = value

    async def _delete(self, key):
        self.data.pop(key, None)


class Server:
    """What PEP would keep: each device's bundle and each account's device list. Also the empty
    messages the managers send by themselves (the answers that complete key exchanges)."""

    def __init__(self) -> None:
        self.bundles: Dict[Tuple[str, int], omemo.Bundle] = {}
        self.lists: Dict[str, Dict[int, Optional[str]]] = {}
        self.sent: List[Tuple[omemo.Message, str]] = []


SERVER = Server()


class Manager(omemo.SessionManager):
    """SessionManager over the in-process server; trust is blind (every key counts as trusted).
    Each account makes a subclass that sets `jid` (the library calls these methods from
    create(), before an instance could be told)."""

    jid: str

    async def _upload_bundle(self, bundle):
        SERVER.bundles[(bundle.bare_jid, bundle.device_id)] = bundle

    async def _download_bundle(self, namespace, bare_jid, device_id):
        try:
            return SERVER.bundles[(bare_jid, device_id)]
        except KeyError as e:
            raise omemo.BundleNotFound(f"no bundle of {bare_jid} device {device_id}") from e

    async def _delete_bundle(self, namespace, device_id):
        pass

    async def _upload_device_list(self, namespace, device_list):
        SERVER.lists[self.jid] = dict(device_list)

    async def _download_device_list(self, namespace, bare_jid):
        return dict(SERVER.lists.get(bare_jid, {}))

    async def _evaluate_custom_trust_level(self, device):
        return omemo.TrustLevel.TRUSTED

    async def _make_trust_decision(self, undecided, identifier):
        pass

    async def _send_message(self, message, bare_jid):
        SERVER.sent.append((message, bare_jid))


async def device(jid: str) -> Manager:
    manager_class = type("Manager_" + jid.split("@")[0], (Manager,), {"jid": jid})
    storage = MemoryStorage()
    manager = await manager_class.create([Twomemo(storage)], storage, jid, None, "blind")
    await manager.after_history_sync()
    return manager


async def established() -> Manager:
    """The sender with a session to each of the contact's devices, each past its key exchange:
    the contact's devices read the first message and answer with the empty message that
    confirms the session, which the sender reads."""
    sender = await device(SENDER)
    peers = [await device(CONTACT) for _ in range(DEVICES)]
    await sender.refresh_device_list(NAMESPACE, CONTACT)
    messages, errors = await sender.encrypt(frozenset({CONTACT}), {NAMESPACE: b"hi"})
    if errors:
        raise SystemExit(f"encryption errors: {errors}")
    (first,) = messages
    for peer in peers:
        await peer.decrypt(first)
    answers = [m for m, to in SERVER.sent if to == SENDER]
    if len(answers) != DEVICES:
        raise SystemExit(f"{len(answers)} answers from the contact's devices, not {DEVICES}")
    for answer in answers:
        await sender.decrypt(answer)
    messages, _ = await sender.encrypt(frozenset({CONTACT}), {NAMESPACE: ENVELOPE})
    (check,) = messages
    if len(check.keys) != DEVICES or any(kex is not None for _, kex in check.keys):
        raise SystemExit("the sessions are not past their key exchange")
    return sender


def per_second(loop, sender: Manager, seconds: float = 1.0) -> Tuple[float, float]:
    """Messages per second by the clock on the wall and by the CPU time of this thread."""

    async def some(n: int) -> None:
        for _ in range(n):
            await sender.encrypt(frozenset({CONTACT}), {NAMESPACE: ENVELOPE})

    loop.run_until_complete(some(3))  # warm up
    count, start, start_cpu = 0, time.perf_counter(), time.thread_time()
    while time.perf_counter() - start < seconds:
        loop.run_until_complete(some(10))
        count += 10
    return count / (time.perf_counter() - start), count / (time.thread_time() - start_cpu)


def main() -> None:
    # The library's notes about device lists seen for the first time are no figures.
    logging.disable(logging.WARNING)
    loop = asyncio.new_event_loop()
    sender = loop.run_until_complete(established())
    runs = [per_second(loop, sender) for _ in range(3)]
    # The managers' signed-prekey rotation tasks sleep for a week: end them with the loop.
    for task in asyncio.all_tasks(loop):
        task.cancel()
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    print(json.dumps({"encrypt_10_devices": statistics.median(wall for wall, _ in runs),
                      "encrypt_10_devices_cpu": statistics.median(cpu for _, cpu in runs)}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
