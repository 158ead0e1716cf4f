// The chat message record, as kept in a conversation's memory, written into the history
// files, answered by the API and sent in the live events; and the patch of one message.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/time.h"

namespace velkin {

// Each reaction (an emoji or a short text) with who reacted, the latest reactor last.
using ReactionMap = std::map<std::string, std::vector<std::string>>;

// The fields few messages carry: a reply's quote, an encryption warning, what the watch rules
// and feeds gave it, VIP colour, the sender's real name, reactions. Read and set through Msg's
// accessors.
struct MsgExtras {
    std::string EncWarn;
    std::string Feed;
    std::string Color;
    std::string Device;
    std::string ReplyTo;
    std::string ReplyFrom;
    std::string ReplyText;
    ReactionMap Reactions;
    std::string MatchID;
    std::string VIP;
    std::string Real;

    bool operator==(const MsgExtras&) const = default;
    bool empty() const;
};

// A text that is nearly always empty or one of a few words (an encryption protocol's name, a
// delivery status): those words are shared constants, and only another text takes memory of
// its own. Read as a const std::string&, set from any text.
class CommonWord {
public:
    CommonWord() = default;
    CommonWord(const CommonWord& other);
    CommonWord(CommonWord&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    CommonWord& operator=(const CommonWord& other);
    CommonWord& operator=(CommonWord&& other) noexcept;
    CommonWord& operator=(std::string_view text);
    ~CommonWord() { release(); }

    const std::string& str() const { return text_ ? *text_ : emptyText; }
    operator const std::string&() const { return str(); }
    bool empty() const { return text_ == nullptr; }
    std::size_t size() const { return str().size(); }

    friend bool operator==(const CommonWord& a, const CommonWord& b) { return a.str() == b.str(); }
    friend bool operator==(const CommonWord& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const CommonWord& a, const char* b) { return a.str() == b; }

private:
    static inline const std::string emptyText;
    bool owned() const;
    void release();
    const std::string* text_ = nullptr;  // one of the shared words, or a text of its own; none when empty
};

// Msg's rare fields out of line: nothing while every one of them is empty, a copy of its own
// in each copy of the message.
class MsgExtrasPart {
public:
    MsgExtrasPart() = default;
    MsgExtrasPart(const MsgExtrasPart& other) : part_(other.part_ ? new MsgExtras(*other.part_) : nullptr) {}
    MsgExtrasPart(MsgExtrasPart&&) noexcept = default;
    MsgExtrasPart& operator=(const MsgExtrasPart& other) {
        if (this != &other) part_.reset(other.part_ ? new MsgExtras(*other.part_) : nullptr);
        return *this;
    }
    MsgExtrasPart& operator=(MsgExtrasPart&&) noexcept = default;

    const MsgExtras& get() const { return part_ ? *part_ : none; }
    bool held() const { return part_ != nullptr; }
    // Sets one field, making the part for a value and letting it go once all are empty again.
    template <class T>
    void set(T MsgExtras::* field, T value) {
        if (!part_ && value.empty()) return;
        if (!part_) part_ = std::make_unique<MsgExtras>();
        (*part_).*field = std::move(value);
        if (part_->empty()) part_.reset();
    }

    friend bool operator==(const MsgExtrasPart& a, const MsgExtrasPart& b) { return a.get() == b.get(); }

private:
    static inline const MsgExtras none{};
    std::unique_ptr<MsgExtras> part_;
};

// Conversations hold thousands of messages each, so a message keeps its flags as one bit each
// (after the texts, sharing one word), its protocol and status as common words, and its rare
// fields out of line in Extras.
struct Msg {
    CommonWord EncProto;  // "omemo", "omemo1", "openpgp"; empty when not end-to-end encrypted
    std::string ID;       // the server's or room's id (stanza-id or archive id)
    std::string From;     // the sender's name as shown; "Me" for own messages
    std::string FromJID;  // the sender's full JID as received
    std::string Body;
    Time TS;
    std::string UID;  // the local id; names the message to the page and in patches
    std::string MID;  // the stanza's id attribute
    std::string OID;  // the origin id
    CommonWord Status;    // "", "delivered", "seen"
    MsgExtrasPart Extras;  // the rare fields, through the accessors below
    bool Enc : 1 = false;
    bool Out : 1 = false;
    bool History : 1 = false;  // a delayed room message (join history or room archive)
    bool Highlight : 1 = false;
    bool Mention : 1 = false;
    bool System : 1 = false;  // an engine notice; never stored
    bool Surface : 1 = false;
    bool Bold : 1 = false;
    bool Cleared : 1 = false;
    bool Edited : 1 = false;
    bool NoSave : 1 = false;    // forgotten by the user: kept in memory only, changes not stored
    bool Markable : 1 = false;  // memory only: the sender asked for chat markers
    bool Marked : 1 = false;    // memory only: a displayed marker was sent
    bool Deleted : 1 = false;
    bool MD : 1 = false;  // the text is Markdown

    const std::string& EncWarn() const { return extras().EncWarn; }
    const std::string& Feed() const { return extras().Feed; }
    const std::string& Color() const { return extras().Color; }
    const std::string& Device() const { return extras().Device; }
    const std::string& ReplyTo() const { return extras().ReplyTo; }
    const std::string& ReplyFrom() const { return extras().ReplyFrom; }
    const std::string& ReplyText() const { return extras().ReplyText; }
    const ReactionMap& Reactions() const { return extras().Reactions; }
    const std::string& MatchID() const { return extras().MatchID; }
    const std::string& VIP() const { return extras().VIP; }
    const std::string& Real() const { return extras().Real; }

    void setEncWarn(std::string v) { setExtra(&MsgExtras::EncWarn, std::move(v)); }
    void setFeed(std::string v) { setExtra(&MsgExtras::Feed, std::move(v)); }
    void setColor(std::string v) { setExtra(&MsgExtras::Color, std::move(v)); }
    void setDevice(std::string v) { setExtra(&MsgExtras::Device, std::move(v)); }
    void setReplyTo(std::string v) { setExtra(&MsgExtras::ReplyTo, std::move(v)); }
    void setReplyFrom(std::string v) { setExtra(&MsgExtras::ReplyFrom, std::move(v)); }
    void setReplyText(std::string v) { setExtra(&MsgExtras::ReplyText, std::move(v)); }
    void setReactions(ReactionMap v) { setExtra(&MsgExtras::Reactions, std::move(v)); }
    void setMatchID(std::string v) { setExtra(&MsgExtras::MatchID, std::move(v)); }
    void setVIP(std::string v) { setExtra(&MsgExtras::VIP, std::move(v)); }
    void setReal(std::string v) { setExtra(&MsgExtras::Real, std::move(v)); }

    const MsgExtras& extras() const { return Extras.get(); }
    template <class T>
    void setExtra(T MsgExtras::* field, T value) {
        Extras.set(field, std::move(value));
    }

    bool operator==(const Msg&) const = default;
};

// Each text field of a message by name (its JSON key) with how to read and set it, in the
// order toJson writes them; and the same for the flags. For code that handles every field
// alike (the JSON reader, the search index's own form).
struct MsgTextField {
    std::string_view name;
    const std::string& (*get)(const Msg&);
    void (*set)(Msg&, std::string);
};
struct MsgFlagField {
    std::string_view name;
    bool (*get)(const Msg&);
    void (*set)(Msg&, bool);
};
extern const std::array<MsgTextField, 19> msgTextFields;
extern const std::array<MsgFlagField, 15> msgFlagFields;  // with Markable and Marked, which JSON leaves out

// The complete new values of the fields a later change may touch.
struct MsgPatch {
    std::string UID;
    std::string Body;
    bool Edited = false;
    bool Deleted = false;
    ReactionMap Reactions;  // written as null when there are none
    std::string Status;

    bool operator==(const MsgPatch&) const = default;
};

// A conversation's messages in memory, oldest first. A deque, because every delivery to a full
// conversation drops the oldest: a vector would move all the others each time.
using MsgList = std::deque<Msg>;
inline MsgList msgList(std::vector<Msg>&& msgs) {
    return MsgList(std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
}
inline std::vector<Msg> msgVector(const MsgList& msgs) { return {msgs.begin(), msgs.end()}; }

// The index of the newest message whose ID, MID or OID is ref; -1 when none is (an empty ref
// names nothing). The caller holds the connection's state lock.
int findMsg(const MsgList& msgs, std::string_view ref);
// The index of the message with this UID, or -1.
int findUID(const MsgList& msgs, std::string_view uid);

// The JSON form (keys always in one order, encProto, enc, encWarn, id, … as toJson lists them;
// Markable and Marked are never written).
void toJson(JsonWriter& w, const Msg& m);
void toJson(JsonWriter& w, const MsgPatch& p);
// Unknown keys are skipped and missing ones keep their values, so a message read into a
// fresh Msg has Markable and Marked false.
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Msg& m);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, MsgPatch& p);

}  // namespace velkin
