/*
 * Keeps a bounded, mutex-guarded list of log entries shared by several accounts, and writes
 * entries as JSON. New entries go in at the end; list walks back from there and returns copies, so
 * a caller holds nothing that a later add or clear could invalidate.
 */
#include "e2e/enc_log.h"

#include <utility>

#include "platform/utf8.h"

namespace velkin {

void toJson(JsonWriter& w, const EncLogEntry& e) {
    w.object([&] {
        w.member("id", e.ID);
        w.member("time", e.Time);
        w.member("acct", e.Acct);
        w.member("dir", e.Dir);
        w.member("proto", e.Proto);
        w.member("jid", e.JID);
        w.member("status", e.Status);
        w.member("text", e.Text);
        w.member("raw", e.Raw, Omit::whenEmpty);
    });
}

void encLog::add(EncLogEntry entry) {
    std::lock_guard lock(mu_);
    entry.ID = ++seq_;
    entry.Time = clock_->now();
    // Bytes, not characters: the raw data is diagnostics, and a cut character shows as U+FFFD.
    if (entry.Raw.size() > maxRaw) {
        entry.Raw.resize(maxRaw);
        entry.Raw += ellipsis;
    }
    items_.push_back(std::move(entry));
    // Trimming to 300 rather than 400 means that erasing from the front, which moves the remaining
    // entries, happens once in 101 adds. The limit counts all accounts together.
    if (items_.size() > trimAbove) items_.erase(items_.begin(), items_.end() - trimTo);
}

std::vector<EncLogEntry> encLog::list(std::string_view account) const {
    std::vector<EncLogEntry> out;
    std::lock_guard lock(mu_);
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->Acct == account) out.push_back(*it);
    }
    return out;
}

void encLog::clear(std::string_view account) {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const EncLogEntry& e) { return e.Acct == account; });
}

}  // namespace velkin
