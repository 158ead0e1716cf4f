"""A stand-in web push service for tests (run by Debian's /usr/bin/python3).

Driven by JSON lines on stdin, one answer per command on stdout ({"ok":true,"seq":n,...} or
{"ok":false,"error":...}); each push message it receives is reported as an
{"event":"delivery",...} line.

Commands:
  {"cmd":"listen","address":"127.0.0.1","port":0,"cert":PEM file,"key":PEM file}
      serves HTTPS there; answers {"port": the port}.
  {"cmd":"browser","private":base64url P-256 scalar,"auth":base64url secret}
      the fake browser whose key and secret decrypt the messages.
  {"cmd":"quit"}

Every POST is checked as a push service would: the headers (Content-Encoding aes128gcm, TTL
86400, Urgency high), the VAPID token (ES256 against the k= key, aud the https origin of the
Host, exp within 24 hours, sub an https origin or a mailto: address), then the body is
decrypted (RFC 8291 with RFC 8188's aes128gcm). The answer follows the path: /gone 410,
/missing 404, /broken 500, everything else 201. The delivery event carries the path, the
status, the decrypted payload (or the check that failed as "error") and the token's claims.
"""

import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

out_lock = threading.Lock()
browser = {}


def emit(line):
    with out_lock:
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()


def unb64(text):
    text = text.rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


class CheckFailed(Exception):
    pass


def check_vapid(header, host):
    if not header.startswith("vapid t="):
        raise CheckFailed("authorization is not vapid: " + header)
    token, _, key = header[len("vapid t="):].partition(", k=")
    if not key:
        raise CheckFailed("no k= key")
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64(key))
    head, claims, signature = token.split(".")
    raw = unb64(signature)
    if len(raw) != 64:
        raise CheckFailed("the signature is not r and s")
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public.verify(der, (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        raise CheckFailed("the token's signature does not verify")
    header_fields = json.loads(unb64(head))
    if header_fields.get("alg") != "ES256" or header_fields.get("typ") != "JWT":
        raise CheckFailed("bad token header %r" % header_fields)
    fields = json.loads(unb64(claims))
    if fields.get("aud") != "https://" + host:
        raise CheckFailed("aud %r is not https://%s" % (fields.get("aud"), host))
    now = time.time()
    if not (now < fields.get("exp", 0) <= now + 24 * 3600):
        raise CheckFailed("exp %r is not within 24 hours" % fields.get("exp"))
    sub = fields.get("sub", "")
    if not (sub.startswith("mailto:") or sub.startswith("https://")):
        raise CheckFailed("sub %r is neither mailto: nor https" % sub)
    return fields, key


def decrypt(body):
    if "private" not in browser:
        raise CheckFailed("no browser set")
    private = ec.derive_private_key(int.from_bytes(unb64(browser["private"]), "big"), ec.SECP256R1())
    auth = unb64(browser["auth"])
    salt, record_size, id_length = body[:16], int.from_bytes(body[16:20], "big"), body[20]
    if id_length != 65:
        raise CheckFailed("key id of %d bytes" % id_length)
    sender_point = body[21:86]
    if record_size < len(body) - 86:
        raise CheckFailed("record size %d below the record" % record_size)
    sender = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), sender_point)
    shared = private.exchange(ec.ECDH(), sender)
    own_point = private.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    ikm = hkdf(auth, shared, b"WebPush: info\x00" + own_point + sender_point, 32)
    key = hkdf(salt, ikm, b"Content-Encoding: aes128gcm\x00", 16)
    nonce = hkdf(salt, ikm, b"Content-Encoding: nonce\x00", 12)
    plain = AESGCM(key).decrypt(nonce, body[86:], None).rstrip(b"\x00")
    if not plain.endswith(b"\x02"):
        raise CheckFailed("the record has no last-record delimiter")
    return plain[:-1].decode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        host = self.headers.get("Host", "").split(":")[0]
        path = self.path
        status = 410 if path.startswith("/gone") else 404 if path.startswith("/missing") else \
            500 if path.startswith("/broken") else 201
        event = {"event": "delivery", "path": path, "status": status}
        try:
            for name, want in (("Content-Encoding", "aes128gcm"), ("TTL", "86400"), ("Urgency", "high"),
                               ("Content-Type", "application/octet-stream")):
                if self.headers.get(name) != want:
                    raise CheckFailed("%s is %r" % (name, self.headers.get(name)))
            claims, key = check_vapid(self.headers.get("Authorization", ""), host)
            event.update(claims=claims, key=key)
            event["payload"] = decrypt(body)
        except Exception as error:  # every failed check is reported, none ends the service
            event["error"] = "%s: %s" % (type(error).__name__, error)
        emit(event)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


def serve(command):
    server = ThreadingHTTPServer((command["address"], int(command.get("port", 0))), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(command["cert"], command["key"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return {"port": server.server_address[1]}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        answer = {"ok": True}
        try:
            if command["cmd"] == "listen":
                answer.update(serve(command))
            elif command["cmd"] == "browser":
                browser.update(private=command["private"], auth=command["auth"])
            elif command["cmd"] == "quit":
                answer["seq"] = command.get("seq")
                emit(answer)
                return
            else:
                raise CheckFailed("unknown command " + command["cmd"])
        except Exception as error:
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        if "seq" in command:
            answer["seq"] = command["seq"]
        emit(answer)


if __name__ == "__main__":
    main()
