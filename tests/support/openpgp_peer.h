// An independent OpenPGP for XMPP peer for live tests (XEP-0373, XEP-0374):
// tests/support/openpgp_peer.py (slixmpp for the stanzas, the `sqop` command line for every
// OpenPGP operation, run by Debian's /usr/bin/python3) as a child process, driven by JSON lines
// (JsonLinePeer). Each device the test names is its own XMPP connection with its own keys (or
// those of another device of its account), the newest first: it signs with that one and
// decrypts with any of them. Keys are published as the XEP has it: the key's binary
// certificate, Base64, in <pubkey><data> on "urn:xmpp:openpgp:0:public-keys:<fingerprint>"
// under the date-time as item id, and the list on "urn:xmpp:openpgp:0:public-keys" item
// "current" (<public-keys-list><pubkey-metadata v4-fingerprint= date=/>), both open to all.
// Fingerprints are 40 upper-case hexadecimal digits.
//
//   auto peer = OpenPgpPeer::start(*server);
//   auto bob = (*peer)->addDevice("bob1", "bob@localhost", "bob-pw");   // its fingerprint
//   auto got = (*peer)->waitForEvent(OpenPgpPeer::message("bob1", "hello"));
//
// Commands (answers carry "ok":true and the fields named, or "ok":false and "error"):
//   {"cmd":"device","name","jid","password", "publish" (default true), "keysOf" (a device of
//       the same account whose keys it shares; nothing is published then)} makes a key for
//       "xmpp:<bare jid>", logs in as jid/name, enables carbons, sends presence, publishes the
//       key and a list naming it -> "jid", "full", "fingerprint", "date" (null when not
//       published), "cert" (Base64 of the binary certificate)
//   {"cmd":"newkey","device", "userId" (default "xmpp:<bare jid>"), "publish" (default true),
//       "keep" (default true: the earlier published keys stay listed after it)} a new key that
//       becomes the device's current one -> "fingerprint", "date", "previous", "cert"
//   {"cmd":"publishlist","device","entries" ([{"fingerprint","date" (default now)}]), "own"
//       (default true: the device's published keys first)} publishes the key list -> "xml"
//   {"cmd":"publishkey","device", "fingerprint" (the node; default the current key's), "data"
//       (the <data> text as is; default the current key's Base64), "id" (default now)}
//       -> "node", "date"
//   {"cmd":"keys","device","jid"} the JID's list and keys read fresh from PEP -> "list"
//       ([{"fingerprint","date"}]), "keys" ([{"fingerprint","date", "data", "userIds", or
//       "error"}]: a key that is missing, does not read, has another fingerprint or lacks the
//       user id "xmpp:<jid>"), "items" ([{"id","xml"}] of the list node)
//   {"cmd":"send","device","to","body", "encrypted" (default true), "type" (default "chat"),
//       "extra" (raw XML after the body in the payload), "signcrypt" ({"to" (a JID or a list),
//       "time","rpad"} in place of the true values), "plaintext" (the whole signcrypt text),
//       "keys" ([Base64 certificates] in place of the recipient's published keys that check
//       out), "own" (default true: also to the device's current key), "sign" (default true),
//       "signWith" (a fingerprint of another of the device's keys), "encrypt" (default true;
//       false: only signed, inline), "tamper" (flips one bit in the middle of the OpenPGP
//       message), "fallback" (a clear body)} sends <message to=bare jid> with the body if any,
//       <store/>, <encryption namespace='urn:xmpp:openpgp:0' name='OpenPGP'/> and
//       <openpgp xmlns='urn:xmpp:openpgp:0'>Base64</openpgp> -> "id", "stanza", "element",
//       "signcrypt" (the text sealed), "data" (the Base64), "recipients" (fingerprints),
//       "signer" (fingerprint or null); not encrypted: a clear message -> "id", "stanza"
//   {"cmd":"raw","device","xml"} sends the stanza as given
//   {"cmd":"close","device"} ends that device's stream; {"cmd":"quit"} ends them all and the peer
// Events ("event" names the kind, "device" the device that saw it):
//   "message": "from", "to", "type", "id", "carbon" (null, "sent" or "received": the carried
//       message is reported), "carbonFrom", "delay" (when stamped), "encrypted", "raw" (the
//       whole stanza); clear: "body"; encrypted: "fallback" (a clear body beside it), "element",
//       then, read with the signer's keys fresh from PEP (the own account's for a "sent"
//       copy, else the sender's): "verified" (a good signature by one of them), "signer" (its
//       primary fingerprint, or null), "signcrypt" (the decrypted text), "recipients" (the
//       bare JIDs of its <to>), "time", "payload" (the payload's inner XML), "body"; "error"
//       when it is not encrypted ("the message is not encrypted"; a signed-only message is
//       still read), could not be decrypted (then only "verified", "signer"), no signature
//       checks out, it is not a signcrypt element, or it does not name this account (the
//       partner for a "sent" copy) as a recipient
//   "keys": "jid", "fingerprints" a key-list notification
//   "error": "error", "raw" a stanza the peer itself failed to handle
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"
#include "tests/support/json_line_peer.h"
#include "tests/support/prosody_fixture.h"

namespace velkin::testsupport {

class OpenPgpPeer : public JsonLinePeer {
public:
    [[nodiscard]] static Result<std::unique_ptr<OpenPgpPeer>> start(const ProsodyFixture& server);
    [[nodiscard]] static Result<std::unique_ptr<OpenPgpPeer>> start(const std::string& host,
                                                                    std::uint16_t c2sPort,
                                                                    const std::filesystem::path& caFile);

    // The "device" command; answers its key's fingerprint.
    [[nodiscard]] Result<std::string> addDevice(const std::string& name, const std::string& jid,
                                                const std::string& password);

private:
    OpenPgpPeer() : JsonLinePeer("openpgp peer") {}
};

// Where the script is: $VELKIN_OPENPGP_PEER, else the source tree's copy.
std::filesystem::path openPgpPeerScript();

}  // namespace velkin::testsupport
