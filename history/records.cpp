/*
 * Turns the bytes of a conversation record file into messages, and payloads into frames. A reader
 * cuts the data into length-prefixed frames, decodes each payload as a JSON record and applies the
 * records in file order, because a patch can only reach messages already read. The resulting list
 * is then put in time order by index, and repeated copies are merged along that order. Nothing
 * here keeps state between calls.
 */
#include "history/records.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <unordered_map>

namespace velkin {

void toJson(JsonWriter& w, const HistRecord& r) {
    w.object([&] {
        w.member("t", r.t);
        w.member("acct", r.acct, Omit::whenEmpty);
        w.member("jid", r.jid, Omit::whenEmpty);
        w.member("kind", r.kind, Omit::whenEmpty);
        w.member("name", r.name, Omit::whenEmpty);
        if (r.msg) w.member("msg", *r.msg);
        if (r.patch) w.member("patch", *r.patch);
    });
}

Result<void> fromJson(const JsonObjectReader& in, HistRecord& r) {
    return in.fields(jsonField("t", r.t), jsonField("acct", r.acct), jsonField("jid", r.jid),
                     jsonField("kind", r.kind), jsonField("name", r.name), jsonField("msg", r.msg),
                     jsonField("patch", r.patch));
}

Result<HistRecord> decodeRecord(std::string_view json) {
    HistRecord r;
    VELKIN_TRY_VOID(decodeJson(json, r));
    return r;
}

std::string buildFrame(std::span<const std::uint8_t> payload) {
    std::string frame;
    frame.reserve(frameHeaderSize + payload.size());
    // The length is written most significant byte first: a payload of 258 bytes gets the header 0,
    // 0, 1, 2. The payload must hold 1 to maxRecordSize bytes, since scanFrames stops at any other
    // length.
    const auto n = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame.append(asText(payload));
    return frame;
}

FrameScan scanFrames(std::string_view data) {
    FrameScan scan;
    std::size_t pos = 0;
    while (data.size() - pos >= frameHeaderSize) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
        const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        if (n == 0 || n > maxRecordSize) break;
        // Compares with the bytes left after the header, which the loop condition has shown to
        // exist, so the unsigned subtraction cannot wrap.
        if (data.size() - pos - frameHeaderSize < n) break;
        scan.frames.push_back({pos + frameHeaderSize, n});
        pos += frameHeaderSize + n;
    }
    scan.end = pos;
    return scan;
}

FrameBefore frameEndingAt(std::string_view data, std::size_t end, bool more,
                          const std::function<bool(std::string_view payload)>& accept) {
    // The shortest frame is a header and one byte; the longest, a header and maxRecordSize.
    if (end < frameHeaderSize + 1) return {more ? FrameBefore::Outcome::needEarlier : FrameBefore::Outcome::none};
    const std::size_t lowest = end > frameHeaderSize + maxRecordSize ? end - frameHeaderSize - maxRecordSize : 0;
    // Tries the shortest possible frame first and moves the header back one byte at a time. With
    // end = 15 the first header tried is at 10 and must read 1; the one at 7 must read 4.
    for (std::size_t p = end - frameHeaderSize - 1;; --p) {
        const auto* h = reinterpret_cast<const unsigned char*>(data.data() + p);
        const std::uint32_t n = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                                (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
        if (n == end - p - frameHeaderSize && accept(data.substr(p + frameHeaderSize, n))) {
            return {FrameBefore::Outcome::found, p};
        }
        // Tested before the decrement, because p is unsigned and lowest may be 0.
        if (p == lowest) break;
    }
    // When lowest is above 0, even the longest allowed frame has been tried, so bytes from further
    // back could not change the answer.
    if (lowest == 0 && more) return {FrameBefore::Outcome::needEarlier};
    return {FrameBefore::Outcome::none};
}

bool applyPatch(std::vector<Msg>& msgs, const MsgPatch& patch) {
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (it->UID != patch.UID) continue;
        // The patch's values replace the old ones and are not merged with them, so a patch with
        // Deleted false takes back an earlier deletion.
        it->Body = patch.Body;
        it->Edited = patch.Edited;
        it->Deleted = patch.Deleted;
        it->setReactions(patch.Reactions);
        it->Status = patch.Status;
        return true;
    }
    return false;
}

void applyRecord(Conversation& conv, HistRecord&& record) {
    if (record.t == "meta") {
        conv.meta = ConvMeta{std::move(record.acct), std::move(record.jid), std::move(record.kind),
                             std::move(record.name)};
    } else if (record.t == "msg") {
        if (record.msg) conv.msgs.push_back(std::move(*record.msg));
    } else if (record.t == "patch") {
        if (record.patch) applyPatch(conv.msgs, *record.patch);
    }
}

std::vector<std::string> knownIDs(const Msg& m) {
    std::vector<std::string> keys;
    if (!m.ID.empty()) keys.push_back("archive\n" + m.ID);
    // An origin id is the sender's own, so it names a message only together with the sender.
    if (!m.OID.empty()) keys.push_back("origin\n" + m.FromJID + "\n" + m.OID);
    return keys;
}

bool knownBy(const Msg& m, std::string_view key) {
    auto take = [&](std::string_view part) {
        if (!key.starts_with(part)) return false;
        key.remove_prefix(part.size());
        return true;
    };
    if (take("archive\n")) return !m.ID.empty() && key == m.ID;
    // Strips the key piece by piece: for sender "bob" and origin id "o1", the key
    // "origin\nbob\no1" shrinks to "bob\no1", "\no1" and at last "o1". The sender is matched by
    // its whole text and not by looking for the next line break, so one that holds a line break
    // still matches.
    return take("origin\n") && !m.OID.empty() && take(m.FromJID) && take("\n") && key == m.OID;
}

bool knownBy(const Msg& m, const std::vector<std::string>& keys) {
    return std::ranges::any_of(keys, [&](const std::string& key) { return knownBy(m, std::string_view(key)); });
}

std::vector<std::uint32_t> timeOrder(const std::vector<Msg>& msgs) {
    std::vector<std::uint32_t> order(msgs.size());
    std::iota(order.begin(), order.end(), 0u);
    auto earlier = [&](std::uint32_t a, std::uint32_t b) { return msgs[a].TS < msgs[b].TS; };
    // Messages are mostly appended in time order: skip the sort when there is nothing to do.
    if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
    return order;
}

namespace {

// Holds views into the messages' own strings, so a key is good only while the message list it was
// made from stays unchanged.
struct PairKey {
    std::string_view fromJid;
    std::string_view id;
    bool operator==(const PairKey&) const = default;
};
struct PairHash {
    std::size_t operator()(const PairKey& k) const {
        std::hash<std::string_view> h;
        return h(k.fromJid) * 31 + h(k.id);
    }
};

}  // namespace

bool repeatsLast(const Msg& last, const Msg& m) {
    using namespace std::chrono_literals;
    // Taken as a distance without sign, because the whole-list form of dropRepeats walks the list
    // as given, where the later entry may carry the earlier time.
    auto apart = m.TS.since(last.TS);
    if (apart < 0ns) apart = -apart;
    return m.ID.empty() && last.ID.empty() && last.Body == m.Body && last.FromJID == m.FromJID && last.Out == m.Out &&
           apart < 250ms && !last.Edited && !m.Edited;
}

Kept dropRepeats(const std::vector<Msg>& msgs, const std::vector<std::uint32_t>& order) {
    Kept kept;
    kept.order.reserve(order.size());
    // position in kept.order of the first copy of each (fromJid, id)
    std::unordered_map<PairKey, std::size_t, PairHash> seen;
    // merged forms, by position in kept.order
    std::unordered_map<std::size_t, Msg> merged;
    // The form a kept message has by now. Later copies are compared with this and not with the
    // original, so once one edit has been taken, a third copy's edit no longer replaces it.
    auto current = [&](std::size_t pos) -> const Msg& {
        auto it = merged.find(pos);
        return it != merged.end() ? it->second : msgs[kept.order[pos]];
    };
    for (std::uint32_t index : order) {
        const Msg& m = msgs[index];
        if (!m.ID.empty()) {
            PairKey key{m.FromJID, m.ID};
            if (auto it = seen.find(key); it != seen.end()) {
                const Msg& before = current(it->second);
                const bool takeBody = m.Edited && !before.Edited;
                const bool takeDeleted = m.Deleted && !before.Deleted;
                const bool takeReactions = before.Reactions().empty() && !m.Reactions().empty();
                if (takeBody || takeDeleted || takeReactions) {
                    // The message is copied only when something is first taken from a repeat.
                    // After that `before` already refers to this entry, and try_emplace leaves it
                    // as it is.
                    Msg& k = merged.try_emplace(it->second, before).first->second;
                    if (takeBody) {
                        k.Body = m.Body;
                        k.Edited = true;
                    }
                    if (takeDeleted) k.Deleted = true;
                    if (takeReactions) k.setReactions(m.Reactions());
                }
                continue;
            }
            // The position recorded is the one the push_back below is about to fill.
            seen.emplace(key, kept.order.size());
        } else if (!kept.order.empty() && repeatsLast(current(kept.order.size() - 1), m)) {
            continue;
        }
        kept.order.push_back(index);
    }
    kept.merged.reserve(merged.size());
    for (auto& [pos, msg] : merged) kept.merged.emplace_back(kept.order[pos], std::move(msg));
    std::sort(kept.merged.begin(), kept.merged.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return kept;
}

std::vector<Msg> dropRepeats(std::vector<Msg> msgs) {
    std::vector<std::uint32_t> order(msgs.size());
    std::iota(order.begin(), order.end(), 0u);
    Kept kept = dropRepeats(msgs, order);
    std::vector<Msg> out;
    out.reserve(kept.order.size());
    std::size_t next = 0;
    for (std::uint32_t index : kept.order) {
        // Here the order is simply 0, 1, 2 and so on, so both lists ascend by message index and a
        // single cursor into the merged forms is enough.
        if (next < kept.merged.size() && kept.merged[next].first == index) {
            out.push_back(std::move(kept.merged[next++].second));
        } else {
            out.push_back(std::move(msgs[index]));
        }
    }
    return out;
}

}  // namespace velkin
