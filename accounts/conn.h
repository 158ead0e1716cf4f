// The live side of one configured XMPP account: one task that connects, serves a session and
// reconnects with back-off; the account's state and its "account" events; the only ways to
// write on the account's stream and to wait for iq replies; the roster with presence, the
// certificate problem of the last attempt, discovery and capabilities; the conversation
// table; and the account's features (carbons, blocking, …), each a class of its own reached
// through its accessor.
//
// Threads: every received stanza is handled on the account's task, one at a time. Request
// threads call Start, Stop, the roster and blocking edits, presence and the requests at any
// time; short session tasks (the features' start-up work, such as the block-list fetch, and
// the encryption set-up) run beside it.
//
// Locks: `mu_` (the state lock) guards the fields marked [mu] and is never held across
// network I/O; it comes before the conversation table's lock (accounts/conversations.h), and
// both come before the App's lock, the settings store's, the people lists' and the history's,
// which code under them may take. `wmu_` guards the stream and is held for each
// write on it; the pending-request table has its own lock; both are leaves. A feature's own
// lock is a leaf unless its header says otherwise: the file transfer's cache lock is held
// through a search that asks the server, so it comes before all of these. Events are
// published after unlocking.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/certs.h"
#include "accounts/conn_conv.h"
#include "accounts/conn_stream.h"
#include "accounts/conversations.h"
#include "accounts/feature.h"
#include "accounts/iq.h"
#include "accounts/presence.h"
#include "core/app_conn.h"
#include "core/settings.h"
#include "core/store.h"
#include "history/history.h"
#include "messages/deliver_rules.h"
#include "messages/file_transfer.h"
#include "messages/incoming.h"
#include "messages/msg.h"
#include "messages/send_stanza.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

class App;
class AccountManagement;
class Archive;
class Avatars;
class Blocking;
class BulkImport;
class Carbons;
class ChatReceiver;
class Delivery;
class Sender;
class ServerFeatures;
class Conn;
class ContactCards;
class E2eReceiver;
class E2eSender;
class E2eControl;
class FileTransfer;
class MessageActions;
class Receipts;
class Rooms;
class Roster;
class Typing;

// The texts of the two failures after which the account stops reconnecting.
inline constexpr std::string_view certStopText = "The server's certificate could not be verified";
inline constexpr std::string_view conflictStopText =
    "Signed in elsewhere with the same resource; click Connect to take over again";

// Time-outs of the requests made here.
inline constexpr std::chrono::seconds requestTimeout{15};
inline constexpr std::chrono::seconds discoItemsTimeout{12};

// What tests put in place of the world; start-up uses the defaults.
struct ConnOptions {
    Clock* clock = nullptr;  // the App's clock when not given
    ConnDialer dial{};       // the stream client when not given
    // The encryption of both roads and its control (messages/e2e_hooks.h), made for the new
    // Conn; PlainOnly, SendInTheClear and NoEncryptionControl when not given.
    std::function<std::unique_ptr<E2eReceiver>(Conn&)> e2eReceiver{};
    std::function<std::unique_ptr<E2eSender>(Conn&)> e2eSender{};
    std::function<std::unique_ptr<E2eControl>(Conn&)> e2eControl{};
};

class Conn final : public AppConn {
public:
    Conn(App& app, const Account& account, ConnOptions options = {});
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // ---- what the App asks of a connection (AppConn) ----
    const std::string& accountID() const override { return id_; }
    void Start() override;
    void Stop() override;
    ConnState stateNow() override;
    void setState(ConnState state, std::string_view errorText) override;
    void restoreTabs() override;
    // Joins the old connection's task and short tasks, then takes its roster and open
    // conversations (contacts offline: the session that reported them is over).
    void takeOver(AppConn& old) override;
    void sendPresence() override;
    void writeView(JsonWriter& w) override;
    void refreshNames() override;
    void pruneFeedLines(const Time& feedCutoff, const Time& clearedCutoff) override;

    // Waits until the task and the short tasks have ended (after Stop, or a permanent stop).
    void join();
    // Runs work on a short task of the connection's own, joined by join().
    void spawn(std::function<void()> work);
    // Publishes "account-sync" with the whole account view.
    void publishAccountSync();
    // The account's bare JID in lower case.
    const std::string& ownBare() const { return ownBare_; }
    Account cfgCopy();
    App& app() const { return app_; }
    Clock& clock() const { return *clock_; }

    // ---- writing and requests ----
    using StreamOp = std::function<Result<void>(ConnStream&)>;
    // Runs `op` on the current stream under the write lock; "account is not connected" when
    // there is none.
    [[nodiscard]] Result<void> write(const StreamOp& op);
    // Writes one stanza built as text.
    [[nodiscard]] Result<void> raw(std::string_view stanza);
    // Writes one stanza that may go out together with what follows it (ConnStream::SendSoon).
    [[nodiscard]] Result<void> rawSoon(std::string_view stanza);
    // The largest stanza this session may write: what the server announced, else 256 KiB,
    // which the common servers take (a bigger one would end the stream and be lost).
    static constexpr std::size_t defaultStanzaLimit = 256 * 1024;
    std::size_t stanzaLimit();
    // Refuses a message whose stanza has `bytes` over that limit, before anything is sent
    // (ErrorCode::tooLarge): "that message is too long to send (293 KB; this server takes at
    // most 256 KB)".
    [[nodiscard]] Result<void> messageFits(std::size_t bytes);
    // Writes the stanza of a message to the conversation, refused as messageFits says. Until
    // something else is written it is the session's last write: should the server end the
    // stream over a stanza too big for it, that message is marked failed.
    [[nodiscard]] Result<void> rawMessage(std::string_view convJID, std::string_view stanzaID, std::string_view stanza);
    // The stream of the session being served, or null between sessions.
    std::shared_ptr<ConnStream> currentStream();
    // Writes a stanza that carries `id` and waits for what comes back under that id from `to`
    // (empty: the own server), handed over by deliverPending.
    ReplyOutcome sendAndWait(const std::string& id, std::string_view to, std::string_view stanza,
                             std::chrono::nanoseconds timeout);
    // Sends an iq of `type` to `to` (empty: the own server) with `inner` and waits for the reply.
    ReplyOutcome rawWait(std::string_view type, std::string_view to, std::string_view inner,
                         std::chrono::nanoseconds timeout);
    IQOutcome iqWait(std::string_view type, std::string_view to, std::string_view inner,
                     std::chrono::nanoseconds timeout);
    // The receive task hands a reply record to its waiter; false when it is nobody's reply.
    bool deliverPending(const xmpp::Stanza& reply);
    void failPending();
    // The next number of the request counter (iq ids and archive query ids).
    std::uint64_t nextSeq() { return ++seq_; }

    // ---- presence ----
    std::string presenceXML(std::string_view to);

    // ---- received iq pushes ----
    // Whether an iq comes from the account's own server (no sender, or the own bare JID):
    // only it may push roster and block-list changes.
    bool fromOwnServer(std::string_view from) const;
    // Answers a push with an empty result.
    void ackPush(const xmpp::IQ& iq);

    // ---- certificates ----
    void setCert(std::optional<CertProblem> problem);
    std::optional<CertProblem> certNow();

    // ---- discovery and capabilities ----
    struct DiscoItemsOutcome {
        std::vector<xmpp::DiscoItem> items;
        std::optional<Error> error;
    };
    struct DiscoInfoOutcome {
        xmpp::DiscoResult info;
        std::optional<Error> error;
    };
    DiscoItemsOutcome discoItems(std::string_view jid);
    DiscoInfoOutcome discoInfo(std::string_view jid, std::chrono::nanoseconds timeout);
    std::string domain();
    std::vector<std::string> capsFeatures();
    std::string capsVer();
    std::string capsXML();
    bool omemoOn();
    bool pgpOn();

    // ---- the state lock ----
    // Holds `mu_` for a feature that reads the roster or the account's configuration and a
    // conversation in one step (then it takes the conversation table's lock after this one);
    // it is let go before any network I/O.
    [[nodiscard]] std::unique_lock<std::mutex> lockState() { return std::unique_lock(mu_); }

    // ---- the conversation table (accounts/conversations.h) ----
    Conversations& conversations() { return conversations_; }

    // The name shown for a JID (alias, roster name, directory name, local part); takes mu_.
    std::string displayName(std::string_view jid);
    // The same with mu_ held.
    std::string displayNameLocked(std::string_view jid, const Settings& settings);

    // ---- sample data: the demo fills the tables of a connection that never starts
    // (core/demo.cpp) ----
    friend struct DemoSeeder;
    // Features that read and change the roster under `mu_`.
    friend class Avatars;
    friend class BulkImport;
    friend class ContactCards;

    // ---- the message roads ----
    ChatReceiver& chatReceiver() { return *chatReceiver_; }
    Delivery& delivery() { return *delivery_; }
    Sender& sender() { return *sender_; }

    // ---- the account's features ----
    Carbons& carbons() { return *carbons_; }
    Avatars& avatars() { return *avatars_; }
    ContactCards& contactCards() { return *contactCards_; }
    AccountManagement& accountManagement() { return *accountManagement_; }
    ServerFeatures& serverFeatures() { return *serverFeatures_; }
    BulkImport& bulkImport() { return *bulkImport_; }
    Blocking& blocking() { return *blocking_; }
    Roster& roster() { return *rosterFeature_; }
    Rooms& rooms() { return *rooms_; }
    Archive& archive() { return *archive_; }
    FileTransfer& fileTransfer() { return *fileTransfer_; }
    Receipts& receipts() { return *receipts_; }
    Typing& typing() { return *typing_; }
    MessageActions& messageActions() { return *messageActions_; }
    // The roster feature reads and changes the contact tables under mu_ (accounts/roster.h).
    friend class Roster;
    // The encryption on both roads and its control, as ConnOptions made them (messages/e2e_hooks.h).
    E2eReceiver& e2eReceiver() { return *e2eReceiver_; }
    E2eSender& e2eSender() { return *e2eSender_; }
    E2eControl& e2eControl() { return *e2eControl_; }

    // ---- for the features that read the account under lockState() ----
    // The account's configuration; mu_ held.
    const Account& cfgLocked() const { return cfg_; }
    // The name shown for a room occupant: the alias or directory name of the real JID when
    // the room tells it, else the directory name found by the nick; mu_ held.
    std::string realNameLocked(std::string_view realJID, std::string_view nick, const Settings& settings);

    // ---- for tests and views ----
    std::size_t pendingCount() const { return pending_.size(); }
    std::string fullJID();
    std::string resource() const { return resource_; }

private:
    // lifecycle (conn.cpp)
    void run(std::stop_token stop);
    [[nodiscard]] Result<void> session(std::stop_token stop);
    void dispatch(const xmpp::Stanza& stanza);
    void markAllOffline();
    void markAllOfflineLocked();
    bool isAppsConn();
    xmpp::Options optionsFor(const Account& account, const std::string& password);
    // The server an account logs in to, as LoginMemory knows it.
    static std::string loginServer(const Account& account);
    // Keeps what the login learnt about its server's channel binding, and tells the activity
    // log when the server refused a binding.
    void noteLogin(const Account& account, const xmpp::LoginInfo& login);
    void writeViewLocked(JsonWriter& w, const Settings& settings);

    // names (conn.cpp); called with mu_ held
    ContactNames namesFor(const Contact& c, const Settings& settings);

    // presence (conn_presence.cpp)
    void onPresence(const xmpp::Presence& p);

    // received iq stanzas (conn.cpp)
    void onIQ(const xmpp::IQ& iq);
    // The routes the Conn answers itself: discovery.
    IqRoutes ownIqRoutes();

    // discovery (disco.cpp)
    void answerDisco(const xmpp::IQ& iq);

    void onChat(const xmpp::Chat& chat);

    App& app_;
    const std::string id_;
    Clock* clock_;
    ConnDialer dial_;
    const std::string ownBare_;  // the account's bare JID in lower case
    const std::string resource_;

    std::mutex mu_;
    Account cfg_;                                     // [mu] Blocked is read once: Blocking keeps the list
    ConnState state_ = ConnState::offline;            // [mu]
    std::string errMsg_;                              // [mu]
    std::string fullJID_;                             // [mu]
    std::optional<CertProblem> cert_;                 // [mu]
    std::map<std::string, Contact> roster_;           // [mu]
    std::vector<std::string> rosterOrder_;            // [mu]
    std::map<std::string, std::map<std::string, resPresence>> early_;  // [mu]
    Time up_;                                         // [mu]
    std::optional<std::stop_source> cancel_;          // [mu] present while a task runs

    Conversations conversations_{*this};

    std::mutex wmu_;
    std::shared_ptr<ConnStream> cl_;  // [wmu]
    struct SentMessage {
        std::string convJID, stanzaID;
    };
    std::optional<SentMessage> lastWrite_;  // [wmu] the session's last write, when it was a message
    // The server ended the session over a stanza it would not take: the message written last
    // did not get through.
    void failLastMessage();

    PendingRequests pending_;
    std::atomic<std::uint64_t> seq_{0};

    std::mutex taskMu_;  // Start and join: the task's thread object
    std::thread task_;

    struct Task {
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    std::mutex tasksMu_;
    std::vector<Task> tasks_;  // short tasks, joined by join()

    // The features, made in the constructor and kept for the Conn's life; `features_` lists
    // them in the order received stanzas visit them, `iqRoutes_` is their iq table with the
    // Conn's own routes first.
    std::unique_ptr<Carbons> carbons_;
    std::unique_ptr<Avatars> avatars_;
    std::unique_ptr<ContactCards> contactCards_;  // no stanzas of its own: not in features_
    std::unique_ptr<AccountManagement> accountManagement_;
    std::unique_ptr<ServerFeatures> serverFeatures_;  // no stanzas: in features_ for the session's end
    std::unique_ptr<BulkImport> bulkImport_;  // no stanzas of its own: not in features_
    std::unique_ptr<Blocking> blocking_;
    std::unique_ptr<Roster> rosterFeature_;  // the contacts it edits are roster_ above
    std::unique_ptr<Rooms> rooms_;
    std::unique_ptr<Archive> archive_;
    std::unique_ptr<FileTransfer> fileTransfer_;
    std::unique_ptr<Receipts> receipts_;
    std::unique_ptr<Typing> typing_;
    std::unique_ptr<MessageActions> messageActions_;
    std::unique_ptr<ChatReceiver> chatReceiver_;
    std::unique_ptr<Delivery> delivery_;
    std::unique_ptr<Sender> sender_;
    std::unique_ptr<E2eReceiver> e2eReceiver_;
    std::unique_ptr<E2eSender> e2eSender_;
    std::unique_ptr<E2eControl> e2eControl_;
    std::vector<ConnFeature*> features_;
    IqRoutes iqRoutes_;
};

// The ConnFactory the App uses by default.
std::shared_ptr<AppConn> newConn(App& app, const Account& account);

// The resource every session binds: the account's resource setting (or "Velkin"), the first
// four bytes of the account id, and the process tag, joined by hyphens.
std::string resourceFor(const Account& account);
// Four lower-case hex digits drawn once per process.
const std::string& processTag();

}  // namespace velkin
