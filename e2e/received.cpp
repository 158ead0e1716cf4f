/*
 * Builds the outcome of an encrypted message for each way it can turn out, and sends the eventing
 * requests over a connection. Content takes one path: readEnvelopeContent splits it into body text
 * and other elements. sentTextOf and ownCopy wrap bare content in an envelope and use that same
 * path, so what is kept at sending is read back by the same rules. Each request waits at most 15
 * s, and its failure is returned as an error.
 */
#include "e2e/received.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "accounts/iq.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {

using namespace std::chrono_literals;

EncResult unreadable(std::string_view proto, std::string_view reason) {
    EncResult r;
    r.enc = true;
    r.failed = true;
    r.proto = std::string(proto);
    r.text = "[Encrypted message that this device could not read: " + std::string(reason) + "]";
    return r;
}

void readEnvelopeContent(const XmlDocument& envelope, EncResult& r) {
    const XmlNode& root = envelope.root;
    if (const XmlNode* content = root.child("content")) {
        XmlScope scope;
        // Each child is kept apart from its surroundings, so the prefixes declared on both
        // enclosing elements go along with it, outer ones first.
        pushDeclarations(scope, root);
        pushDeclarations(scope, *content);
        for (const XmlNode& child : content->children) {
            if (child.name.local == "body") {
                // A later body element replaces an earlier one.
                r.text = child.text;
            } else {
                r.other.push_back(contentElement(envelope, child, scope));
            }
        }
    }
    r.text = trimBlanks(r.text);
}

namespace {

// Content elements read as an envelope would carry them.
std::optional<XmlDocument> asEnvelope(std::string_view content) {
    // The content goes in as markup, unescaped, and elements without an xmlns of their own take
    // the envelope's namespace.
    auto doc = parseLenient("<envelope xmlns='" + std::string(xmpp::ns::sce) + "'><content>" + std::string(content) +
                            "</content></envelope>");
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

SentText sentTextOf(std::string_view content) {
    EncResult read;
    // Content that doesn't parse leaves both the body and the other elements empty.
    if (auto doc = asEnvelope(content)) readEnvelopeContent(*doc, read);
    SentText kept{.body = std::move(read.text), .other = {}};
    for (const xmpp::XMLElement& e : read.other) kept.other += writeElement(e.XMLName, e.Attr, e.InnerXML, e.Scope);
    return kept;
}

EncResult ownCopy(std::string_view proto, const SeenMsg* kept) {
    EncResult r;
    r.enc = true;
    r.proto = std::string(proto);
    if (!kept) {
        r.text = std::string(ownTextNotKept);
        return r;
    }
    if (!kept->Other.empty()) {
        if (auto doc = asEnvelope(kept->Other)) readEnvelopeContent(*doc, r);
    }
    // Set last, so that the kept body stands whatever readEnvelopeContent left in the text.
    r.text = kept->Body;
    return r;
}

EncResult readAgain(std::string_view proto, const SeenMsg& kept) {
    EncResult r;
    r.enc = true;
    r.proto = std::string(proto);
    // Failed but without a text, unlike unreadable(), which puts a reason there.
    if (kept.Body.empty()) {
        r.failed = true;
        return r;
    }
    r.text = kept.Body;
    r.warn = kept.Warn;
    return r;
}

xmpp::XMLElement contentElement(const XmlDocument& doc, const XmlNode& node, const XmlScope& scope) {
    xmpp::XMLElement e;
    e.XMLName = node.name;
    e.Attr = node.attrs;
    e.InnerXML = std::string(doc.inner(node));
    e.Scope = scope;
    return e;
}

std::string trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // For text of blanks only; substr would throw on npos. Otherwise "  hi " has first 2 and last
    // 3, which gives a length of 2.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

Result<std::vector<PepItem>> pepItems(Conn& conn, std::string_view to, std::string_view node, std::string_view itemID) {
    IQOutcome r = conn.iqWait("get", to, itemsRequestXML(node, itemID), 15s);
    if (r.error) return std::unexpected(*r.error);
    return readPepItems(r.iq.Query);
}

Result<void> pepPublish(Conn& conn, std::string_view node, std::string_view itemID, std::string_view payload,
                        std::string_view maxItems) {
    std::vector<PepOption> options = publishOptions(maxItems);
    std::vector<PepOption> refused;
    // Each refusal that names an option shortens the list by one, so the loop ends with success or
    // with a refusal that names none.
    for (;;) {
        IQOutcome r = conn.iqWait("set", "", publishRequestXML(node, itemID, payload, options), 15s);
        if (!r.error) break;
        // A server that won't take one of the options with the publish (ejabberd 23.01 knows
        // no pubsub#max_items there) is asked again without it; the node's configuration
        // says it afterwards.
        const auto named = refusedOption(r.iq.Error.Text, options);
        if (!named) return std::unexpected(*r.error);
        // Moved out before the erase, since the index no longer points at this option afterwards.
        refused.push_back(std::move(options[*named]));
        options.erase(options.begin() + static_cast<std::ptrdiff_t>(*named));
    }
    if (refused.empty()) return {};
    // The item is already published at this point, so an error returned below doesn't mean that
    // nothing went out.
    IQOutcome configured = conn.iqWait("set", "", configureRequestXML(node, refused), 15s);
    if (!configured.error) return {};
    // The server's own default stands where it is harmless (how many items a node keeps, or
    // whether it keeps them); keys that only contacts could read would leave everyone else's
    // devices unable to start a session.
    for (const auto& o : refused) {
        // With only pubsub#max_items refused the loop finds nothing and the publish counts as
        // done.
        if (o.field == accessModelField) {
            return std::unexpected(Error(fmt::format("{} can't be made readable by anyone: {}", node,
                                                     configured.error->message())));
        }
    }
    return {};
}

}  // namespace velkin::e2e
