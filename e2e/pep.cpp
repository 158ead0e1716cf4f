/*
 * Writes and reads the XML that device lists and key bundles travel in on PubSub nodes, and keeps
 * no state. Fetched replies go through readPepItems, which cuts out each item's payload;
 * devicesFromItems then picks the device list, while readBundle takes a bundle's item. Reading is
 * lenient and reports no errors: unreadable parts come back empty or are dropped. A bundle
 * therefore has to pass checkBundle before its keys are used.
 */
#include "e2e/pep.h"

#include <algorithm>
#include <charconv>

#include "e2e/crypto/curve25519.h"
#include "platform/encoding.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {

namespace ns = xmpp::ns;

// Accepts only a whole decimal number from 1 to 4294967295. "12a" stops before the end,
// "4294967296" overflows, and signs or spaces are refused by from_chars. As 0 is never returned,
// callers can use it for "no id"; prekey ids are read by the same rule.
std::optional<std::uint32_t> readDeviceID(std::string_view text) {
    std::uint32_t id = 0;
    const auto end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, id);
    if (ec != std::errc() || p != end || text.empty() || id == 0) return std::nullopt;
    return id;
}

// Strips white space around the text, as indented XML leaves it: "\n QUJD \n" decodes as "QUJD",
// the bytes of "ABC". Blank and undecodable text both give empty bytes, so callers have to check
// the length.
Bytes lenientBase64(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    auto bytes = base64Decode(text.substr(first, last - first + 1));
    return bytes ? std::move(*bytes) : Bytes{};
}

std::vector<PepItem> readPepItems(std::string_view itemsXML) {
    std::vector<PepItem> items;
    auto doc = parseLenient(itemsXML);
    if (!doc) return items;
    // A result's items sit in <pubsub><items>, an event's in <event><items>; the element given
    // may be either wrapper or the items element itself.
    const XmlNode* list = &doc->root;
    // Looks only one level down. If there is no items element there either, the root's own
    // children are searched for items.
    if (list->name.local != "items") {
        if (const XmlNode* inner = list->child("items")) list = inner;
    }
    for (const XmlNode& item : list->children) {
        if (item.name.local != "item") continue;
        std::string payload;
        for (const XmlNode& child : item.children) {
            // The payload is cut out of the document's own bytes, so it stays as the parser holds
            // it instead of being written anew. The offsets count within doc->bytes and must not
            // be applied to itemsXML.
            payload = std::string(std::string_view(doc->bytes).substr(child.outerBegin, child.outerEnd - child.outerBegin));
            // The first child that covers any bytes is the payload; those after it are ignored.
            if (child.outerEnd > child.outerBegin) break;
        }
        // An item without children is kept with an empty payload, so its id is still reported.
        items.push_back({std::string(item.attr("id")), std::move(payload)});
    }
    return items;
}

std::string itemsRequestXML(std::string_view node, std::string_view itemID) {
    XmlWriter w;
    w.open("pubsub", {{"xmlns", ns::pubsub}}).open("items", {{"node", node}});
    // Without an item id the request is for the node's items in general, not for one of them.
    if (!itemID.empty()) w.empty("item", {{"id", itemID}});
    return w.close().close().take();
}

std::string publishRequestXML(std::string_view node, std::string_view itemID, std::string_view payload,
                              std::string_view maxItems) {
    return publishRequestXML(node, itemID, payload, publishOptions(maxItems));
}

// The open access model lets contacts fetch the node without a subscription. The order counts,
// since refusedOption answers with a position in this list.
std::vector<PepOption> publishOptions(std::string_view maxItems) {
    return {{"pubsub#persist_items", "true"}, {std::string(accessModelField), "open"},
            {"pubsub#max_items", std::string(maxItems)}};
}

namespace {

// A submitted data form of the given type holding the options.
void writeOptionsForm(XmlWriter& w, std::string_view formType, const std::vector<PepOption>& options) {
    // The form lands inside whatever element the caller has open, and that element is left open
    // for the caller to close.
    w.open("x", {{"xmlns", ns::dataForms}, {"type", "submit"}});
    // The hidden FORM_TYPE field tells the service which set of fields the others belong to.
    w.open("field", {{"var", "FORM_TYPE"}, {"type", "hidden"}}).element("value", formType).close();
    for (const auto& o : options) w.open("field", {{"var", o.field}}).element("value", o.value).close();
    w.close();
}

}  // namespace

std::string publishRequestXML(std::string_view node, std::string_view itemID, std::string_view payload,
                              const std::vector<PepOption>& options) {
    XmlWriter w;
    w.open("pubsub", {{"xmlns", ns::pubsub}});
    // The payload goes in unescaped, so it must already be well-formed XML.
    w.open("publish", {{"node", node}}).open("item", {{"id", itemID}}).raw(payload).close().close();
    // With no options the element is left out altogether, so the publish carries no conditions on
    // the node's settings.
    if (!options.empty()) {
        w.open("publish-options");
        writeOptionsForm(w, "http://jabber.org/protocol/pubsub#publish-options", options);
        w.close();
    }
    return w.close().take();
}

std::string configureRequestXML(std::string_view node, const std::vector<PepOption>& options) {
    XmlWriter w;
    w.open("pubsub", {{"xmlns", ns::pubsubOwner}}).open("configure", {{"node", node}});
    writeOptionsForm(w, "http://jabber.org/protocol/pubsub#node_config", options);
    return w.close().close().take();
}

// Finds the option that a service's error names in single quotes. With the list from
// publishOptions, a text containing 'pubsub#max_items' gives 2. The quotes keep a field from
// matching inside a longer name, and if several are named, the first in the options wins, not the
// first in the text.
std::optional<std::size_t> refusedOption(std::string_view errorText, const std::vector<PepOption>& options) {
    for (std::size_t k = 0; k < options.size(); ++k) {
        if (errorText.find("'" + options[k].field + "'") != std::string_view::npos) return k;
    }
    return std::nullopt;
}

std::string retractRequestXML(std::string_view node, std::string_view itemID) {
    XmlWriter w;
    // The notify attribute asks the service to tell subscribers that the item is gone.
    w.open("pubsub", {{"xmlns", ns::pubsub}}).open("retract", {{"node", node}, {"notify", "true"}});
    w.empty("item", {{"id", itemID}});
    return w.close().close().take();
}

DeviceInfo parseDevices(std::string_view itemXML, const Time& now) {
    DeviceInfo info;
    // Set before parsing, so that even an unreadable list records when it was looked at.
    info.At = now;
    auto doc = parseLenient(itemXML);
    if (!doc) return info;
    for (const XmlNode& device : doc->root.children) {
        if (device.name.local != "device") continue;
        const auto id = readDeviceID(device.attr("id"));
        if (!id) continue;
        info.IDs.push_back(*id);
        // If an id is repeated, its last non-empty label stays.
        if (const std::string_view label = device.attr("label"); !label.empty()) info.Label[*id] = std::string(label);
    }
    // Sorting must come first, because unique drops only neighbours: 7, 3, 7 becomes 3, 7, 7 and
    // then 3, 7.
    std::sort(info.IDs.begin(), info.IDs.end());
    info.IDs.erase(std::unique(info.IDs.begin(), info.IDs.end()), info.IDs.end());
    return info;
}

std::string devicesXML(const std::vector<std::uint32_t>& ids, const std::map<std::uint32_t, std::string>& labels) {
    XmlWriter w;
    w.open("devices", {{"xmlns", ns::omemo2}});
    // The ids alone decide what is listed, in the order given. A label for an id not among them is
    // left out.
    for (const std::uint32_t id : ids) {
        if (auto it = labels.find(id); it != labels.end() && !it->second.empty()) {
            w.empty("device", {{"id", id}, {"label", it->second}});
        } else {
            w.empty("device", {{"id", id}});
        }
    }
    return w.close().take();
}

std::string deviceIDList(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
    return out + "]";
}

// Tells "there is no list" from other failures by looking for the condition's name in the error
// text. A refusal counts as no list only for someone else's account; on the own account it is a
// real failure and must not pass for an empty list.
bool noDeviceList(const Error& error, bool ownAccount) {
    const std::string& why = error.message();
    return why.find("item-not-found") != std::string::npos ||
           (!ownAccount && why.find("forbidden") != std::string::npos);
}

std::string hintedMessageXML(std::string_view to, std::string_view id, std::string_view element) {
    XmlWriter w;
    w.open("message", {{"to", to}, {"type", "chat"}, {"id", id}});
    // The store hint sits beside the element and asks servers to archive the message. The element
    // itself is inserted as it is and must already be XML.
    w.raw(element).empty("store", {{"xmlns", ns::hints}});
    return w.close().take();
}

// The item called "current" wins wherever it stands. Without it a lone item is accepted under any
// id, but among several there is no telling which one counts, so the result is an empty list.
DeviceInfo devicesFromItems(const std::vector<PepItem>& items, const Time& now) {
    for (const PepItem& item : items) {
        if (item.id == "current") return parseDevices(item.xml, now);
    }
    if (items.size() == 1) return parseDevices(items.front().xml, now);
    return DeviceInfo{.IDs = {}, .Label = {}, .At = now};
}

std::string bundleXMLString(const omemo2::BundleKeys& bundle) {
    XmlWriter w;
    w.open("bundle", {{"xmlns", ns::omemo2}});
    w.element("spk", {{"id", bundle.SPKID}}, base64Encode(bundle.SPK));
    w.element("spks", base64Encode(bundle.SPKSig));
    w.element("ik", base64Encode(bundle.IK));
    w.open("prekeys");
    // Sorts pointers, which leaves the bundle untouched and copies no keys. Writing in id order
    // makes the same set of prekeys give the same XML.
    std::vector<const omemo2::PreKeyPub*> ordered;
    for (const auto& pk : bundle.Prekeys) ordered.push_back(&pk);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    for (const auto* pk : ordered) w.element("pk", {{"id", pk->ID}}, base64Encode(pk->Pub));
    return w.close().close().take();
}

omemo2::BundleKeys readBundle(std::string_view itemXML) {
    omemo2::BundleKeys bundle;
    auto doc = parseLenient(itemXML);
    if (!doc) return bundle;
    const XmlNode& root = doc->root;
    if (const XmlNode* spk = root.child("spk")) {
        // Zero stands for a missing or malformed id, which readDeviceID never returns as a value.
        bundle.SPKID = readDeviceID(spk->attr("id")).value_or(0);
        bundle.SPK = lenientBase64(spk->text);
    }
    bundle.SPKSig = lenientBase64(root.childText("spks"));
    bundle.IK = lenientBase64(root.childText("ik"));
    if (const XmlNode* prekeys = root.child("prekeys")) {
        for (const XmlNode& pk : prekeys->children) {
            if (pk.name.local != "pk") continue;
            const auto id = readDeviceID(pk.attr("id"));
            if (!id) continue;
            // A prekey whose text does not decode is still added, with an empty key, so its length
            // must be checked before use.
            bundle.Prekeys.push_back({*id, lenientBase64(pk.text)});
        }
    }
    return bundle;
}

Result<void> checkBundle(const omemo2::BundleKeys& bundle) {
    const auto ik = crypto::key32(bundle.IK);
    // The identity key is an Ed25519 key, so besides having 32 bytes it must also convert to
    // X25519.
    if (!ik || !omemo2::edToX25519(*ik)) return fail("the bundle's identity key is malformed");
    const auto spk = crypto::key32(bundle.SPK);
    // The length check has to come before the verification below, which views the signature as
    // exactly 64 bytes.
    if (!spk || bundle.SPKSig.size() != 64) return fail("the bundle's signed prekey is malformed");
    // The signature covers the 32 raw bytes of the signed prekey and ties it to the identity key.
    if (!crypto::ed25519Verify(*ik, *spk, std::span<const std::uint8_t, 64>(bundle.SPKSig.data(), 64))) {
        return fail(std::string(omemo2::errBadSignature));
    }
    // One prekey of 32 bytes is enough to pass, so an accepted bundle may still hold others of the
    // wrong length.
    const bool usable = std::any_of(bundle.Prekeys.begin(), bundle.Prekeys.end(),
                                    [](const omemo2::PreKeyPub& pk) { return pk.Pub.size() == 32; });
    if (!usable) return fail(std::string(omemo2::errNoPrekeys));
    return {};
}

}  // namespace velkin::e2e
