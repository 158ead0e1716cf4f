// The encryption log of one App: what the encryption code saw, built, sent and received, so a
// user can find out why a message did or did not go out encrypted. Memory only, for all
// accounts of the App together; entries never hold plaintext (raw carries encrypted data).
// Its lock is a leaf.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/time.h"

namespace velkin {

struct EncLogEntry {
    int64_t ID = 0;        // "id": given by add, from 1 up, never reused
    velkin::Time Time{};   // "time": when add stored it
    std::string Acct{};    // "acct"
    std::string Dir{};     // "dir": "keys", "send" or "recv"
    std::string Proto{};   // "proto": "omemo", "omemo1", "openpgp", "omemo+omemo1" or empty
    std::string JID{};     // "jid"
    std::string Status{};  // "status": "info", "ok" or "fail"
    std::string Text{};    // "text"
    std::string Raw{};     // "raw", left out when empty
};

void toJson(JsonWriter& w, const EncLogEntry& e);

class encLog {
public:
    static constexpr std::size_t maxRaw = 8000;   // bytes of raw kept; longer gets "…"
    static constexpr std::size_t trimAbove = 400;
    static constexpr std::size_t trimTo = 300;

    explicit encLog(Clock& clock = systemClock()) : clock_(&clock) {}
    encLog(const encLog&) = delete;
    encLog& operator=(const encLog&) = delete;

    // Numbers and stamps the entry, cuts its raw data, keeps it; above 400 entries only the
    // newest 300 stay.
    void add(EncLogEntry entry);
    // The account's entries, newest first (empty, never absent, when there are none).
    std::vector<EncLogEntry> list(std::string_view account) const;
    // Removes the account's entries; the numbering goes on.
    void clear(std::string_view account);

private:
    Clock* clock_;
    mutable std::mutex mu_;
    std::vector<EncLogEntry> items_;  // oldest first
    int64_t seq_ = 0;
};

}  // namespace velkin
