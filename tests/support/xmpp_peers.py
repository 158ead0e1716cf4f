"""Scripted XMPP peers for tests against the Prosody fixture (Debian's slixmpp).

Every connection verifies the server certificate against the fixture's CA and the name
"localhost"; a peer that cannot log in raises instead of retrying.
"""

import asyncio
import contextlib
import logging
import re
import ssl
from pathlib import Path

# slixmpp logs certificate and stream trouble at error level; keep that, drop its chatter
# (set before the import, which already warns about its stringprep build).
logging.getLogger("slixmpp").setLevel(logging.ERROR)

import slixmpp  # noqa: E402


class PeerError(RuntimeError):
    pass


def tls_context(server):
    """A client context that trusts only the fixture's CA."""
    context = ssl.create_default_context(cafile=server.ca)
    context.check_hostname = True
    context.verify_mode = ssl.CERT_REQUIRED
    return context


class Peer(slixmpp.ClientXMPP):
    """A logged-in client; `messages` is a queue of every chat message it receives."""

    def __init__(self, jid, password, plugins=()):
        super().__init__(jid, password)
        for plugin in ("xep_0030", *plugins):
            self.register_plugin(plugin)
        self.messages = asyncio.Queue()
        self.mechanism = None
        self._online = asyncio.get_running_loop().create_future()
        self.add_event_handler("session_start", self._session_start)
        self.add_event_handler("message", self._message)
        self.add_event_handler("auth_success", self._auth_success)
        for event in ("connection_failed", "failed_auth", "ssl_invalid_chain", "stream_error",
                      "disconnected"):
            self.add_event_handler(event, self._make_failure(event))

    def _make_failure(self, event):
        def failed(reason=None):
            if not self._online.done():
                self._online.set_exception(PeerError(f"{self.boundjid.bare}: {event}: {reason}"))
        return failed

    async def _session_start(self, _event):
        if not self._online.done():
            self._online.set_result(True)

    def _message(self, message):
        if message["type"] in ("chat", "normal"):
            self.messages.put_nowait(message)

    def tls(self):
        """(TLS version, server certificate DER) of the live stream, or None if unencrypted."""
        info = self.transport.get_extra_info("ssl_object") if self.transport else None
        if info is None:
            return None
        return info.version(), info.getpeercert(binary_form=True)

    def _auth_success(self, _stanza):
        mech = self.plugin["feature_mechanisms"].mech
        self.mechanism = getattr(mech, "name", None)

    async def online(self, timeout):
        try:
            await asyncio.wait_for(asyncio.shield(self._online), timeout)
        except asyncio.TimeoutError as e:
            raise PeerError(f"{self.boundjid.bare}: not online after {timeout} s") from e


async def connect(server, user, password, *, direct_tls=False, plugins=(), ca=None,
                  timeout=15.0):
    """Logs `user` in over STARTTLS (c2s port) or direct TLS and waits for the session.
    `plugins` are extra slixmpp plugins, e.g. ("xep_0198",) for stream management; `ca`
    replaces the fixture's CA as the only trusted one."""
    peer = Peer(server.jid(user), password, plugins)
    peer.ca_certs = Path(ca or server.ca)
    if direct_tls:
        peer.connect((server.host, server.tls_port), use_ssl=True)
    else:
        peer.connect((server.host, server.c2s_port), use_ssl=False, force_starttls=True)
    try:
        await peer.online(timeout)
    except BaseException:
        await _abort(peer)  # also ends slixmpp's reconnect loop: a test wants the failure
        raise
    return peer


async def _abort(peer):
    peer.cancel_connection_attempt()
    peer.abort()
    # slixmpp never ends its outgoing-stanza task; end it so a dropped peer leaves no task
    sender = getattr(peer, "_run_out_filters", None)
    if sender is not None and not sender.done():
        sender.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await sender
    await asyncio.sleep(0.05)  # lets the transports finish closing


async def close(*peers, timeout=2.0):
    """Ends each stream politely; one that does not close within `timeout` is cut."""
    for peer in peers:
        if peer.transport is None:
            continue
        try:
            await asyncio.wait_for(peer.disconnect(wait=timeout), timeout + 1)
        except (asyncio.TimeoutError, Exception):
            pass
        await _abort(peer)


async def stream_features(server, *, timeout=10.0):
    """Opens a direct-TLS stream and returns (TLS version, [SASL mechanisms], features XML)
    as offered before authentication."""
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(server.host, server.tls_port, ssl=tls_context(server),
                                server_hostname=server.domain), timeout)
    try:
        writer.write(("<?xml version='1.0'?><stream:stream to='%s' version='1.0' "
                      "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"
                      % server.domain).encode())
        await writer.drain()
        data = b""
        while b"</stream:features>" not in data:
            chunk = await asyncio.wait_for(reader.read(4096), timeout)
            if not chunk:
                raise PeerError(f"stream closed before features: {data!r}")
            data += chunk
        version = writer.get_extra_info("ssl_object").version()
        text = data.decode()
        mechanisms = re.findall(r"<mechanism>([^<]+)</mechanism>", text)
        return version, mechanisms, text[text.index("<stream:features"):]
    finally:
        writer.close()
