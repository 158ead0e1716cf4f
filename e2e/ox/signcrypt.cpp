// The signcrypt element: written by hand (it is small and fixed) and read with the lenient
// XML reader, which hands the payload on byte for byte as the sender wrote it.
#include <cstdint>

#include <fmt/format.h>

#include "e2e/ox/ox.h"
#include "platform/id.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "xmpp/namespaces.h"

namespace velkin::ox {

std::string xmlEsc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string rpad() {
    Bytes padding(24 + randomBelow(143 - 24 + 1));
    randomBytes(padding);
    return base64Encode(padding, Base64::standardRaw);
}

std::string signcrypt(std::span<const std::string> to, std::string_view payload, Time now) {
    std::string out = fmt::format("<signcrypt xmlns='{}'>", xmpp::ns::openpgp);
    for (const auto& jid : to) out += "<to jid='" + xmlEsc(toLower(jid)) + "'/>";
    out += "<time stamp='" + now.utc().rfc3339() + "'/><rpad>" + rpad() + "</rpad><payload>";
    out.append(payload);
    out += "</payload></signcrypt>";
    return out;
}

Result<Signcrypted> parseSigncrypt(std::string_view element, std::string_view signer) {
    // Read leniently, as peers' XML varies; the signature has already vouched for the text.
    auto document = parseLenient(element, {}, XmlLimits{.maxBytes = maxBody});
    if (!document || document->root.name != XmlName{std::string(ns), "signcrypt"}) {
        return fail("ox: the content is not a signcrypt element");
    }
    // Children are matched by local name, whatever namespace a peer repeats on them.
    Signcrypted out;
    out.signer = std::string(signer);
    std::string_view stamp;
    for (const auto& child : document->root.children) {
        if (child.name.local == "to") {
            out.to.push_back(toLower(child.attr("jid")));
        } else if (child.name.local == "time") {
            stamp = child.attr("stamp");
        } else if (child.name.local == "payload") {
            out.payload = std::string(document->inner(child));
        }
    }
    if (auto parsed = parseRFC3339(stamp)) out.time = *parsed;
    if (out.to.empty() || out.time.isZero()) return fail("ox: the signcrypt element lacks to or time");
    return out;
}

}  // namespace velkin::ox
