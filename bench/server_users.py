"""Many people on one engine in server mode: memory per signed-in person and the latency of a
fixed API mix, against a throwaway Prosody.

    /usr/bin/python3 bench/server_users.py --server build/release/velkin-server [--users 1000]

Accounts are written straight into the fixture's account store (no registration round trips).
The engine runs pinned to --cores cores (8). Each person signs in with their Jabber account and
keeps one event stream open; while a trickle of messages goes between them through the engine,
a fixed mix of requests (session, one chat's messages, a search, the activity log) is timed.
The same mix is timed first with one person signed in, in the same run, as the anchor.
Headlines what a signed-in person pays while the others sign in: the p99 of the mix meanwhile
(beside the anchor's) and how long the sign-ins take, then the engine's threads per person
(idle, and with everyone signed in). Then the build type (from the CMake cache beside the
binary), the cores, RSS idle, RSS with everyone signed in (total and per person), and the p99
with everyone signed in with its ratio. Goals: p99 at most 50 ms, also during sign-ins; 1,000
sign-ins within 60 s; at most one thread per 100 people; within 2 GB for 1,000 people.
"""

import argparse
import asyncio
import json
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
from prosody import Prosody  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


async def request(port, method, path, body=None, cookie="", source=None):
    """One HTTP/1.1 request on its own connection (from the source address when given);
    (status, headers, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0) if source else None)
    try:
        data = json.dumps(body).encode() if body is not None else b""
        head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
        if cookie:
            head.append(f"Cookie: {cookie}")
        if body is not None:
            head += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
        await writer.drain()
        raw = await reader.read()
        header, _, payload = raw.partition(b"\r\n\r\n")
        lines = header.decode(errors="replace").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers.setdefault(k.strip().lower(), []).append(v.strip())
        return status, headers, payload
    finally:
        writer.close()


class Person:
    def __init__(self, index, domain):
        self.name = f"u{index:04}"
        self.jid = f"{self.name}@{domain}"
        # Each person comes from an address of their own, as people do: the engine lets only a
        # few sign-ins at once come from one address.
        self.addr = f"127.{1 + index // 62500}.{index // 250 % 250}.{index % 250 + 2}"
        self.cookie = ""
        self.stream = None
        self.frames = 0


async def sign_in(port, person, password):
    for _ in range(3):
        status, headers, body = await request(port, "POST", "/api/login", {"jid": person.jid, "password": password},
                                              source=person.addr)
        if status == 200:
            person.cookie = headers["set-cookie"][0].split(";", 1)[0]
            return
        if status != 429:
            raise RuntimeError(f"{person.jid}: {status} {body[:200]!r}")
        await asyncio.sleep(1)
    raise RuntimeError(f"{person.jid}: refused")


async def open_stream(port, person):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 26, local_addr=(person.addr, 0))
    writer.write((f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nCookie: {person.cookie}\r\n\r\n").encode())
    await writer.drain()
    person.stream = writer

    async def drain():
        try:
            while True:
                line = await reader.readline()
                if not line:
                    return
                if line.startswith(b"data:"):
                    person.frames += 1
        except (ConnectionError, asyncio.CancelledError):
            return

    return asyncio.create_task(drain())


async def timed_mix(port, people, rounds, partners):
    """The fixed mix from random people; every latency in milliseconds."""
    latencies = []
    for _ in range(rounds):
        p = random.choice(people)
        other = partners[p.name]
        for method, path, body in (
            ("GET", "/api/session", None),
            ("POST", "/api/conv/messages", {"account": "main", "jid": other}),
            ("POST", "/api/search", {"q": "hello there"}),
            ("GET", "/api/eventlog?limit=20", None),
        ):
            start = time.perf_counter()
            status, _, body_out = await request(port, method, path, body, p.cookie, p.addr)
            latencies.append((time.perf_counter() - start) * 1000)
            if status >= 500:
                raise RuntimeError(f"{path}: {status} {body_out[:200]!r}")
    return latencies


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


async def trickle(port, people, partners, stop, sent):
    while not stop.is_set():
        p = random.choice(people)
        status, _, _ = await request(port, "POST", "/api/send",
                                     {"account": "main", "jid": partners[p.name], "body": f"hello there {sent[0]}"},
                                     p.cookie, p.addr)
        sent[0] += status == 200
        await asyncio.sleep(0.02)


async def run(args, port, domain, pid):
    people = [Person(i, domain) for i in range(args.users)]
    partners = {p.name: people[(i + 1) % len(people)].jid for i, p in enumerate(people)}
    tasks = []

    await asyncio.sleep(2)
    idle = rss_kib(pid)
    idle_threads = threads(pid)

    # the anchor: one person signed in, the same mix and trickle
    await sign_in(port, people[0], "pw")
    tasks.append(await open_stream(port, people[0]))
    await asyncio.sleep(3)
    stop, sent = asyncio.Event(), [0]
    t = asyncio.create_task(trickle(port, people[:1], partners, stop, sent))
    one = await timed_mix(port, people[:1], args.rounds, partners)
    stop.set()
    await t

    # everyone else, signed in a few at a time
    start = time.perf_counter()
    gate = asyncio.Semaphore(args.parallel)

    async def one_in(p):
        async with gate:
            await sign_in(port, p, "pw")
            tasks.append(await open_stream(port, p))

    # the first person's mix goes on meanwhile: what sign-ins cost everyone else
    signing = asyncio.gather(*(one_in(p) for p in people[1:]))
    during = []
    peak_threads = threads(pid)
    while not signing.done():
        during += await timed_mix(port, people[:1], 5, partners)
        peak_threads = max(peak_threads, threads(pid))
    await signing
    signed_in = time.perf_counter() - start
    await asyncio.sleep(args.settle)
    full_threads = threads(pid)

    stop, sent = asyncio.Event(), [0]
    t = asyncio.create_task(trickle(port, people, partners, stop, sent))
    many = await timed_mix(port, people, args.rounds, partners)
    stop.set()
    await t
    full = rss_kib(pid)
    full_threads = max(full_threads, threads(pid))

    for p in people:
        if p.stream:
            p.stream.close()
    for task in tasks:
        task.cancel()
    return idle, full, one, many, during, signed_in, sent[0], (idle_threads, peak_threads, full_threads)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=str(REPO / "build" / "release" / "velkin-server"))
    ap.add_argument("--users", type=int, default=1000)
    ap.add_argument("--cores", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=250, help="rounds of the four-request mix per measurement")
    ap.add_argument("--parallel", type=int, default=16, help="sign-ins at once")
    ap.add_argument("--settle", type=float, default=10, help="seconds after the last sign-in")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.users * 4 + 100:
        print(f"note: the file limit {hard} is low for {args.users} people", file=sys.stderr)

    cores = os.cpu_count() or 1
    pin = f"0-{min(args.cores, cores) - 1}"
    with Prosody(users={"seed": "seed-pw"}) as xmpp:
        accounts = xmpp.dir / "data" / xmpp.domain.replace(".", "%2e") / "accounts"
        for i in range(args.users):
            (accounts / f"u{i:04}.dat").write_text('return {\n\t["password"] = "pw";\n};\n')
        with tempfile.TemporaryDirectory(prefix="velkin-users-bench-") as data:
            port = free_port()
            env = dict(os.environ, SSL_CERT_FILE=xmpp.ca)
            log = open(Path(data) / "engine.log", "w")
            proc = subprocess.Popen(
                ["taskset", "-c", pin, args.server, "-server", "-domains", xmpp.domain, "-xmpp-server",
                 f"{xmpp.domain}={xmpp.host}:{xmpp.c2s_port}", "-data", str(Path(data) / "srv"),
                 "-addr", f"127.0.0.1:{port}", "-open", "none"],
                env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                for _ in range(300):
                    try:
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.1)
                idle, full, one, many, during, signed_in, sent, counted = asyncio.run(
                    run(args, port, xmpp.domain, proc.pid))
            finally:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                log.close()

    cache = Path(args.server).resolve().parent / "CMakeCache.txt"
    build = next((line.split("=", 1)[1] for line in (cache.read_text().splitlines() if cache.exists() else [])
                  if line.startswith("CMAKE_BUILD_TYPE:")), "unknown")
    per = (full - idle) / max(1, args.users)
    idle_threads, peak_threads, full_threads = counted
    others = args.users - 1
    print(f"server_users: {args.users} people, engine pinned to {pin} of {cores} cores, {build} build")
    # The headline: what a signed-in person pays while others sign in, and what each person costs in threads.
    if during:
        print(f"  while {others} others sign in: p99 of one person's mix {p99(during):.1f} ms over {len(during)} "
              f"requests (alone: {p99(one):.1f} ms; {p99(during) / max(p99(one), 0.001):.1f}x; goal <= 50 ms: "
              f"{'met' if p99(during) <= 50 else 'missed'})")
    scaled = signed_in * 999 / max(1, others)
    print(f"  sign-ins: {signed_in:.1f} s for {others} people, {args.parallel} at a time, "
          f"{others / max(signed_in, 0.001):.1f} a second (1,000 at that rate: {scaled:.0f} s; goal <= 60 s: "
          f"{'met' if scaled <= 60 else 'missed'}); {sent} messages sent while timed")
    per_person = (full_threads - idle_threads) / max(1, args.users)
    print(f"  threads: {idle_threads} idle, {peak_threads} at most during sign-ins, {full_threads} with everyone "
          f"signed in: {per_person:.2f} per person, {per_person * 100:.0f} per 100 people (goal <= 1 per 100: "
          f"{'met' if per_person <= 0.01 else 'missed'})")
    print(f"  RSS idle {idle / 1024:.1f} MiB; with everyone signed in {full / 1024:.1f} MiB, "
          f"{per:.0f} KiB per person (goal: {args.users} people within 2048 MiB)")
    print(f"  p99 of the mix with everyone signed in: one person {p99(one):.1f} ms, {args.users} people "
          f"{p99(many):.1f} ms, ratio {p99(many) / max(p99(one), 0.001):.2f} (goal <= 50 ms); medians "
          f"{sorted(one)[len(one) // 2]:.1f} / {sorted(many)[len(many) // 2]:.1f} ms")

if __name__ == "__main__":
    main()
