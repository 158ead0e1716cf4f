/*
 * Turns chat messages and their patches into JSON and back, finds a message in a list, and manages
 * the memory behind CommonWord. Writing spells out each key in toJson, whereas reading a Msg looks
 * each incoming key up in two tables of named getters and setters, with the time and the reactions
 * as cases of their own. The setters go through CommonWord's assignment and Msg::setExtra, so
 * reading keeps common words shared and makes a MsgExtras only for a message that needs one. A new
 * field that JSON carries therefore has to be added on both the writing and the reading side.
 */
#include "messages/msg.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/utf8.h"

namespace velkin {

// The keys must stay equal to the names fromJson looks up, which for texts and flags are those in
// the field tables. Leaving out empty members loses nothing when the object is read into a fresh
// Msg, where a missing key leaves the default.
void toJson(JsonWriter& w, const Msg& m) {
    w.object([&] {
        w.member("encProto", m.EncProto.str(), Omit::whenEmpty);
        w.member("enc", m.Enc, Omit::whenEmpty);
        w.member("encWarn", m.EncWarn(), Omit::whenEmpty);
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
        w.member("feed", m.Feed(), Omit::whenEmpty);
        w.member("surface", m.Surface, Omit::whenEmpty);
        w.member("uid", m.UID, Omit::whenEmpty);
        w.member("color", m.Color(), Omit::whenEmpty);
        w.member("bold", m.Bold, Omit::whenEmpty);
        w.member("cleared", m.Cleared, Omit::whenEmpty);
        w.member("device", m.Device(), Omit::whenEmpty);
        w.member("mid", m.MID, Omit::whenEmpty);
        w.member("oid", m.OID, Omit::whenEmpty);
        w.member("replyTo", m.ReplyTo(), Omit::whenEmpty);
        w.member("replyFrom", m.ReplyFrom(), Omit::whenEmpty);
        w.member("replyText", m.ReplyText(), Omit::whenEmpty);
        w.member("edited", m.Edited, Omit::whenEmpty);
        w.member("noSave", m.NoSave, Omit::whenEmpty);
        w.member("status", m.Status.str(), Omit::whenEmpty);
        w.member("deleted", m.Deleted, Omit::whenEmpty);
        w.member("reactions", m.Reactions(), Omit::whenEmpty);
        w.member("matchId", m.MatchID(), Omit::whenEmpty);
        w.member("vip", m.VIP(), Omit::whenEmpty);
        w.member("md", m.MD, Omit::whenEmpty);
        w.member("real", m.Real(), Omit::whenEmpty);
    });
}

int findMsg(const MsgList& msgs, std::string_view ref) {
    // A message may have an empty MID or OID, and without this an empty ref would match it.
    if (ref.empty()) return -1;
    // Going from the end makes the newest message win when several carry the same ref.
    for (int i = int(msgs.size()) - 1; i >= 0; --i) {
        const Msg& m = msgs[std::size_t(i)];
        if (m.ID == ref || m.MID == ref || m.OID == ref) return i;
    }
    return -1;
}

int findUID(const MsgList& msgs, std::string_view uid) {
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

// The words a CommonWord shares; any other text is a copy of its own.
const std::array<std::string, 5> commonWords = {"omemo", "omemo1", "openpgp", "delivered", "seen"};

}  // namespace

// Compares addresses, not contents: a pointer into commonWords is shared and must not be deleted,
// while any other non-null pointer came from new in this class.
bool CommonWord::owned() const {
    return text_ != nullptr &&
           std::none_of(commonWords.begin(), commonWords.end(), [&](const std::string& w) { return &w == text_; });
}

void CommonWord::release() {
    if (owned()) delete text_;
    // Cleared so that a later release, such as the destructor's, does not delete the same string
    // again.
    text_ = nullptr;
}

// A shared word is copied as a pointer, without allocating; a text of its own is duplicated, so
// each object deletes only its own string.
CommonWord::CommonWord(const CommonWord& other)
    : text_(other.owned() ? new std::string(*other.text_) : other.text_) {}

CommonWord& CommonWord::operator=(const CommonWord& other) {
    if (this != &other) *this = std::string_view(other.str());
    return *this;
}

CommonWord& CommonWord::operator=(CommonWord&& other) noexcept {
    // On a self-move, release would delete the text before it could be taken over.
    if (this != &other) {
        release();
        text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
}

// Keeps the rule that a text equal to an entry of commonWords is not allocated: "seen" points at
// the fifth entry, while "Seen" gets a string of its own, as the comparison is exact. An empty
// text is held as a null pointer, which is what CommonWord::empty tests.
CommonWord& CommonWord::operator=(std::string_view text) {
    const std::string* next = nullptr;
    if (!text.empty()) {
        const auto word = std::find(commonWords.begin(), commonWords.end(), text);
        next = word != commonWords.end() ? &*word : new std::string(text);
    }
    // The old text goes only once the new one is ready, because the argument may be a view into
    // it, and because a failed allocation then leaves the old value in place.
    release();
    text_ = next;
    return *this;
}

// Comparing with a default object covers a field added later without a change here.
// MsgExtrasPart::set relies on the answer to decide when to free the part.
bool MsgExtras::empty() const { return *this == MsgExtras{}; }

namespace {

// The member is a template argument, not a function parameter, so the lambdas capture nothing and
// convert to the plain function pointers MsgTextField holds.
template <std::string Msg::* field>
constexpr MsgTextField inlineText(std::string_view name) {
    return {name, [](const Msg& m) -> const std::string& { return m.*field; },
            [](Msg& m, std::string v) { m.*field = std::move(v); }};
}

// Setting goes through CommonWord's text assignment, so "omemo" read from JSON ends up as the
// shared word.
template <CommonWord Msg::* field>
constexpr MsgTextField commonText(std::string_view name) {
    return {name, [](const Msg& m) -> const std::string& { return (m.*field).str(); },
            [](Msg& m, std::string v) { m.*field = v; }};
}

// Setting an empty value on a message without extras allocates nothing, so these setters can be
// called for any message.
template <std::string MsgExtras::* field>
constexpr MsgTextField extraText(std::string_view name) {
    return {name, [](const Msg& m) -> const std::string& { return m.extras().*field; },
            [](Msg& m, std::string v) { m.setExtra(field, std::move(v)); }};
}

}  // namespace

const std::array<MsgTextField, 19> msgTextFields = {{
    commonText<&Msg::EncProto>("encProto"),
    extraText<&MsgExtras::EncWarn>("encWarn"),
    inlineText<&Msg::ID>("id"),
    inlineText<&Msg::From>("from"),
    inlineText<&Msg::FromJID>("fromJid"),
    inlineText<&Msg::Body>("body"),
    extraText<&MsgExtras::Feed>("feed"),
    inlineText<&Msg::UID>("uid"),
    extraText<&MsgExtras::Color>("color"),
    extraText<&MsgExtras::Device>("device"),
    inlineText<&Msg::MID>("mid"),
    inlineText<&Msg::OID>("oid"),
    extraText<&MsgExtras::ReplyTo>("replyTo"),
    extraText<&MsgExtras::ReplyFrom>("replyFrom"),
    extraText<&MsgExtras::ReplyText>("replyText"),
    commonText<&Msg::Status>("status"),
    extraText<&MsgExtras::MatchID>("matchId"),
    extraText<&MsgExtras::VIP>("vip"),
    extraText<&MsgExtras::Real>("real"),
}};

// Written out one by one because the flags are bit-fields, and C++ has no pointer to a bit-field
// member that a template like those above could take.
const std::array<MsgFlagField, 15> msgFlagFields = {{
    {"enc", [](const Msg& m) { return m.Enc; }, [](Msg& m, bool v) { m.Enc = v; }},
    {"out", [](const Msg& m) { return m.Out; }, [](Msg& m, bool v) { m.Out = v; }},
    {"history", [](const Msg& m) { return m.History; }, [](Msg& m, bool v) { m.History = v; }},
    {"highlight", [](const Msg& m) { return m.Highlight; }, [](Msg& m, bool v) { m.Highlight = v; }},
    {"mention", [](const Msg& m) { return m.Mention; }, [](Msg& m, bool v) { m.Mention = v; }},
    {"system", [](const Msg& m) { return m.System; }, [](Msg& m, bool v) { m.System = v; }},
    {"surface", [](const Msg& m) { return m.Surface; }, [](Msg& m, bool v) { m.Surface = v; }},
    {"bold", [](const Msg& m) { return m.Bold; }, [](Msg& m, bool v) { m.Bold = v; }},
    {"cleared", [](const Msg& m) { return m.Cleared; }, [](Msg& m, bool v) { m.Cleared = v; }},
    {"edited", [](const Msg& m) { return m.Edited; }, [](Msg& m, bool v) { m.Edited = v; }},
    {"noSave", [](const Msg& m) { return m.NoSave; }, [](Msg& m, bool v) { m.NoSave = v; }},
    {"markable", [](const Msg& m) { return m.Markable; }, [](Msg& m, bool v) { m.Markable = v; }},
    {"marked", [](const Msg& m) { return m.Marked; }, [](Msg& m, bool v) { m.Marked = v; }},
    {"deleted", [](const Msg& m) { return m.Deleted; }, [](Msg& m, bool v) { m.Deleted = v; }},
    {"md", [](const Msg& m) { return m.MD; }, [](Msg& m, bool v) { m.MD = v; }},
}};

// A field added to Msg or MsgExtras belongs in the lists above (or among the JSON reader's own
// cases, as the time and the reactions are), and then in these sizes.
static_assert(sizeof(MsgExtras) == 10 * sizeof(std::string) + sizeof(ReactionMap),
              "every text field of MsgExtras is in msgTextFields");
// The seven strings are ID, From, FromJID, Body, UID, MID and OID, and the two common words are
// EncProto and Status. The last 8 bytes hold the fifteen flag bits and their padding.
static_assert(sizeof(Msg) ==
                  7 * sizeof(std::string) + sizeof(Time) + 2 * sizeof(CommonWord) + sizeof(MsgExtrasPart) + 8,
              "every field of Msg is in msgTextFields or msgFlagFields");

namespace {

// History files hold hundreds of thousands of messages, so the reader dispatches on the key
// itself instead of going through the general field list (which builds a path per field).
// The rules are the general reader's: exact key first, then a match ignoring case. No two keys
// are equal ignoring case, so which list is searched first does not matter. Markable and
// Marked are memory only: their names are not keys.
enum class Kind { text, flag, time, reactions };

// What a key was resolved to: text or flag is set for the kind of that name, and both are null for
// the time and the reactions. The pointers lead into the static tables, so they stay valid.
struct Field {
    // The table's spelling, not the input's, so an error in a "BODY" member is reported under
    // "body".
    std::string_view name;
    Kind kind;
    const MsgTextField* text = nullptr;
    const MsgFlagField* flag = nullptr;
};

constexpr std::string_view timeKey = "ts";
constexpr std::string_view reactionsKey = "reactions";

// fieldWhere passes over these two as if they were unknown, so "marked": true in the input does
// not set the flag.
bool readInJson(const MsgFlagField& f) { return f.name != "markable" && f.name != "marked"; }

template <class Match>
std::optional<Field> fieldWhere(Match&& match) {
    for (const MsgTextField& f : msgTextFields) {
        if (match(f.name)) return Field{f.name, Kind::text, &f, nullptr};
    }
    for (const MsgFlagField& f : msgFlagFields) {
        if (readInJson(f) && match(f.name)) return Field{f.name, Kind::flag, nullptr, &f};
    }
    if (match(timeKey)) return Field{timeKey, Kind::time};
    if (match(reactionsKey)) return Field{reactionsKey, Kind::reactions};
    return std::nullopt;
}

// "body" is found in the exact pass; "Body" fails there and is found in the second; a key that
// fails both gives nullopt, and fromJson skips it.
std::optional<Field> findField(std::string_view key) {
    if (auto f = fieldWhere([&](std::string_view name) { return name == key; })) return f;
    return fieldWhere([&](std::string_view name) { return equalFold(name, key); });
}

// A null leaves the field as it was, and a value of another type is an error carrying the field's
// path. Text that is not valid UTF-8 is passed through toValidUtf8 instead of being refused.
Result<void> readText(const boost::json::value& v, Msg& m, const MsgTextField& field, const JsonObjectReader& in) {
    if (v.is_null()) return {};
    if (!v.is_string()) return json_read_detail::typeError(v, "string", in.childPath(field.name));
    std::string_view s(v.get_string());
    field.set(m, isValidUtf8(s) ? std::string(s) : toValidUtf8(s));
    return {};
}

}  // namespace

// Stops at the first bad value and returns its error. Members handled before it have already been
// written into the message, so after a failure it may be partly filled.
Result<void> fromJson(const JsonObjectReader& in, Msg& m) {
    for (const auto& member : in.object()) {
        const std::optional<Field> f = findField(member.key());
        if (!f) continue;
        const boost::json::value& v = member.value();
        switch (f->kind) {
        case Kind::text:
            if (auto ok = readText(v, m, *f->text, in); !ok) return ok;
            break;
        case Kind::flag:
            if (v.is_null()) break;
            if (!v.is_bool()) return json_read_detail::typeError(v, "bool", in.childPath(f->name));
            f->flag->set(m, v.get_bool());
            break;
        case Kind::time: {
            if (v.is_null()) break;
            if (!v.is_string()) return json_read_detail::typeError(v, "time", in.childPath(f->name));
            auto t = parseRFC3339(std::string_view(v.get_string()));
            if (!t) return json_read_detail::fieldError(std::move(t.error()), in.childPath(f->name));
            m.TS = *t;
            break;
        }
        case Kind::reactions: {
            // Reads into a copy, so a failure leaves the message's reactions as they were. Storing
            // through setReactions lets an empty map free the extras when nothing else is in them.
            ReactionMap reactions = m.Reactions();
            if (auto ok = readJson(v, reactions, in.childPath(f->name)); !ok) return ok;
            m.setReactions(std::move(reactions));
            break;
        }
        }
    }
    return {};
}

// Names its six keys directly to the general reader, without the tables above; they have to match
// the ones toJson writes for a patch.
Result<void> fromJson(const JsonObjectReader& in, MsgPatch& p) {
    return in.fields(jsonField("uid", p.UID), jsonField("body", p.Body), jsonField("edited", p.Edited),
                     jsonField("deleted", p.Deleted), jsonField("reactions", p.Reactions),
                     jsonField("status", p.Status));
}

}  // namespace velkin
