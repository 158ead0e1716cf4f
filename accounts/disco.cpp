/*
 * Computes what an account tells others about its abilities, and asks other addresses about
 * theirs. The feature list is gathered from the connection's feature objects and the two
 * encryption switches, then sorted and hashed. The capabilities element and the answers to
 * discovery queries are built from that same list, so the hash a peer sees matches the list it can
 * fetch. Outgoing queries wait for their reply and return either the decoded payload or an error.
 */
#include "accounts/disco.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "platform/encoding.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

}  // namespace

// Copies the views into strings of its own, so the result does not depend on the lifetime of what
// was passed in. Discovery and capabilities are included even when nothing is handled.
std::vector<std::string> capsFeatureList(const std::vector<std::string_view>& handled, bool omemo, bool openpgp) {
    std::vector<std::string> features = {std::string(xmpp::ns::discoInfo), std::string(xmpp::ns::caps)};
    for (std::string_view f : handled) features.emplace_back(f);
    if (omemo) {
        features.push_back(std::string(xmpp::ns::omemo2) + ":devices+notify");
        features.push_back(std::string(xmpp::ns::omemo1) + ".devicelist+notify");
    }
    if (openpgp) {
        features.push_back(std::string(xmpp::ns::openpgp) + ":public-keys+notify");
        features.emplace_back(xmpp::ns::openpgpIM);
    }
    // unique drops only equal neighbours, so the sort has to come first. The order also feeds
    // capsHash, where another order would give another hash.
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
}

// Hashes one string built as "client/pc//Velkin<" followed by each feature and a "<". The gap
// between the two slashes is the empty language. The features are taken in the order given, so the
// caller must pass them sorted and without duplicates.
std::string capsHash(std::string_view category, std::string_view type, std::string_view name,
                     const std::vector<std::string>& features) {
    std::string s = fmt::format("{}/{}//{}<", category, type, name);
    for (const auto& f : features) s += f + "<";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha1(), nullptr);
    // Only the n bytes written are encoded: 20 for SHA-1, which gives 28 characters of base64.
    return base64Encode(std::span<const std::uint8_t>(digest, n));
}

// ---- on a connection ----

bool Conn::omemoOn() {
    std::lock_guard lock(mu_);
    return cfg_.OMEMO && !app_.server;
}

bool Conn::pgpOn() {
    std::lock_guard lock(mu_);
    return cfg_.OpenPGP && !app_.server;
}

// The two switches are read first, each under its own short lock, and this function holds no lock
// while it asks the features.
std::vector<std::string> Conn::capsFeatures() {
    const bool omemo = omemoOn();
    const bool openpgp = pgpOn();
    // What the features receive and answer; peers look here before they send it.
    std::vector<std::string_view> handled;
    // The views outlive the vectors that discoFeatures returns, so a feature must return views of
    // lasting text such as constants.
    for (const ConnFeature* feature : features_) {
        for (std::string_view f : feature->discoFeatures()) handled.push_back(f);
    }
    return capsFeatureList(handled, omemo, openpgp);
}

// Computed anew on each call, so a changed switch shows in the next hash.
std::string Conn::capsVer() { return capsHash("client", "pc", "Velkin", capsFeatures()); }

std::string Conn::capsXML() {
    return XmlWriter::emptyElement("c", {{"xmlns", xmpp::ns::caps}, {"hash", "sha-1"}, {"node", capsNode}, {"ver", capsVer()}});
}

std::string Conn::domain() {
    std::lock_guard lock(mu_);
    const std::size_t at = cfg_.JID.find('@');
    return at == std::string::npos ? std::string() : cfg_.JID.substr(at + 1);
}

// The error is checked first because the value is dereferenced right after. A reply with some
// other payload becomes the "unexpected reply" error, not an empty list.
Conn::DiscoItemsOutcome Conn::discoItems(std::string_view jid) {
    ReplyOutcome r = rawWait("get", jid, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::discoItems}}), discoItemsTimeout);
    if (r.error) return {{}, r.error};
    if (const auto* items = std::get_if<xmpp::DiscoItems>(&*r.value)) return {items->Items, std::nullopt};
    return {{}, Error(std::string(errUnexpectedReply))};
}

Conn::DiscoInfoOutcome Conn::discoInfo(std::string_view jid, std::chrono::nanoseconds timeout) {
    ReplyOutcome r = rawWait("get", jid, XmlWriter::emptyElement("query", {{"xmlns", xmpp::ns::discoInfo}}), timeout);
    if (r.error) return {{}, r.error};
    if (const auto* info = std::get_if<xmpp::DiscoResult>(&*r.value)) return {*info, std::nullopt};
    return {{}, Error(std::string(errUnexpectedReply))};
}

void Conn::answerDisco(const xmpp::IQ& iq) {
    std::string node;
    // A payload that cannot be decoded leaves the node empty and is answered like a query without
    // one.
    if (auto doc = lenientDecode(iq.Query)) node = std::string(doc->root.attr("node"));
    const std::vector<std::string> features = capsFeatures();
    // The hash is taken from the very list that is sent below, so a switch changed meanwhile
    // cannot make the two disagree.
    const std::string current = std::string(capsNode) + "#" + capsHash("client", "pc", "Velkin", features);
    // An iq from the server itself has no sender to name.
    const XmlWriter::Attr to{"to", iq.From, XmlWriter::Omit::whenEmpty};
    XmlWriter w;
    // A node with an older hash is refused, since today's list would not match the hash the peer
    // asked about.
    if (!node.empty() && node != current) {
        w.open("iq", {{"type", "error"}, {"id", iq.ID}, to});
        w.open("error", {{"type", "cancel"}}).empty("item-not-found", {{"xmlns", xmpp::ns::stanzas}}).close();
        w.close();
        (void)raw(w.take());
        return;
    }
    w.open("iq", {{"type", "result"}, {"id", iq.ID}, to});
    w.open("query", {{"xmlns", xmpp::ns::discoInfo}, {"node", node, XmlWriter::Omit::whenEmpty}});
    // These three values must equal the ones given to capsHash, or a peer that recomputes the hash
    // will get a different one.
    w.empty("identity", {{"category", "client"}, {"type", "pc"}, {"name", "Velkin"}});
    for (const auto& f : features) w.empty("feature", {{"var", f}});
    w.close();
    w.close();
    (void)raw(w.take());
}

}  // namespace velkin
