// Incremental parser for one XML stream (an XMPP stream): bytes go in as they arrive, and out
// come the root's start tag, each complete top-level element as a tree with its exact bytes,
// and the root's end tag. The stream is restricted XML: a DOCTYPE, entity declarations and
// processing instructions end it, nothing is ever expanded, and depth and element size are bounded.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/xml.h"

namespace velkin {

// Why a stream was refused, so the owner can name it in its own protocol (for XMPP: the stream
// error conditions not-well-formed, restricted-xml and policy-violation).
enum class XmlStreamFault { none, notWellFormed, restrictedXml, policyViolation };

struct XmlStreamEvent {
    enum class Kind { streamStart, element, streamEnd };
    Kind kind = Kind::element;
    XmlName name;                // the root's name (streamStart, streamEnd)
    std::vector<XmlAttr> attrs;  // the root's attributes (streamStart)
    XmlDocument element;         // a complete child of the root (element)
};

class XmlStreamParser {
public:
    explicit XmlStreamParser(XmlLimits limits = {});
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser&) = delete;
    XmlStreamParser& operator=(const XmlStreamParser&) = delete;

    // Parses more bytes; complete events are queued for pop(). After an error the parser is
    // dead and every later call returns the same error.
    [[nodiscard]] Result<void> feed(std::string_view bytes);
    std::optional<XmlStreamEvent> pop();

    // Bindings declared on the root: the scope in which the top-level elements were written.
    const XmlScope& streamScope() const { return rootScope_; }
    XmlStreamFault fault() const { return fault_; }

    // Expat calls these; they are public only for its C callbacks.
    void onStart(const char* name, const char** atts);
    void onEnd(const char* name);
    void onText(const char* s, int len);
    void onNamespace(const char* prefix, const char* uri);
    void refuse(XmlStreamFault fault, std::string message);

private:
    struct Impl;
    std::vector<XmlAttr> mergeAttributes(std::string_view startTag, const char** atts);
    void trim();

    std::unique_ptr<Impl> impl_;
    XmlLimits limits_;
    std::string buf_;        // bytes from absolute offset bufBase_ on that events may still need
    uint64_t bufBase_ = 0;
    uint64_t safePoint_ = 0;  // nothing before this absolute offset is needed any more
    std::size_t depth_ = 0;
    uint64_t elementStart_ = 0;
    XmlDocument current_;
    std::vector<XmlNode*> path_;
    std::vector<uint64_t> startTagEnds_;
    std::vector<XmlBinding> pendingDecls_;
    XmlScope rootScope_;
    std::deque<XmlStreamEvent> events_;
    XmlStreamFault fault_ = XmlStreamFault::none;
    std::string error_;
};

}  // namespace velkin
