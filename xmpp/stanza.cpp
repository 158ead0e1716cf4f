/*
 * Turns a parsed stanza into the flat record for its kind by walking the direct children of the
 * root and matching them mostly by local name. A repeated single-valued child therefore replaces
 * the earlier one, while lists grow in document order. The iq decoders share `iqPayload`, so they
 * agree on which child is the content. Decoders that keep raw XML take the whole `XmlDocument`,
 * because the inner text is cut from the document; those that keep it for later parsing also need
 * the stream's scope.
 */
#include "xmpp/stanza.h"

#include "xmpp/namespaces.h"

namespace velkin::xmpp {

// Worked out from `InnerXML` on each call; nothing is cached.
std::string XMLElement::String() const { return innerText(InnerXML); }

// The view points into `Attr`, so it ends with the element or with a change to that list. An
// attribute that is missing and one that is empty give the same result; use `Attr` itself where
// that matters.
std::string_view XMLElement::attr(std::string_view local) const {
    for (const auto& a : Attr) {
        if (a.name.space.empty() && a.name.local == local) return a.value;
    }
    return {};
}

// `Scope` is handed over because `InnerXML` may use prefixes that neither it nor `Attr` declares.
std::string XMLElement::xml() const { return writeElement(XMLName, Attr, InnerXML, Scope); }

// Writes the element out and parses that text anew on each call, so keep the result when several
// things are read from it.
Result<XmlDocument> XMLElement::parse() const { return parseLenient(xml(), Scope); }

namespace {

std::string_view attrOf(const XmlNode& n, std::string_view local) { return n.attr(local); }

// `child` must belong to `doc`, since `inner` cuts its text from that document. The text is
// copied, so the record doesn't depend on the document's buffer.
XMLElement keepRaw(const XmlDocument& doc, const XmlNode& child, const XmlScope& scope) {
    XMLElement e;
    e.XMLName = child.name;
    e.Attr = child.attrs;
    e.InnerXML.assign(doc.inner(child));
    // The scope around the child; the child's own declarations are already in `Attr`.
    e.Scope = scope;
    return e;
}

}  // namespace

// The pointer leads into `iq.children` and is valid as long as that tree is. Null means there is
// no payload, which callers have to check.
const XmlNode* iqPayload(const XmlNode& iq) {
    for (const auto& c : iq.children) {
        if (c.name.local == "error") continue;
        // Skipped in its own namespace alone; a `bind` from another namespace counts as a payload.
        // `error` above is skipped in whatever namespace it comes.
        if (c.name.local == "bind" && c.name.space == ns::bind) continue;
        return &c;
    }
    return nullptr;
}

std::string errorCondition(const XmlNode& error) {
    std::string condition;
    for (const auto& c : error.children) {
        // No break, so the last match stands: `<text/><conflict/>` gives "conflict", and an error
        // holding nothing but `text` gives "".
        if (c.name.local != "text") condition = c.name.local;
    }
    return condition;
}

Chat decodeChat(const XmlDocument& doc, const XmlScope& streamScope) {
    const XmlNode& m = doc.root;
    Chat chat;
    chat.Remote = attrOf(m, "from");
    chat.Type = attrOf(m, "type");
    chat.ID = attrOf(m, "id");
    // `xml:lang` is in the XML namespace, so the lookup by plain local name wouldn't find it.
    if (const XmlAttr* lang = m.findAttr(kXmlNamespace, "lang")) chat.Lang = lang->value;
    XmlScope scope;  // built only when a child is kept raw
    bool scopeBuilt = false;
    for (const auto& c : m.children) {
        const std::string& local = c.name.local;
        if (local == "body") {
            chat.Text = c.text;
        } else if (local == "subject") {
            chat.Subject = c.text;
            chat.HasSubject = true;
        } else if (local == "thread") {
            chat.Thread = c.text;
        } else if (local == "origin-id") {
            chat.OriginID = attrOf(c, "id");
        } else if (local == "stanza-id") {
            // `Xmlns` is the attribute as written on the element, while the name holds the
            // resolved namespace; they differ when the namespace comes from a prefix or an
            // ancestor.
            chat.StanzaID = {c.name, c.text, std::string(attrOf(c, "xmlns")), std::string(attrOf(c, "id")),
                             std::string(attrOf(c, "by"))};
        } else if (local == "delay") {
            // XEP-0082 date-times are RFC 3339 profiles
            auto stamp = parseRFC3339(attrOf(c, "stamp"));
            // An unreadable stamp resets the field, even if an earlier `delay` had set it.
            chat.Stamp = stamp ? *stamp : Time();
        } else if (local == "x" && c.name.space == ns::oob) {
            chat.Oob = {c.name, std::string(c.childText("url")), std::string(c.childText("desc"))};
        } else {
            // Copying the stream's scope is put off until the first raw child and done once per
            // message.
            if (!scopeBuilt) {
                scope = streamScope;
                // Added after the stream's bindings, so that a prefix the message declares again
                // takes the nearer meaning.
                pushDeclarations(scope, m);
                scopeBuilt = true;
            }
            // This push and the next go together: `Other[i]` has to describe `OtherElem[i]`.
            chat.OtherElem.push_back(keepRaw(doc, c, scope));
            chat.Other.push_back(c.text);  // what String() gives, already known from the parse
        }
    }
    return chat;
}

Presence decodePresence(const XmlNode& p) {
    Presence out;
    out.From = attrOf(p, "from");
    out.To = attrOf(p, "to");
    out.Type = attrOf(p, "type");
    out.ID = attrOf(p, "id");
    for (const auto& c : p.children) {
        const std::string& local = c.name.local;
        if (local == "show") {
            out.Show = c.text;
        } else if (local == "status") {
            out.Status = c.text;
        } else if (local == "priority") {
            out.Priority = c.text;
        } else if (local == "delay" && c.name.space == ns::delay) {
            // Kept as text, unlike a message's stamp, so an unreadable value passes through here.
            out.DelayStamp = attrOf(c, "stamp");
        } else if (local == "x") {
            for (const auto& item : c.children) {
                if (item.name.local == "status" && c.name.space == ns::mucUser) {
                    // A `status` without a code, or with an empty one, adds nothing.
                    if (const XmlAttr* a = item.findAttr("", "code"); a && !a->value.empty())
                        out.RoomStatus.push_back(a->value);
                    continue;
                }
                if (item.name.local != "item") continue;
                // `findAttr` tells a missing attribute from an empty one, so an `item` lacking
                // `jid` leaves the value of an earlier item in place.
                if (const XmlAttr* a = item.findAttr("", "affiliation")) out.Affiliation = a->value;
                if (const XmlAttr* a = item.findAttr("", "role")) out.Role = a->value;
                if (const XmlAttr* a = item.findAttr("", "jid")) out.JID = a->value;
            }
        } else if (local == "error") {
            out.Error = errorCondition(c);
        }
    }
    return out;
}

IQ decodeIQ(const XmlDocument& doc, const XmlScope& streamScope) {
    const XmlNode& iq = doc.root;
    IQ out;
    out.ID = attrOf(iq, "id");
    out.From = attrOf(iq, "from");
    out.To = attrOf(iq, "to");
    out.Type = attrOf(iq, "type");
    if (const XmlNode* payload = iqPayload(iq)) {
        XmlScope scope = streamScope;
        pushDeclarations(scope, iq);
        // The scope must already hold the iq's own declarations, or a prefix declared there
        // couldn't be resolved in the written text.
        out.Query = writeElement(payload->name, payload->attrs, doc.inner(*payload), scope);
        out.Payload = payload->name;
    }
    // Read independently of the payload: an error reply that echoes its request fills both `Query`
    // and `Error`.
    if (const XmlNode* err = iq.child("error")) {
        out.Error.Condition = errorCondition(*err);
        out.Error.Type = attrOf(*err, "type");
        out.Error.Text = err->childText("text");
    }
    return out;
}

DiscoItems decodeDiscoItems(const XmlNode& iq) {
    DiscoItems out;
    out.ID = attrOf(iq, "id");
    out.Jid = attrOf(iq, "from");
    // The payload's name isn't checked, so the caller must know that this iq answers an items
    // request.
    if (const XmlNode* q = iqPayload(iq)) {
        for (const auto& item : q->children) {
            if (item.name.local != "item") continue;
            out.Items.push_back({std::string(attrOf(item, "jid")), std::string(attrOf(item, "name")),
                                 std::string(attrOf(item, "node"))});
        }
    }
    return out;
}

DiscoResult decodeDiscoResult(const XmlNode& iq) {
    DiscoResult out;
    out.ID = attrOf(iq, "id");
    out.From = attrOf(iq, "from");
    out.To = attrOf(iq, "to");
    const XmlNode* q = iqPayload(iq);
    // The ids and addresses above are still returned, with empty lists.
    if (!q) return out;
    for (const auto& c : q->children) {
        if (c.name.local == "feature") {
            out.Features.emplace_back(attrOf(c, "var"));
        } else if (c.name.local == "identity") {
            out.Identities.push_back({std::string(attrOf(c, "category")), std::string(attrOf(c, "type")),
                                      std::string(attrOf(c, "name"))});
        } else if (c.name.local == "x") {
            DiscoX x;
            x.XMLName = c.name;
            for (const auto& f : c.children) {
                if (f.name.local != "field") continue;
                // Starts without values, so a field that has no `value` child is kept with an
                // empty list.
                DiscoXField field{std::string(attrOf(f, "type")), std::string(attrOf(f, "var")), {}};
                for (const auto& v : f.children) {
                    if (v.name.local == "value") field.Value.push_back(v.text);
                }
                x.Field.push_back(std::move(field));
            }
            out.X.push_back(std::move(x));
        }
    }
    return out;
}

Slot decodeSlot(const XmlDocument& doc) {
    Slot out;
    out.ID = attrOf(doc.root, "id");
    out.From = attrOf(doc.root, "from");
    const XmlNode* slot = iqPayload(doc.root);
    // Both URLs stay empty then, which is how a caller sees that no slot was given.
    if (!slot) return out;
    out.XMLName = slot->name;
    for (const auto& c : slot->children) {
        if (c.name.local == "put") {
            out.Put.XMLName = c.name;
            out.Put.Url = attrOf(c, "url");
            for (const auto& h : c.children) {
                if (h.name.local != "header") continue;
                // The header's text stays escaped, while the URL above comes from a parsed
                // attribute: "&amp;" remains in the first and is "&" in the second.
                out.Put.Headers.push_back({h.name, std::string(attrOf(h, "name")), std::string(doc.inner(h))});
            }
        } else if (c.name.local == "get") {
            out.Get.XMLName = c.name;
            out.Get.Url = attrOf(c, "url");
        }
    }
    return out;
}

}  // namespace velkin::xmpp
