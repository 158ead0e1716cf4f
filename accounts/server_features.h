// What the account's own server offers, as its discovery answer tells it once per session:
// whether it keeps a message archive for the account, and whether it lets the account be
// managed from here (with the contact addresses it publishes).
//
// The catch-up asks after its pause at login; a request that needs the answer before then (a
// password change, a removal, older messages of a chat) asks at that moment, and every later
// need of the session takes the same answer. What it learns goes on to the account management
// and the archive, which show it in the account's view.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "accounts/feature.h"
#include "platform/result.h"

namespace velkin {

class Conn;

class ServerFeatures final : public ConnFeature {
public:
    explicit ServerFeatures(Conn& conn) : conn_(conn) {}
    ServerFeatures(const ServerFeatures&) = delete;
    ServerFeatures& operator=(const ServerFeatures&) = delete;

    struct Offer {
        bool archive = false;  // the server keeps a message archive for the account
        bool manage = false;   // it takes a new password and the account's removal in band
    };
    // This session's answer, asked of the server now when there is none yet. Fails with the
    // request's error when the server could not be asked ("account is not connected", a
    // time-out); nothing is kept then, so the next need asks again. Waits for the server, so
    // never on the account's task.
    [[nodiscard]] Result<Offer> offer();

    // The next session's server may offer something else: it is asked again.
    void sessionEnded() override;

private:
    Conn& conn_;
    // One ask at a time, held across it: a second need waits for the first one's answer
    // instead of asking again. Taken under no other lock.
    std::mutex askMu_;
    mutable std::mutex mu_;         // a leaf
    std::optional<Offer> known_;    // [mu] this session's answer
    std::uint64_t sessionsEnded_ = 0;  // [mu] an answer whose session ended meanwhile is not kept
};

}  // namespace velkin
