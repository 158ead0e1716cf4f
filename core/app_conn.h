// The App's side of an account connection: the few things the App, its idle loop and its
// snapshot ask of each account's Conn. The connection code implements it (its Conn derives
// from AppConn and the App makes them through a ConnFactory, `newConn` unless start-up or a
// test gives another).
//
// Lock order: a connection may call into the App (and take the App's lock) while holding its
// own state lock; the App never calls a connection while holding its lock. Every operation
// below may therefore take the connection's own locks.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/store.h"
#include "platform/json.h"
#include "platform/time.h"

namespace velkin {

class App;

// Where an account's connection stands; the "account" event and the account view carry
// its name (stateName).
enum class ConnState { offline, connecting, online, error, needsCredentials };
// "offline", "connecting", "online", "error" or "needs_credentials".
std::string_view stateName(ConnState state);

// The refusal for an account id without a live connection.
inline constexpr std::string_view unknownAccountText = "unknown account";

class AppConn {
public:
    virtual ~AppConn() = default;

    virtual const std::string& accountID() const = 0;
    // Starts the account's task (connect, serve, reconnect); nothing when one runs already.
    virtual void Start() = 0;
    // Cancels the task and closes the stream; does not wait for the task.
    virtual void Stop() = 0;
    virtual ConnState stateNow() = 0;
    // Sets the state and its error text and publishes "account".
    virtual void setState(ConnState state, std::string_view errorText) = 0;
    // Reopens the account's remembered conversation tabs.
    virtual void restoreTabs() = 0;
    // Takes the roster and the open conversations of the connection this one replaces, which
    // has been stopped. The connection code must make sure the old task no longer touches
    // them (for example by letting Stop of the old one finish its task first).
    virtual void takeOver(AppConn& old) = 0;
    // Announces the App's effective presence on this account.
    virtual void sendPresence() = 0;
    // The AccountView JSON: the account as the page draws it.
    virtual void writeView(JsonWriter& w) = 0;
    // Renames what the people directories name.
    virtual void refreshNames() = 0;
    // Drops folded feed lines from the conversations in memory: those not surfaced and older
    // than feedCutoff, or cleared and older than clearedCutoff; publishes "feed-pruned" once
    // per conversation that lost lines.
    virtual void pruneFeedLines(const Time& feedCutoff, const Time& clearedCutoff) = 0;
};

// Builds a new connection for the App from a copy of the stored account, in the state
// "offline" with empty tables.
using ConnFactory = std::function<std::shared_ptr<AppConn>(App& app, const Account& account)>;


}  // namespace velkin
