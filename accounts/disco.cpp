#include "accounts/disco.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "platform/encoding.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

}  // namespace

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
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
    return features;
}

std::string capsHash(std::string_view category, std::string_view type, std::string_view name,
                     const std::vector<std::string>& features) {
    std::string s = fmt::format("{}/{}//{}<", category, type, name);
    for (const auto& f : features) s += f + "<";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha1(), nullptr);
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

std::vector<std::string> Conn::capsFeatures() {
    const bool omemo = omemoOn();
    const bool openpgp = pgpOn();
    // What the features receive and answer; peers look here before they send it.
    std::vector<std::string_view> handled;
    for (const ConnFeature* feature : features_) {
        for (std::string_view f : feature->discoFeatures()) handled.push_back(f);
    }
    return capsFeatureList(handled, omemo, openpgp);
}

std::string Conn::capsVer() { return capsHash("client", "pc", "Velkin", capsFeatures()); }

std::string Conn::capsXML() {
    return fmt::format("<c xmlns='{}' hash='sha-1' node='{}' ver='{}'/>", xmpp::ns::caps, esc(capsNode), esc(capsVer()));
}

std::string Conn::domain() {
    std::lock_guard lock(mu_);
    const std::size_t at = cfg_.JID.find('@');
    return at == std::string::npos ? std::string() : cfg_.JID.substr(at + 1);
}

Conn::DiscoItemsOutcome Conn::discoItems(std::string_view jid) {
    ReplyOutcome r = rawWait("get", jid, fmt::format("<query xmlns='{}'/>", xmpp::ns::discoItems), discoItemsTimeout);
    if (r.error) return {{}, r.error};
    if (const auto* items = std::get_if<xmpp::DiscoItems>(&*r.value)) return {items->Items, std::nullopt};
    return {{}, Error(std::string(errUnexpectedReply))};
}

Conn::DiscoInfoOutcome Conn::discoInfo(std::string_view jid, std::chrono::nanoseconds timeout) {
    ReplyOutcome r = rawWait("get", jid, fmt::format("<query xmlns='{}'/>", xmpp::ns::discoInfo), timeout);
    if (r.error) return {{}, r.error};
    if (const auto* info = std::get_if<xmpp::DiscoResult>(&*r.value)) return {*info, std::nullopt};
    return {{}, Error(std::string(errUnexpectedReply))};
}

void Conn::answerDisco(const xmpp::IQ& iq) {
    std::string node;
    if (auto doc = lenientDecode(iq.Query)) node = std::string(doc->root.attr("node"));
    const std::vector<std::string> features = capsFeatures();
    const std::string current = std::string(capsNode) + "#" + capsHash("client", "pc", "Velkin", features);
    // An iq from the server itself has no sender to name.
    const std::string to = iq.From.empty() ? std::string() : fmt::format(" to='{}'", esc(iq.From));
    if (!node.empty() && node != current) {
        (void)raw(fmt::format("<iq type='error' id='{}'{}><error type='cancel'><item-not-found "
                              "xmlns='{}'/></error></iq>",
                              esc(iq.ID), to, xmpp::ns::stanzas));
        return;
    }
    std::string out = fmt::format("<iq type='result' id='{}'{}><query xmlns='{}'", esc(iq.ID), to, xmpp::ns::discoInfo);
    if (!node.empty()) out += fmt::format(" node='{}'", esc(node));
    out += "><identity category='client' type='pc' name='Velkin'/>";
    for (const auto& f : features) out += fmt::format("<feature var='{}'/>", esc(f));
    out += "</query></iq>";
    (void)raw(out);
}

}  // namespace velkin
