// What each server's logins taught: the channel-binding plan that logged in where the server
// refused the usual one, so later logins (every account on that server, every reconnection)
// start with what works instead of failing first. Kept for the life of the engine.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "xmpp/scram.h"

namespace velkin {

class LoginMemory {
public:
    // The plan to log in to `server` with (the TLS version's rule when nothing was learnt).
    xmpp::BindingPlan planFor(std::string_view server) const;
    // What the last login to `server` went by; the rule's plan forgets what was learnt.
    void remember(std::string_view server, xmpp::BindingPlan plan);

private:
    mutable std::mutex mu_;
    std::map<std::string, xmpp::BindingPlan, std::less<>> plans_;  // by lower-case server
};

}  // namespace velkin
