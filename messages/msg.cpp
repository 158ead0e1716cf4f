#include "messages/msg.h"

#include <array>
#include <string_view>

#include "platform/utf8.h"

namespace velkin {

void toJson(JsonWriter& w, const Msg& m) {
    w.object([&] {
        w.member("encProto", m.EncProto, Omit::whenEmpty);
        w.member("enc", m.Enc, Omit::whenEmpty);
        w.member("encWarn", m.EncWarn, Omit::whenEmpty);
        w.member("id", m.ID);
        w.member("from", m.From);
        w.member("fromJid", m.FromJID);
        w.member("body", m.Body);
        w.member("ts", m.TS);
        w.member("out", m.Out);
        w.member("history", m.History);
        w.member("highlight", m.Highlight);
        w.member("mention", m.Mention);
        w.member("system", m.System);
        w.member("feed", m.Feed, Omit::whenEmpty);
        w.member("surface", m.Surface, Omit::whenEmpty);
        w.member("uid", m.UID, Omit::whenEmpty);
        w.member("color", m.Color, Omit::whenEmpty);
        w.member("bold", m.Bold, Omit::whenEmpty);
        w.member("cleared", m.Cleared, Omit::whenEmpty);
        w.member("device", m.Device, Omit::whenEmpty);
        w.member("mid", m.MID, Omit::whenEmpty);
        w.member("oid", m.OID, Omit::whenEmpty);
        w.member("replyTo", m.ReplyTo, Omit::whenEmpty);
        w.member("replyFrom", m.ReplyFrom, Omit::whenEmpty);
        w.member("replyText", m.ReplyText, Omit::whenEmpty);
        w.member("edited", m.Edited, Omit::whenEmpty);
        w.member("noSave", m.NoSave, Omit::whenEmpty);
        w.member("status", m.Status, Omit::whenEmpty);
        w.member("deleted", m.Deleted, Omit::whenEmpty);
        w.member("reactions", m.Reactions, Omit::whenEmpty);
        w.member("matchId", m.MatchID, Omit::whenEmpty);
        w.member("vip", m.VIP, Omit::whenEmpty);
        w.member("md", m.MD, Omit::whenEmpty);
        w.member("real", m.Real, Omit::whenEmpty);
    });
}

int findMsg(const std::vector<Msg>& msgs, std::string_view ref) {
    if (ref.empty()) return -1;
    for (int i = int(msgs.size()) - 1; i >= 0; --i) {
        const Msg& m = msgs[std::size_t(i)];
        if (m.ID == ref || m.MID == ref || m.OID == ref) return i;
    }
    return -1;
}

int findUID(const std::vector<Msg>& msgs, std::string_view uid) {
    if (uid.empty()) return -1;
    for (int i = int(msgs.size()) - 1; i >= 0; --i) {
        if (msgs[std::size_t(i)].UID == uid) return i;
    }
    return -1;
}

void toJson(JsonWriter& w, const MsgPatch& p) {
    w.object([&] {
        w.member("uid", p.UID);
        w.member("body", p.Body);
        w.member("edited", p.Edited);
        w.member("deleted", p.Deleted);
        if (p.Reactions.empty()) {
            w.key("reactions").null();
        } else {
            w.member("reactions", p.Reactions);
        }
        w.member("status", p.Status, Omit::whenEmpty);
    });
}

namespace {

// History files hold hundreds of thousands of messages, so the reader dispatches on the key
// itself instead of going through the general field list (which builds a path per field).
// The rules are the general reader's: exact key first, then a match ignoring case.
enum class Kind { text, flag, time, reactions };

struct Field {
    std::string_view name;
    Kind kind;
    std::string Msg::* text = nullptr;
    bool Msg::* flag = nullptr;
};

constexpr Field textField(std::string_view name, std::string Msg::* member) {
    return {name, Kind::text, member, nullptr};
}
constexpr Field flagField(std::string_view name, bool Msg::* member) { return {name, Kind::flag, nullptr, member}; }

const std::array<Field, 34> msgFields = {{
    textField("encProto", &Msg::EncProto),
    flagField("enc", &Msg::Enc),
    textField("encWarn", &Msg::EncWarn),
    textField("id", &Msg::ID),
    textField("from", &Msg::From),
    textField("fromJid", &Msg::FromJID),
    textField("body", &Msg::Body),
    {"ts", Kind::time},
    flagField("out", &Msg::Out),
    flagField("history", &Msg::History),
    flagField("highlight", &Msg::Highlight),
    flagField("mention", &Msg::Mention),
    flagField("system", &Msg::System),
    textField("feed", &Msg::Feed),
    flagField("surface", &Msg::Surface),
    textField("uid", &Msg::UID),
    textField("color", &Msg::Color),
    flagField("bold", &Msg::Bold),
    flagField("cleared", &Msg::Cleared),
    textField("device", &Msg::Device),
    textField("mid", &Msg::MID),
    textField("oid", &Msg::OID),
    textField("replyTo", &Msg::ReplyTo),
    textField("replyFrom", &Msg::ReplyFrom),
    textField("replyText", &Msg::ReplyText),
    flagField("edited", &Msg::Edited),
    flagField("noSave", &Msg::NoSave),
    textField("status", &Msg::Status),
    flagField("deleted", &Msg::Deleted),
    {"reactions", Kind::reactions},
    textField("matchId", &Msg::MatchID),
    textField("vip", &Msg::VIP),
    flagField("md", &Msg::MD),
    textField("real", &Msg::Real),
}};

const Field* findField(std::string_view key) {
    for (const Field& f : msgFields) {
        if (f.name == key) return &f;
    }
    for (const Field& f : msgFields) {
        if (equalFold(f.name, key)) return &f;
    }
    return nullptr;
}

Result<void> readText(const boost::json::value& v, std::string& out, const JsonObjectReader& in,
                      std::string_view name) {
    if (v.is_null()) return {};
    if (!v.is_string()) return json_read_detail::typeError(v, "string", in.childPath(name));
    std::string_view s(v.get_string());
    if (isValidUtf8(s)) {
        out.assign(s);
    } else {
        out = toValidUtf8(s);
    }
    return {};
}

}  // namespace

Result<void> fromJson(const JsonObjectReader& in, Msg& m) {
    for (const auto& member : in.object()) {
        const Field* f = findField(member.key());
        if (f == nullptr) continue;
        const boost::json::value& v = member.value();
        switch (f->kind) {
        case Kind::text:
            if (auto ok = readText(v, m.*(f->text), in, f->name); !ok) return ok;
            break;
        case Kind::flag:
            if (v.is_null()) break;
            if (!v.is_bool()) return json_read_detail::typeError(v, "bool", in.childPath(f->name));
            m.*(f->flag) = v.get_bool();
            break;
        case Kind::time: {
            if (v.is_null()) break;
            if (!v.is_string()) return json_read_detail::typeError(v, "time", in.childPath(f->name));
            auto t = parseRFC3339(std::string_view(v.get_string()));
            if (!t) return json_read_detail::fieldError(std::move(t.error()), in.childPath(f->name));
            m.TS = *t;
            break;
        }
        case Kind::reactions:
            if (auto ok = readJson(v, m.Reactions, in.childPath(f->name)); !ok) return ok;
            break;
        }
    }
    return {};
}

Result<void> fromJson(const JsonObjectReader& in, MsgPatch& p) {
    return in.fields(jsonField("uid", p.UID), jsonField("body", p.Body), jsonField("edited", p.Edited),
                     jsonField("deleted", p.Deleted), jsonField("reactions", p.Reactions),
                     jsonField("status", p.Status));
}

}  // namespace velkin
