// What an account's session talks to: the stream client in real use, a scripted stream in
// tests. The operations are the stream client's own (see xmpp/client.h), so the session code
// reads the same either way.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/time.h"
#include "xmpp/client.h"
#include "xmpp/stanza.h"

namespace velkin {

class ConnStream {
public:
    virtual ~ConnStream() = default;
    // Blocks for the next stanza; an error ends the session.
    [[nodiscard]] virtual Result<xmpp::Stanza> Recv() = 0;
    // Ends the stream; any thread, more than once, also while Recv blocks.
    [[nodiscard]] virtual Result<void> Close() = 0;
    [[nodiscard]] virtual Result<std::size_t> SendOrg(std::string_view stanza) = 0;
    // Writes a stanza that may wait a little, for one write with what follows it (a receipt
    // sent while more of what the server sent is still to be handled); it goes out before any
    // later write and before the stream waits for the server again. Written at once unless the
    // stream says otherwise (the stream client does, see xmpp::Client::SendSoon).
    [[nodiscard]] virtual Result<std::size_t> SendSoon(std::string_view stanza) { return SendOrg(stanza); }
    // Has `f` run on the reading thread each time Recv is about to wait for the server; false
    // when this stream cannot (then `f` never runs). Set before the first Recv.
    virtual bool WhenWaiting(std::function<void()> f) {
        (void)f;
        return false;
    }
    [[nodiscard]] virtual Result<void> Roster() = 0;
    [[nodiscard]] virtual Result<std::size_t> JoinMUC(std::string_view room, std::string_view nick, xmpp::Client::History history,
                                                      int value, std::optional<Time> time) = 0;
    [[nodiscard]] virtual Result<std::size_t> JoinProtectedMUC(std::string_view room, std::string_view nick,
                                                               std::string_view password, xmpp::Client::History history, int value,
                                                               std::optional<Time> time) = 0;
    [[nodiscard]] virtual Result<std::string> ErrorServiceUnavailable(std::string_view ns, std::string_view node,
                                                                      const xmpp::IQ& request) = 0;
    // The full JID the server bound.
    virtual std::string JID() const = 0;
    // The largest stanza the server announced it takes, in bytes; 0 when it announced none.
    virtual std::size_t StanzaLimit() const { return 0; }
    // What the login used; none for a stream that didn't log in through the stream client.
    virtual std::optional<xmpp::LoginInfo> Login() const { return std::nullopt; }
};

// Opens a session's stream: connects, secures, logs in and binds, or fails; gives up early
// when `stop` is triggered.
using ConnDialer = std::function<Result<std::shared_ptr<ConnStream>>(const xmpp::Options& options, std::stop_token stop)>;

// The real one: NewClient of the stream client.
[[nodiscard]] Result<std::shared_ptr<ConnStream>> dialXMPP(const xmpp::Options& options, std::stop_token stop);

}  // namespace velkin
