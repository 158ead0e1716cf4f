// The signcrypt element: written by hand (it is small and fixed) and read with Expat, which
// gives the byte offsets needed to hand the payload on exactly as the sender wrote it.
#include <expat.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "e2e/ox/ox.h"
#include "platform/id.h"
#include "platform/utf8.h"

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
    std::uint8_t first = 0;
    randomBytes({&first, 1});
    Bytes padding(first % 120 + 24);
    randomBytes(padding);
    return base64Encode(padding, Base64::standardRaw);
}

std::string signcrypt(std::span<const std::string> to, std::string_view payload, Time now) {
    std::string out = "<signcrypt xmlns='urn:xmpp:openpgp:0'>";
    for (const auto& jid : to) out += "<to jid='" + xmlEsc(toLower(jid)) + "'/>";
    out += "<time stamp='" + now.utc().rfc3339() + "'/><rpad>" + rpad() + "</rpad><payload>";
    out.append(payload);
    out += "</payload></signcrypt>";
    return out;
}

namespace {

// Expat reports names as "namespace local" (or just "local" without a namespace).
constexpr char nameSeparator = ' ';
constexpr std::string_view signcryptName = "urn:xmpp:openpgp:0 signcrypt";

std::string_view localName(std::string_view name) {
    size_t cut = name.rfind(nameSeparator);
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// What the reader collects; children are matched by their local name, as peers vary in
// whether they repeat the namespace.
struct Reading {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool notSigncrypt = false;
    std::vector<std::string> to;
    std::optional<std::string> stamp;
    bool inPayload = false;
    XML_Index payloadStart = 0;
    std::string_view text;
    std::string payload;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& r = *static_cast<Reading*>(data);
    ++r.depth;
    if (r.depth == 1) {
        if (std::string_view(name) != signcryptName) {
            r.notSigncrypt = true;
            XML_StopParser(r.parser, XML_FALSE);
        }
        return;
    }
    if (r.depth != 2) return;
    auto attribute = [&](std::string_view wanted) -> std::optional<std::string> {
        for (size_t i = 0; attributes[i]; i += 2) {
            if (localName(attributes[i]) == wanted) return std::string(attributes[i + 1]);
        }
        return std::nullopt;
    };
    std::string_view local = localName(name);
    if (local == "to") {
        r.to.push_back(toLower(attribute("jid").value_or("")));
    } else if (local == "time") {
        r.stamp = attribute("stamp").value_or("");
    } else if (local == "payload") {
        r.inPayload = true;
        r.payloadStart = XML_GetCurrentByteIndex(r.parser) + XML_GetCurrentByteCount(r.parser);
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& r = *static_cast<Reading*>(data);
    if (r.depth == 2 && r.inPayload) {
        r.inPayload = false;
        XML_Index end = XML_GetCurrentByteIndex(r.parser);
        // <payload/> ends inside its own start tag: nothing in between.
        r.payload = end > r.payloadStart
                        ? std::string(r.text.substr(static_cast<size_t>(r.payloadStart),
                                                    static_cast<size_t>(end - r.payloadStart)))
                        : std::string();
    }
    --r.depth;
}

// A document type could declare entities; a signcrypt element never needs one.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<Reading*>(data)->parser, XML_FALSE);
}

}  // namespace

Result<Signcrypted> parseSigncrypt(std::string_view element, std::string_view signer) {
    const auto notSigncrypt = [] { return fail("ox: the content is not a signcrypt element"); };
    if (element.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return notSigncrypt();

    // The encoding is fixed: offsets into the text must stay offsets into what we return.
    XML_Parser parser = XML_ParserCreateNS("UTF-8", nameSeparator);
    if (!parser) return fail("ox: out of memory reading the signcrypt element");
    Reading r;
    r.parser = parser;
    r.text = element;
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_Status status = XML_Parse(parser, element.data(), static_cast<int>(element.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || r.notSigncrypt) return notSigncrypt();

    Signcrypted out;
    out.to = std::move(r.to);
    out.payload = std::move(r.payload);
    out.signer = std::string(signer);
    if (r.stamp) {
        if (auto parsed = parseRFC3339(*r.stamp)) out.time = *parsed;
    }
    if (out.to.empty() || out.time.isZero()) return fail("ox: the signcrypt element lacks to or time");
    return out;
}

}  // namespace velkin::ox
