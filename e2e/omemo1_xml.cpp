/*
 * Turns the original OMEMO's key bundles, device lists and message elements into XML text and
 * back. The writers build their text with XmlWriter and put public keys in the encoded form. The
 * readers parse leniently, then decide field by field what is fatal and what is skipped: a bad
 * identity key or sender id refuses the whole text, a bad one-time prekey is only left out. No
 * state is kept between calls, so order matters only inside a function, where readBundle1 verifies
 * the signature before it collects any prekeys.
 */
#include "e2e/omemo1_xml.h"

#include <algorithm>

#include "e2e/pep.h"
#include "platform/encoding.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {
namespace {

namespace ns = xmpp::ns;

Bytes keyBytes(const omemo1::Key32& key) { return omemo1::Encode(key); }

// Both steps must succeed: text that decodes to the wrong number of bytes, such as "AAAA" with its
// 3, gives nullopt and leaves the caller to refuse or skip.
std::optional<omemo1::Key32> keyOf(std::string_view text) {
    const Bytes bytes = lenientBase64(text);
    return omemo1::Decode(bytes);
}

}  // namespace

// With no ids this still gives a list element, just without devices in it.
std::string devices1XML(const std::vector<std::uint32_t>& ids) {
    XmlWriter w;
    w.open("list", {{"xmlns", ns::omemo1}});
    for (const std::uint32_t id : ids) w.empty("device", {{"id", id}});
    return w.close().take();
}

std::string bundle1XMLString(const omemo1::BundleKeys& bundle) {
    // Decoding and encoding again brings a key held in either form to the 33-byte one. Bytes that
    // are no key are written as they are, since this function has no way to report an error.
    auto wire = [](const Bytes& key) {
        auto k = omemo1::Decode(key);
        return k ? base64Encode(keyBytes(*k)) : base64Encode(key);
    };
    XmlWriter w;
    w.open("bundle", {{"xmlns", ns::omemo1}});
    w.element("signedPreKeyPublic", {{"signedPreKeyId", bundle.SPKID}}, wire(bundle.SPK));
    w.element("signedPreKeySignature", base64Encode(bundle.SPKSig));
    w.element("identityKey", wire(bundle.IK));
    w.open("prekeys");
    // The bundle is const, so pointers are sorted instead of the prekeys, which also avoids
    // copying every key.
    std::vector<const omemo1::PreKeyPub*> ordered;
    for (const auto& pk : bundle.Prekeys) ordered.push_back(&pk);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    for (const auto* pk : ordered) w.element("preKeyPublic", {{"preKeyId", pk->ID}}, base64Encode(keyBytes(pk->Pub)));
    return w.close().close().take();
}

Result<omemo1::BundleKeys> readBundle1(std::string_view itemXML) {
    VELKIN_TRY(doc, parseLenient(itemXML));
    const XmlNode& root = doc.root;
    const XmlNode* spkNode = root.child("signedPreKeyPublic");
    const auto spk = spkNode ? keyOf(spkNode->text) : std::nullopt;
    const auto ik = keyOf(root.childText("identityKey"));
    if (!spk || !ik) return fail("the bundle has bad keys");
    omemo1::BundleKeys bundle;
    // An id that doesn't read becomes 0 and does not refuse the bundle. The dereference of spkNode
    // relies on the check above, as spk is only set when the node was found.
    bundle.SPKID = static_cast<std::uint32_t>(readDeviceID(spkNode->attr("signedPreKeyId")).value_or(0));
    bundle.SPK.assign(spk->begin(), spk->end());
    bundle.IK.assign(ik->begin(), ik->end());
    // The signature is checked over the encoded signed prekey, not the received text, so a prekey
    // sent as bare 32 bytes verifies against the same signature as its 33-byte form.
    bundle.SPKSig = lenientBase64(root.childText("signedPreKeySignature"));
    // Checked before anyone trusts the identity key it names: a bundle whose signed prekey
    // its identity key never signed is someone else's.
    if (!omemo1::Verify(bundle.IK, omemo1::Encode(*spk), bundle.SPKSig)) {
        return fail(std::string(omemo1::errBadSignature));
    }
    if (const XmlNode* prekeys = root.child("prekeys")) {
        for (const XmlNode& pk : prekeys->children) {
            if (pk.name.local != "preKeyPublic") continue;
            const auto id = readDeviceID(pk.attr("preKeyId"));
            const auto key = keyOf(pk.text);
            if (!id || !key) continue;
            bundle.Prekeys.push_back({*id, *key});
        }
    }
    return bundle;
}

Result<Encrypted1> readEncrypted1(std::string_view innerXML) {
    // The caller passes only the children, so they are wrapped in a root that carries the
    // namespace to parse as one document.
    auto doc = parseLenient("<encrypted xmlns='" + std::string(ns::omemo1) + "'>" + std::string(innerXML) +
                            "</encrypted>");
    if (!doc) return fail("malformed");
    const XmlNode* header = doc->root.child("header");
    const auto sid = header ? readDeviceID(header->attr("sid")) : std::nullopt;
    if (!sid) return fail("malformed");
    Encrypted1 e;
    e.sid = *sid;
    for (const XmlNode& child : header->children) {
        if (child.name.local == "key") {
            const auto rid = readDeviceID(child.attr("rid"));
            // One unreadable recipient id refuses the whole element, unlike a bad prekey in a
            // bundle, which is skipped.
            if (!rid) return fail("malformed");
            const std::string_view flag = child.attr("prekey");
            e.keys.push_back({*rid, lenientBase64(child.text), flag == "true" || flag == "1"});
        } else if (child.name.local == "iv") {
            e.iv = lenientBase64(child.text);
        }
    }
    // A payload element that is present but empty still sets the optional, so only a missing
    // element counts as key transport.
    if (const XmlNode* payload = doc->root.child("payload")) e.payload = lenientBase64(payload->text);
    return e;
}

std::string encrypted1XML(std::uint32_t sid, const std::vector<Key1>& keys, crypto::ByteView iv,
                          const std::optional<Bytes>& payload) {
    XmlWriter w;
    w.open("encrypted", {{"xmlns", ns::omemo1}}).open("header", {{"sid", sid}});
    for (const Key1& k : keys) {
        if (k.prekey) {
            w.element("key", {{"rid", k.rid}, {"prekey", "true"}}, base64Encode(k.blob));
        } else {
            w.element("key", {{"rid", k.rid}}, base64Encode(k.blob));
        }
    }
    w.element("iv", base64Encode(iv));
    // This closes the header, because the payload is its sibling and readEncrypted1 looks for it
    // directly under the root.
    w.close();
    if (payload) w.element("payload", base64Encode(*payload));
    return w.close().take();
}

}  // namespace velkin::e2e
