// A per-account protocol feature (carbons, the archive, rooms, blocking, …) as one class that
// holds its connection, owns its state and lock, and answers the stanzas it knows.
//
// A connection walks its features in the order it made them. A received message goes to each
// feature's `handle` until one takes it, and then to the one-to-one road. A received iq
// request goes to the one route its payload's local name and namespace select (`IqRoutes`);
// an iq nobody routes is refused as "service-unavailable". The discovery features an account
// announces are the union of its features' `discoFeatures`.
//
// Start here to add a feature: derive from ConnFeature, take `Conn&` in the constructor, and
// register the object in the Conn's constructor (accounts/conn.cpp).
#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "xmpp/stanza.h"

namespace velkin {

// One entry of the iq table: requests whose payload is the element `local` in namespace
// `space` go to `handle`. It gets every type of iq with that payload (a roster push comes as
// "set", the answer to the roster fetch as "result") and answers false for one it does not
// serve, which then gets the same refusal as an unknown payload when it is a request.
struct IqRoute {
    std::string_view space;
    std::string_view local;
    std::function<bool(const xmpp::IQ&)> handle;
};
using IqRoutes = std::vector<IqRoute>;

class ConnFeature {
public:
    virtual ~ConnFeature() = default;

    // True when the feature took the message: later features and the one-to-one road never
    // see it. Runs on the account's task.
    virtual bool handle(const xmpp::Chat&) { return false; }
    // The iq payloads this feature answers.
    virtual IqRoutes iqRoutes() { return {}; }
    // The discovery features the account announces while this feature is part of it.
    virtual std::vector<std::string_view> discoFeatures() const { return {}; }
    // A session is online: called on the account's task before the first stanza is read, so
    // work that waits for the server goes on a short task (`Conn::spawn`).
    virtual void sessionStarted() {}
    // The account has left the online state: called with the connection's state lock held,
    // so it takes no lock but the feature's own.
    virtual void sessionEnded() {}
};

}  // namespace velkin
