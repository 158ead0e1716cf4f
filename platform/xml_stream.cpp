/*
 * Turns the bytes of one XML stream into queued events by driving Expat in namespace mode and
 * rebuilding what Expat leaves out: namespace declarations as attributes and the exact source
 * bytes of an element. feed() appends input to buf_ before parsing it, because the callbacks cut
 * start tags and finished elements out of that buffer by absolute stream offset. depth_ steers the
 * callbacks: 1 is the root, 2 a child of the root that becomes an XmlDocument, deeper levels its
 * descendants. Events wait in events_ until pop(), and the first fault ends parsing for good.
 */
#include "platform/xml_stream.h"

#include <algorithm>

#include <expat.h>
#include <fmt/format.h>

namespace velkin {

namespace {

// Expat joins a namespace and a local name with this; a name cannot contain it.
constexpr char kSeparator = '\n';

// Expat leaves a name without a namespace bare, so a missing separator means an empty space.
// "urn:e", newline, "flag" becomes {"urn:e", "flag"}.
XmlName splitName(const char* expatName) {
    const std::string_view n(expatName);
    const std::size_t sep = n.rfind(kSeparator);
    if (sep == std::string_view::npos) return {"", std::string(n)};
    return {std::string(n.substr(0, sep)), std::string(n.substr(sep + 1))};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Attribute names of a start tag as written, in order. The tag is well-formed: Expat has
// accepted it before calling us.
std::vector<std::string_view> rawAttributeNames(std::string_view tag) {
    // The views point into the tag's bytes and last only as long as those do. <a x = '1'
    // xmlns:p='u'> gives x and xmlns:p; an empty tag gives an empty list.
    std::vector<std::string_view> names;
    std::size_t i = 1;
    while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
    while (i < tag.size()) {
        while (i < tag.size() && isSpace(tag[i])) ++i;
        if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
        const std::size_t start = i;
        while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '=') ++i;
        names.push_back(tag.substr(start, i - start));
        while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
        if (i >= tag.size()) break;
        const char q = tag[i];
        // Jumping to the matching quote keeps blanks, = and > inside a value from being read as
        // the next name.
        const std::size_t close = tag.find(q, i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
    }
    return names;
}

}  // namespace

struct XmlStreamParser::Impl {
    XML_Parser parser = nullptr;
    ~Impl() {
        if (parser) XML_ParserFree(parser);
    }
};

namespace {

XmlStreamParser* self(void* data) { return static_cast<XmlStreamParser*>(data); }

}  // namespace

XmlStreamParser::XmlStreamParser(XmlLimits limits) : impl_(std::make_unique<Impl>()), limits_(limits) {
    XML_Parser p = XML_ParserCreateNS("UTF-8", kSeparator);
    impl_->parser = p;
    // With a fault already recorded, feed() skips its parse loop and never hands Expat the null
    // handle.
    if (!p) {
        fault_ = XmlStreamFault::notWellFormed;
        error_ = "xml: out of memory";
        return;
    }
    // Expat passes this pointer back to the callbacks, so the object must stay at one address; the
    // deleted copy operations also rule out an implicit move.
    XML_SetUserData(p, this);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(
        p, [](void* d, const XML_Char* name, const XML_Char** atts) { self(d)->onStart(name, atts); },
        [](void* d, const XML_Char* name) { self(d)->onEnd(name); });
    XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) { self(d)->onText(s, len); });
    XML_SetStartNamespaceDeclHandler(
        p, [](void* d, const XML_Char* prefix, const XML_Char* uri) { self(d)->onNamespace(prefix, uri); });
    // Expat reports the DOCTYPE before it reads the declarations inside, so nested entities are
    // refused before one is defined.
    XML_SetStartDoctypeDeclHandler(p, [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        self(d)->refuse(XmlStreamFault::restrictedXml, "xml: a DOCTYPE is not allowed in the stream");
    });
    XML_SetEntityDeclHandler(p, [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
        self(d)->refuse(XmlStreamFault::restrictedXml, "xml: entity declarations are not allowed in the stream");
    });
    XML_SetProcessingInstructionHandler(p, [](void* d, const XML_Char*, const XML_Char*) {
        self(d)->refuse(XmlStreamFault::restrictedXml,
                        "xml: processing instructions are not allowed in the stream");
    });
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
XmlStreamParser::~XmlStreamParser() = default;

// Meant to run inside an Expat callback. The first fault wins, since Expat may still deliver a
// callback after a stop. XML_FALSE makes the stop final: XML_Parse returns an error and feed()
// finds fault_ already set.
void XmlStreamParser::refuse(XmlStreamFault fault, std::string message) {
    if (fault_ != XmlStreamFault::none) return;
    fault_ = fault;
    error_ = std::move(message);
    XML_StopParser(impl_->parser, XML_FALSE);
}

// Expat reports an element's declarations before its start tag, so they wait here for the onStart
// that follows. A null prefix means the default namespace.
void XmlStreamParser::onNamespace(const char* prefix, const char* uri) {
    pendingDecls_.push_back({prefix ? prefix : "", uri ? uri : ""});
}

// Expat's atts is a null-terminated run of name and value pairs without declarations. For <m a='1'
// xmlns:p='u' p:b='2'> it holds a and b while pendingDecls_ holds p; the raw names a, xmlns:p, p:b
// then pick the source in turn, giving a, xmlns:p, b.
std::vector<XmlAttr> XmlStreamParser::mergeAttributes(std::string_view startTag, const char** atts) {
    std::vector<XmlAttr> out;
    std::size_t expatCount = 0;
    while (atts[expatCount * 2]) ++expatCount;
    out.reserve(expatCount + pendingDecls_.size());
    auto declAttr = [](const XmlBinding& b) {
        return b.prefix.empty() ? XmlAttr{{"", "xmlns"}, b.uri} : XmlAttr{{"xmlns", b.prefix}, b.uri};
    };
    // Without declarations Expat's order is already the written one, so the tag need not be
    // scanned.
    if (pendingDecls_.empty()) {
        for (std::size_t k = 0; k < expatCount; ++k) out.push_back({splitName(atts[2 * k]), atts[2 * k + 1]});
        return out;
    }
    // Expat drops namespace declarations from the attribute list; put them back where they
    // were written.
    std::vector<bool> used(pendingDecls_.size(), false);
    std::size_t next = 0;
    for (std::string_view raw : rawAttributeNames(startTag)) {
        if (raw == "xmlns" || raw.starts_with("xmlns:")) {
            const std::string_view prefix = raw == "xmlns" ? std::string_view() : raw.substr(6);
            for (std::size_t k = 0; k < pendingDecls_.size(); ++k) {
                if (!used[k] && pendingDecls_[k].prefix == prefix) {
                    used[k] = true;
                    out.push_back(declAttr(pendingDecls_[k]));
                    break;
                }
            }
        } else if (next < expatCount) {
            out.push_back({splitName(atts[2 * next]), atts[2 * next + 1]});
            ++next;
        }
    }
    // Adds whatever the raw names did not place. With an empty startTag that is everything,
    // declarations first.
    for (std::size_t k = 0; k < pendingDecls_.size(); ++k) {
        if (!used[k]) out.push_back(declAttr(pendingDecls_[k]));
    }
    for (; next < expatCount; ++next) out.push_back({splitName(atts[2 * next]), atts[2 * next + 1]});
    return out;
}

void XmlStreamParser::onStart(const char* name, const char** atts) {
    XML_Parser p = impl_->parser;
    // Offsets count from the start of the stream; subtract bufBase_ before indexing buf_.
    const auto index = static_cast<uint64_t>(XML_GetCurrentByteIndex(p));
    const auto count = static_cast<uint64_t>(XML_GetCurrentByteCount(p));
    ++depth_;
    // The root takes one level, hence the + 1: with maxDepth 64 the refusal comes at depth_ 66,
    // the 65th element nested below the root.
    if (depth_ > limits_.maxDepth + 1) {
        refuse(XmlStreamFault::policyViolation,
               fmt::format("xml: elements nested deeper than {} levels", limits_.maxDepth));
        return;
    }
    const std::string_view tag =
        index >= bufBase_ && index - bufBase_ + count <= buf_.size()
            ? std::string_view(buf_).substr(index - bufBase_, count)
            : std::string_view();
    std::vector<XmlAttr> attrs = mergeAttributes(tag, atts);
    pendingDecls_.clear();
    const uint64_t tagEnd = index + count;

    if (depth_ == 1) {
        XmlStreamEvent ev;
        ev.kind = XmlStreamEvent::Kind::streamStart;
        ev.name = splitName(name);
        ev.attrs = std::move(attrs);
        rootScope_.clear();
        XmlNode probe;
        probe.attrs = ev.attrs;
        pushDeclarations(rootScope_, probe);
        events_.push_back(std::move(ev));
        // The event now owns copies of the name and attributes, so trim() may drop the tag's
        // bytes.
        safePoint_ = tagEnd;
        return;
    }
    XmlNode node;
    node.name = splitName(name);
    node.attrs = std::move(attrs);
    if (depth_ == 2) {
        // Node offsets count from here, not from the stream start. In
        // <message><body>hi</body></message> the body gets outerBegin 9 and innerBegin 15, and
        // onEnd later sets innerEnd 17 and outerEnd 24.
        elementStart_ = index;
        current_ = XmlDocument();
        node.innerBegin = node.innerEnd = tagEnd - elementStart_;
        node.outerBegin = 0;
        node.outerEnd = node.innerEnd;
        current_.root = std::move(node);
        path_.assign(1, &current_.root);
    } else {
        node.innerBegin = node.innerEnd = tagEnd - elementStart_;
        node.outerBegin = index - elementStart_;
        node.outerEnd = node.innerEnd;
        auto& siblings = path_.back()->children;
        // Growing this vector may move earlier siblings, but those are closed and gone from path_,
        // which holds just the open chain. The stored pointers therefore stay valid.
        siblings.push_back(std::move(node));
        path_.push_back(&siblings.back());
    }
    startTagEnds_.push_back(tagEnd);
    if (tagEnd - elementStart_ > limits_.maxBytes) {
        refuse(XmlStreamFault::policyViolation,
               fmt::format("xml: element larger than {} bytes", limits_.maxBytes));
    }
}

void XmlStreamParser::onEnd(const char* name) {
    XML_Parser p = impl_->parser;
    if (depth_ == 1) {
        XmlStreamEvent ev;
        ev.kind = XmlStreamEvent::Kind::streamEnd;
        ev.name = splitName(name);
        events_.push_back(std::move(ev));
        depth_ = 0;
        safePoint_ = static_cast<uint64_t>(XML_GetCurrentByteIndex(p) + XML_GetCurrentByteCount(p));
        return;
    }
    if (depth_ < 2 || path_.empty()) return;
    const auto index = static_cast<uint64_t>(XML_GetCurrentByteIndex(p));
    const auto count = static_cast<uint64_t>(XML_GetCurrentByteCount(p));
    XmlNode* node = path_.back();
    uint64_t outerEnd;
    if (count == 0) {  // the end of an empty-element tag such as <a/>
        node->innerEnd = node->innerBegin;
        // Expat places this event after the tag with zero length, so the remembered end of the
        // start tag is also the element's end.
        outerEnd = startTagEnds_.back();
    } else {
        node->innerEnd = index - elementStart_;
        outerEnd = index + count;
    }
    node->outerEnd = outerEnd - elementStart_;
    path_.pop_back();
    startTagEnds_.pop_back();
    --depth_;
    if (depth_ == 1) {
        // trim() keeps everything from elementStart_ on while an element is open, so the
        // subtraction cannot wrap. The copy must come before safePoint_ moves past these bytes.
        const std::size_t from = elementStart_ - bufBase_;
        current_.bytes.assign(buf_, from, outerEnd - elementStart_);
        XmlStreamEvent ev;
        ev.kind = XmlStreamEvent::Kind::element;
        ev.element = std::move(current_);
        current_ = XmlDocument();
        events_.push_back(std::move(ev));
        safePoint_ = outerEnd;
    }
}

// Expat may deliver one run of text in several calls, so it is appended. Text directly under the
// root, such as blanks between stanzas, yields no event and merely advances safePoint_ so it does
// not pile up in buf_.
void XmlStreamParser::onText(const char* s, int len) {
    if (depth_ >= 2 && !path_.empty()) {
        path_.back()->text.append(s, static_cast<std::size_t>(len));
        return;
    }
    if (depth_ == 1) {
        XML_Parser p = impl_->parser;
        safePoint_ = static_cast<uint64_t>(XML_GetCurrentByteIndex(p) + XML_GetCurrentByteCount(p));
    }
}

// Moves bufBase_ by exactly what is erased, so bufBase_ + buf_.size() stays the total received.
// With bufBase_ 100 and safePoint_ 160 outside an element, 60 bytes go.
void XmlStreamParser::trim() {
    const uint64_t keepFrom = depth_ >= 2 ? elementStart_ : safePoint_;
    if (keepFrom <= bufBase_) return;
    const uint64_t drop = std::min<uint64_t>(keepFrom - bufBase_, buf_.size());
    buf_.erase(0, drop);
    bufBase_ += drop;
}

Result<void> XmlStreamParser::feed(std::string_view bytes) {
    // Pieces of 1 MiB fit the int that XML_Parse takes and bring the limit check round after each
    // one.
    constexpr std::size_t kPiece = 1 << 20;
    while (fault_ == XmlStreamFault::none && !bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kPiece);
        bytes.remove_prefix(piece.size());
        buf_.append(piece);
        const XML_Status status =
            XML_Parse(impl_->parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE);
        // After refuse() XML_Parse fails too, but with a generic abort code; the second test keeps
        // the callback's own fault and message.
        if (status != XML_STATUS_OK && fault_ == XmlStreamFault::none) {
            const XML_Error code = XML_GetErrorCode(impl_->parser);
            fault_ = XmlStreamFault::notWellFormed;
            error_ = fmt::format("xml: {} at line {}, column {}", XML_ErrorString(code),
                                 XML_GetCurrentLineNumber(impl_->parser),
                                 XML_GetCurrentColumnNumber(impl_->parser));
        }
        if (fault_ != XmlStreamFault::none) break;
        trim();
        // What Expat still holds unparsed counts too: a start tag or text that never ends.
        const uint64_t held = bufBase_ + buf_.size() - (depth_ >= 2 ? elementStart_ : safePoint_);
        if (held > limits_.maxBytes) {
            fault_ = XmlStreamFault::policyViolation;
            error_ = fmt::format("xml: element larger than {} bytes", limits_.maxBytes);
        }
    }
    // A later call lands here directly, since the loop above does not run once a fault is set.
    // Events queued before the fault can still be popped.
    if (fault_ != XmlStreamFault::none) {
        buf_.clear();
        buf_.shrink_to_fit();
        return fail(error_);
    }
    return {};
}

std::optional<XmlStreamEvent> XmlStreamParser::pop() {
    if (events_.empty()) return std::nullopt;
    XmlStreamEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

}  // namespace velkin
