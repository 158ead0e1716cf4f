// The pieces of a conversation record file that need no store: the record and its JSON, the
// frame layout, and how a file's records become the conversation (patches, order, repeats).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages/msg.h"
#include "platform/result.h"

namespace velkin {

// One record: "meta" (the conversation's identity), "msg" or "patch".
struct HistRecord {
    std::string t{};
    std::string acct{};
    std::string jid{};
    std::string kind{};
    std::string name{};
    std::optional<Msg> msg{};
    std::optional<MsgPatch> patch{};
};
void toJson(JsonWriter& w, const HistRecord& r);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, HistRecord& r);
[[nodiscard]] Result<HistRecord> decodeRecord(std::string_view json);

// The identity a "meta" record gives a file.
struct ConvMeta {
    std::string acct;
    std::string jid;
    std::string kind;
    std::string name;
};

inline constexpr std::uint32_t maxRecordSize = 1048576;  // payload bytes, after sealing
inline constexpr std::size_t frameHeaderSize = 4;         // big-endian payload length

// The frame of one payload: its length and then the bytes.
std::string buildFrame(std::span<const std::uint8_t> payload);

struct Frame {
    std::size_t offset;  // of the payload
    std::uint32_t size;
};
// Frames from the start of data up to the first that cannot be read: a length of 0 or over
// the limit, or a frame cut short. `end` is where reading stopped: the end of the last whole
// frame, which is all a reader ever sees.
struct FrameScan {
    std::vector<Frame> frames;
    std::size_t end = 0;
};
FrameScan scanFrames(std::string_view data);

// Reading backwards: where the header of the frame that ends exactly at `end` of data begins,
// the nearest position before `end` whose length reaches `end` and whose payload `accept`
// takes (it opens, and decodes as a record). `found` gives the position; `needEarlier` means
// the search reached the start of data while the file holds bytes before it (`more`), so the
// caller reads further back and asks again; `none` means no frame ends there. A plain payload
// is JSON, which holds no zero byte, so only a header can look like one; a sealed one is
// told from random bytes by opening it.
struct FrameBefore {
    enum class Outcome { found, needEarlier, none } outcome;
    std::size_t start = 0;
};
FrameBefore frameEndingAt(std::string_view data, std::size_t end, bool more,
                          const std::function<bool(std::string_view payload)>& accept);

// A conversation as its file's records build it, before ordering: messages in file order,
// each patch applied to the last earlier message with its uid.
struct Conversation {
    std::optional<ConvMeta> meta;
    std::vector<Msg> msgs;
};
void applyRecord(Conversation& conv, HistRecord&& record);

// Applies one patch the way the reader does; false when no message has its uid.
bool applyPatch(std::vector<Msg>& msgs, const MsgPatch& patch);

// Merges repeated copies in a list ordered by time: copies with the same (fromJid, id), and
// id-less copies with the same text, sender and direction under 250 ms apart. `order` names
// the messages of `msgs` in time order; the result names the kept ones, and for kept
// messages that took something from a later copy, their merged form.
struct Kept {
    std::vector<std::uint32_t> order;
    std::vector<std::pair<std::uint32_t, Msg>> merged;  // by message index, ascending
};
Kept dropRepeats(const std::vector<Msg>& msgs, const std::vector<std::uint32_t>& order);
// The same on a whole list, for callers that want the messages themselves.
std::vector<Msg> dropRepeats(std::vector<Msg> msgs);
// Whether an id-less message m repeats `last`, the message kept just before it in time order
// (the second of dropRepeats' rules).
bool repeatsLast(const Msg& last, const Msg& m);

// The keys a saved message is known by across its conversation file: its archive id (the
// stanza-id of the server or room that archived it) and the origin id its sender gave it,
// each prefixed with what it is. Empty for a message with neither.
std::vector<std::string> knownIDs(const Msg& m);
// Whether key is one of knownIDs(m), made without building them.
bool knownBy(const Msg& m, std::string_view key);
// Whether one of keys is.
bool knownBy(const Msg& m, const std::vector<std::string>& keys);

// The order of msgs by time, earliest first, file order kept among equal times.
std::vector<std::uint32_t> timeOrder(const std::vector<Msg>& msgs);

}  // namespace velkin
