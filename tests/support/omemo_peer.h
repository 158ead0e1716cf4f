// An independent OMEMO peer for live tests: tests/support/omemo_peer.py (slixmpp with
// python3-omemo over python3-twomemo for OMEMO 2 and python3-oldmemo for the original OMEMO,
// "eu.siacs.conversations.axolotl"; run by Debian's /usr/bin/python3) as a child process,
// driven by JSON lines. Each device the test names is its own XMPP connection with its own
// keys; several may share an account, and one may sit on the engine's own account to watch its
// carbons. Trust is blind (every key counts as trusted) until a "trust" command says otherwise.
// A device has the backends "twomemo" (the default), "oldmemo" or both, under one device id.
// The original OMEMO keeps its list on "eu.siacs.conversations.axolotl.devicelist" and each
// bundle on "eu.siacs.conversations.axolotl.bundles:<id>", both under the item "current", and
// seals the body's text alone (no envelope).
//
//   auto peer = OmemoPeer::start(*server);
//   ASSERT_TRUE(peer) << peer.error().message();
//   auto bob1 = (*peer)->call({{"cmd", "device"}, {"name", "bob1"}, {"jid", "bob@localhost"},
//                              {"password", "bob-pw"}});
//   auto got = (*peer)->waitForEvent(OmemoPeer::message("bob1"));
//
// Commands (answers carry "ok":true and the fields named, or "ok":false and "error"):
//   {"cmd":"device","name","jid","password", "backends" (default ["twomemo"]; ["oldmemo"], or
//       ["twomemo","oldmemo"] in the order of preference)} logs in as jid/name, enables carbons,
//       sends presence, publishes a bundle and joins the account's device list, for each backend
//       -> "id", "ik" (Base64 identity key), "jid", "full", "backends"
//   {"cmd":"send","device","to","body", "encrypted" (default true), "type" (default "chat"),
//       "extra" (raw XML after the body in the envelope's content), "envelope" ({"to","from",
//       "time","rpad"} put in place of the true values), "plaintext" (the whole envelope text),
//       "fallback" (a clear body beside the element), "backend" ("twomemo" or "oldmemo": that one
//       alone; absent or "both": the device's own)} -> "id", "stanza" (the XML sent); when
//       encrypted also "sid", "element" (the first <encrypted> XML), "keys" ([{"jid","rid","kex"}]
//       of it), "backend" (its backend), "elements" ([{"backend","element","keys"}] every element
//       in the stanza), "skipped" ([{"jid","rid","error"}] devices that could not be used).
//       Each recipient device (the sender's other ones included) gets the first backend in the
//       order that it has; the library makes one message per backend so used, and the stanza
//       carries them all (in the order of preference), each with its <encryption> mark. "extra",
//       "envelope" shape only the OMEMO 2 envelope; "plaintext" is sealed as given by each.
//   {"cmd":"raw","device","xml"} sends the stanza as given
//   {"cmd":"trust","device","jid","id","level"} level "trusted", "untrusted", "undecided" or
//       "blind" for that device's current identity key -> "ik"
//   {"cmd":"reidentify","device"} a new identity key under the same device id, bundle
//       republished -> "id", "ik"
//   {"cmd":"drop","device","id", "backend"} republishes the device's account's list without id
//       (that backend's, else each of the device's) -> "ids" (of the first)
//   {"cmd":"devices","device","jid", "backend" (default "twomemo")} the jid's device list read
//       fresh from PEP and checked against the schema -> "ids" (ascending), "labels" ({"id":
//       label}; the original OMEMO has none), "items" ([{"id","xml"}] every item of the node).
//       Prosody answers "forbidden" for a node another account does not have. (The library's
//       own reads take that as an empty list.)
//   {"cmd":"bundle","device","jid","id", "backend" (default "twomemo")} fetches that bundle and
//       parses it with twomemo.etree or oldmemo.etree (which check it against the schema)
//       -> "ik", "spkId", "prekeys" (count), "xml"
//   {"cmd":"upload","device","data" (Base64),"name","contentType"} seals the bytes with
//       AES-256-GCM and puts them on the account's file share -> "url" (aesgcm link), "get"
//   {"cmd":"fetchfile","url"} downloads an aesgcm:// (https) or aesgcm+http:// link and opens
//       it -> "data" (Base64 of the plain bytes), "size" (bytes downloaded)
//   {"cmd":"close","device"} ends that device's stream; {"cmd":"quit"} ends them all and the peer
// Events ("event" names the kind, "device" the device that saw it):
//   "message": "from", "to", "type", "id", "carbon" (null, "sent" or "received": the carried
//       message is reported), "carbonFrom", "delay" (when stamped), "encrypted", "raw" (the
//       whole stanza); clear: "body"; encrypted: "element" (the one read: of the device's
//       backends, the first with a key for it), "backend" (its backend), "backends" (of every
//       <encrypted> in the stanza), "sid", "kex" (this device's key was a key exchange), then
//       either "error" (why it could not be read, or what is wrong with the envelope) or "trust"
//       (the sender's trust level) and "empty" (true for an empty OMEMO message, else "body",
//       and for OMEMO 2 "time" and "envelope", the decrypted text)
//   "devices": "jid", "backend", "ids" a device-list notification (or "error"), for each of
//       the device's backends
//   "sent": "to", "empty":true, "element", "backend" an empty OMEMO message the library sent
//       on its own (completing a key exchange, or a ratchet heartbeat)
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

class OmemoPeer : public JsonLinePeer {
public:
    [[nodiscard]] static Result<std::unique_ptr<OmemoPeer>> start(const ProsodyFixture& server);
    [[nodiscard]] static Result<std::unique_ptr<OmemoPeer>> start(const std::string& host,
                                                                  std::uint16_t c2sPort,
                                                                  const std::filesystem::path& caFile);

    // The "device" command; answers its "id".
    [[nodiscard]] Result<std::uint32_t> addDevice(const std::string& name, const std::string& jid,
                                                  const std::string& password);

private:
    OmemoPeer() : JsonLinePeer("omemo peer") {}
};

// Where the script is: $VELKIN_OMEMO_PEER, else the source tree's copy.
std::filesystem::path omemoPeerScript();

}  // namespace velkin::testsupport
