// OpenPGP for XMPP on one account's connection: the state file opened on first use, the own
// key published at every login unless it is listed already, contacts' keys read from their
// PEP nodes, checked and cached for ten minutes, messages signed and encrypted to every
// trusted key of the contact and to the own key, and received ones read back with trust on
// first use for the key that signed them.
//
// A message whose sender's keys are not cached is read on the connection's worker, which
// fetches them without holding up the receive thread; the worker stops with its connection.
//
// Locks: `mu_` guards the open state, the key cache and the worker's start (a leaf; never
// held across a request to the server or while the state's lock is taken). The state's lock
// guards the file's contents. The worker's own lock guards its queue and is taken alone.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/omemo_client.h"
#include "e2e/omemo_info.h"
#include "e2e/openpgp_state.h"
#include "e2e/ox/ox.h"
#include "messages/e2e_hooks.h"
#include "messages/incoming.h"
#include "platform/result.h"
#include "platform/time.h"
#include "xmpp/stanza.h"

namespace velkin {
class Conn;
}

namespace velkin::e2e {

inline constexpr std::string_view errPgpOff = "OpenPGP is not turned on for this account";
inline constexpr std::string_view pgpKeysNode = "urn:xmpp:openpgp:0:public-keys";
inline constexpr std::string_view errWorkerClosed = "the connection closed before the sender's keys were fetched";

// The character data of an inner XML text: tags dropped, entities and character references
// resolved (an unknown one is left as it is), CDATA kept; a tag that never ends stops it,
// keeping what came before.
std::string html2text(std::string_view innerXML);

// The key a published key item holds when it checks out: `data` of at most 524288 characters,
// Base64 once the blanks are gone, exactly one key, with the listed fingerprint and the user id
// "xmpp:" + bareJID.
std::optional<ox::Key> readKeyItem(std::string_view itemXML, std::string_view fingerprint, std::string_view bareJID);

// One thread that runs jobs in the order they were queued, one at a time. A full queue makes
// `defer` wait; `stop` drops what still waits (each dropped job is handed to `dropped`, on the
// caller's thread) and joins the thread. Jobs deferred after `stop` are dropped the same way.
class PgpWorker {
public:
    using Job = std::function<void()>;
    explicit PgpWorker(std::size_t room) : room_(room) {}
    PgpWorker(const PgpWorker&) = delete;
    PgpWorker& operator=(const PgpWorker&) = delete;
    ~PgpWorker();

    // `dropped` is the job's own note of why it did not run.
    void defer(Job job, Job dropped);
    void stop();

private:
    struct Queued {
        Job job;
        Job dropped;
    };
    void run();

    const std::size_t room_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;  // [mu]
    bool closed_ = false;       // [mu]
    std::thread thread_;        // [mu] started with the first job
};

class OpenPgpClient {
public:
    explicit OpenPgpClient(Conn& conn);
    OpenPgpClient(const OpenPgpClient&) = delete;
    OpenPgpClient& operator=(const OpenPgpClient&) = delete;

    // The account's state, opened (or made) on first use; errPgpOff while OpenPGP is off. A
    // failure is not kept: the next use tries again.
    [[nodiscard]] Result<std::shared_ptr<OpenPgpState>> state();
    // The account's previous connection is gone: its open state and cached keys become ours.
    void takeOver(OpenPgpClient& previous);

    // ---- keys ----
    // Runs once per session on a task of its own: publishes the own key unless it is listed.
    void setup();
    // The own key on its node, then the key list with it first and the other listed keys kept.
    [[nodiscard]] Result<void> publish(OpenPgpState& state);
    // The JID's published keys that check out (at most 8), cached ten minutes unless forced.
    [[nodiscard]] Result<std::vector<ox::Key>> keysOf(std::string_view jid, Force force);
    // OpenPGP is on and the contact has a key usable for encryption now.
    bool supported(std::string_view jid);
    // A key-list event: the JID's cached keys go.
    void forget(const std::string& bareJID);
    // Whether the keys that signed a received message are cached (fresh and not none).
    bool keysCached(Out out, const xmpp::Chat& chat);

    // ---- messages ----
    // Signs and encrypts the content to the contact's trusted keys and the own key, and sends
    // it to the contact's bare JID.
    [[nodiscard]] Result<void> send(std::string_view peer, std::string_view id, std::string_view content,
                                    FallbackBody fallback);
    // A received <openpgp> element (out: an own message sent from another device).
    EncResult receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat);
    // Runs the job on the worker; a job the worker drops leaves a failure in the encryption log.
    void defer(Out out, const xmpp::Chat& chat, std::function<void()> job);
    // The connection stops: jobs waiting are dropped and the worker ends.
    void stop();

    // ---- the panel ----
    void fill(PGPInfo& info, const std::string& jid, const std::string& own);
    [[nodiscard]] Result<void> setTrust(std::string_view jid, std::string_view fingerprint, std::string_view level);

    static constexpr std::size_t maxKeys = 8;
    static constexpr std::size_t maxKeyData = 524288;
    static constexpr std::size_t workerRoom = 512;

private:
    struct Cached {
        std::vector<ox::Key> keys;
        Time at;
    };
    void systemLine(std::string text);

    Conn& conn_;
    std::mutex mu_;
    std::shared_ptr<OpenPgpState> pg_;      // [mu] empty until first opened
    std::map<std::string, Cached> keys_;    // [mu] bare JID in lower case
    std::unique_ptr<PgpWorker> worker_;     // [mu] made at the first deferred message
    bool stopped_ = false;                  // [mu]
};

}  // namespace velkin::e2e
