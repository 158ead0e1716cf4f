// The credential check of a Jabber sign-in: a real client login, on a task of its own, that
// hands its result over through a one-slot mailbox and is given 25 seconds.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "server/multi_host.h"
#include "xmpp/client.h"

namespace velkin {

namespace {

constexpr std::chrono::seconds checkLimit{25};
constexpr std::chrono::seconds dialLimit{12};

// The check's result, put once by its task and read at most once by the waiting request; a
// task that outlives its wait puts its result where nobody reads it.
struct Mailbox {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Result<void>> result;
};

}  // namespace

Result<void> verifyXMPP(std::string_view jid, std::string_view password, std::string_view server) {
    xmpp::Options options;
    options.Host = std::string(server);
    options.User = std::string(jid);
    options.Password = std::string(password);
    options.DialTimeout = dialLimit;
    options.Resource = "Velkin-check";
    options.NoTLS = true;    // a plain connection first ...
    options.StartTLS = true;  // ... that must be upgraded
    TlsConfig tls;
    tls.serverName = std::string(jid.substr(jid.find('@') + 1));
    tls.minVersion = TlsVersion::tls12;
    options.TLSConfig = std::move(tls);

    auto mailbox = std::make_shared<Mailbox>();
    std::thread([mailbox, options = std::move(options)] {
        Result<void> result;
        auto client = xmpp::Client::NewClient(options);
        if (client) {
            (void)(*client)->Close();
        } else {
            result = std::unexpected(client.error());
        }
        std::lock_guard lock(mailbox->mu);
        mailbox->result = std::move(result);
        mailbox->changed.notify_all();
    }).detach();

    std::unique_lock lock(mailbox->mu);
    if (!mailbox->changed.wait_for(lock, checkLimit, [&] { return mailbox->result.has_value(); }))
        return fail("timed out");
    return *mailbox->result;
}

}  // namespace velkin
