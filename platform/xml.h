// XML elements as trees with their exact received bytes, escaping for texts we build, and a
// lenient parser for fragments servers send us (missing end tags supplied, unknown entities kept).
// The streaming parser for a whole XMPP stream is in xml_stream.h; both produce these types.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace velkin {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A namespace-qualified name. An attribute without a prefix has no namespace. Namespace
// declarations stay ordinary attributes: `xmlns` is {"", "xmlns"} and `xmlns:p` is {"xmlns", "p"}.
struct XmlName {
    std::string space;
    std::string local;
    bool operator==(const XmlName&) const = default;
};

struct XmlAttr {
    XmlName name;
    std::string value;  // entities decoded
    bool operator==(const XmlAttr&) const = default;
};

// One element with every child element. `text` is the character data directly inside the element
// (children's text excluded). `innerBegin`/`innerEnd` locate the exact bytes between the start and
// the end tag inside the document the element was parsed from (see XmlDocument::inner);
// `outerBegin`/`outerEnd` the element's own bytes, start tag to end tag (an end tag the parser
// supplied takes no bytes).
struct XmlNode {
    XmlName name;
    std::vector<XmlAttr> attrs;  // in document order, namespace declarations included
    std::vector<XmlNode> children;
    std::string text;
    std::size_t innerBegin = 0;
    std::size_t innerEnd = 0;
    std::size_t outerBegin = 0;
    std::size_t outerEnd = 0;

    // The value of the first attribute with this local name and no namespace, or "".
    std::string_view attr(std::string_view local) const;
    const XmlAttr* findAttr(std::string_view space, std::string_view local) const;
    // First child with this local name in any namespace / in exactly this namespace.
    const XmlNode* child(std::string_view local) const;
    const XmlNode* child(std::string_view space, std::string_view local) const;
    // Character data of the first child with this local name, or "".
    std::string_view childText(std::string_view local) const;
};

// A prefix binding in force at some point of a document; prefix "" is the default namespace.
struct XmlBinding {
    std::string prefix;
    std::string uri;
    bool operator==(const XmlBinding&) const = default;
};
using XmlScope = std::vector<XmlBinding>;

// Adds the declarations carried by an element's attributes to a scope (later entries win).
void pushDeclarations(XmlScope& scope, const XmlNode& node);
// The namespace a prefix is bound to in a scope, or nullptr.
const std::string* lookupPrefix(const XmlScope& scope, std::string_view prefix);

// An element together with the bytes it was parsed from.
struct XmlDocument {
    std::string bytes;  // the element's whole text, start tag to end tag
    XmlNode root;

    std::string_view inner(const XmlNode& node) const {
        return std::string_view(bytes).substr(node.innerBegin, node.innerEnd - node.innerBegin);
    }
};

// Escapes a value for XML text or attribute content: & < > " ' tab LF CR become references, and
// every character XML does not allow, or byte that is not valid UTF-8, becomes U+FFFD.
std::string xmlEscape(std::string_view text);
void appendXmlEscaped(std::string& out, std::string_view text);

// Writes an element back as self-contained XML: its local name with a default namespace
// declaration for its namespace, the declarations of `scope` it needs but does not carry,
// its attributes as received (escaped again), its inner bytes unchanged, the end tag.
std::string writeElement(const XmlName& name, const std::vector<XmlAttr>& attrs,
                         std::string_view innerXml, const XmlScope& scope);

struct XmlLimits {
    std::size_t maxDepth = 256;
    std::size_t maxBytes = 16u << 20;
};

// Parses the first element of a fragment leniently: end tags that are missing are supplied (also
// at the end of the input), a stray end tag closes the elements it names, unknown entities stay
// as text, unquoted attribute values are accepted, DOCTYPE, comments and processing instructions
// are skipped and nothing is ever expanded. `scope` holds bindings in force around the fragment
// (a raw inner text may use prefixes declared on an ancestor); an unbound prefix stays as the
// namespace itself. Fails only when there is no element, or on the limits.
[[nodiscard]] Result<XmlDocument> parseLenient(std::string_view fragment, const XmlScope& scope = {},
                                 XmlLimits limits = {});

// The element's own character data from its inner XML: top-level text concatenated, child
// elements skipped whole; stops at the first error keeping what was collected.
std::string innerText(std::string_view innerXml);

}  // namespace velkin
