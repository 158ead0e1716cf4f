// The "account" event: what changed about one account's connection. A state change carries
// the state, its error text and the certificate problem (null when there is none); the other
// changes carry only their own member beside the id. The page merges each into the account it
// shows, so every writer of the event goes through this record.
#pragma once
#include <optional>
#include <string>

#include "accounts/certs.h"
#include "platform/json.h"

namespace velkin {

class Hub;

struct AccountEvent {
    struct StateChange {
        std::string state{};
        std::string error{};
        std::optional<CertProblem> cert{};
    };

    std::string id{};
    std::optional<StateChange> stateChange{};
    std::optional<std::string> avatar{};  // the own picture's stored name ("" when removed)
    std::optional<bool> carbons{};        // what the server confirmed
    std::optional<bool> mam{};            // whether the server keeps an archive for the account

    // Publishes the record as "account" on the hub.
    void publish(Hub& hub) const;
};

// Members in name order: avatar, carbons, cert, error, id, mam, state (only those set).
void toJson(JsonWriter& w, const AccountEvent& event);

}  // namespace velkin
