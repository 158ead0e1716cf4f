// The live side of one configured XMPP account: one task that connects, serves a session and
// reconnects with back-off; the account's state and its "account" events; the only ways to
// write on the account's stream and to wait for iq replies; the roster with presence, the
// block lists, the certificate problem of the last attempt, discovery and capabilities.
//
// Threads: every received stanza is handled on the account's task, one at a time. Request
// threads call Start, Stop, the roster and blocking edits, presence and the requests at any
// time; short session tasks (block list, start-up work of other parts) run beside it.
//
// Locks: `mu_` (the state lock) guards the fields marked [mu] and is never held across
// network I/O; it comes before the App's lock, the settings store's, the people lists' and
// the history's, which code under it may take. `wmu_` guards the stream and is held for each
// write on it; the pending-request table has its own lock; both are leaves. Events are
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
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/account_mgmt.h"
#include "accounts/bulk_import.h"
#include "accounts/certs.h"
#include "accounts/contact_card.h"
#include "accounts/feature.h"
#include "accounts/conn_conv.h"
#include "accounts/conn_stream.h"
#include "accounts/iq.h"
#include "accounts/presence.h"
#include "core/app_conn.h"
#include "core/settings.h"
#include "core/store.h"
#include "history/history.h"
#include "messages/archive.h"
#include "messages/deliver_rules.h"
#include "messages/file_transfer.h"
#include "messages/incoming.h"
#include "messages/msg.h"
#include "messages/rooms.h"
#include "messages/send_stanza.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {

class App;
class Carbons;

// Connection states, as the "account" event and the account view name them.
inline constexpr std::string_view stateOffline = "offline";
inline constexpr std::string_view stateConnecting = "connecting";
inline constexpr std::string_view stateOnline = "online";
inline constexpr std::string_view stateError = "error";
inline constexpr std::string_view stateNeedsCredentials = "needs_credentials";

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
};

class Conn final : public AppConn {
public:
    Conn(App& app, const Account& account, ConnOptions options = {});
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // ---- the seam the App uses ----
    const std::string& accountID() const override { return id_; }
    void Start() override;
    void Stop() override;
    std::string stateNow() override;
    void setState(std::string_view state, std::string_view errorText) override;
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

    // ---- roster ----
    [[nodiscard]] Result<void> setRosterItem(std::string_view jid, std::string_view name,
                                             const std::vector<std::string>& groups);
    [[nodiscard]] Result<void> AddContact(std::string_view address, std::string_view name,
                                          const std::vector<std::string>& groups);
    [[nodiscard]] Result<void> RenameGroup(std::string_view oldName, std::string_view newName);
    [[nodiscard]] Result<void> RemoveContact(std::string_view jid);
    [[nodiscard]] Result<void> Subscription(std::string_view jid, bool approve);

    // ---- blocking ----
    bool isBlocked(std::string_view jid);
    // Returns a notice for the user (non-empty when the block holds on this device only).
    [[nodiscard]] Result<std::string> Block(std::string_view address);
    [[nodiscard]] Result<void> Unblock(std::string_view address);
    std::vector<std::string> blockedList();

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

    // ---- conversations, as far as presence and reconnection need them ----
    // Opens (or returns) a conversation; called with mu_ held.
    Conv& convForLocked(const std::string& jid, std::string_view kind, std::string_view name);
    void JoinRoom(std::string_view room, std::string_view nick, std::string_view password);
    std::optional<Conv> convCopy(std::string_view jid);

    // ---- the message search and room alert levels (core/app_routes.cpp) ----
    // Every message of the open conversations that matches all the terms, as hits with this
    // account's id, scanned under the state lock.
    std::vector<struct SearchHit> searchOpen(const std::vector<std::string>& terms);
    // The alert level of the open conversation with exactly this JID (nothing when none is).
    void setConvNotify(std::string_view jid, std::string_view level);

    // ---- conversations and their messages (accounts/conn_conv.cpp, messages/incoming*.cpp,
    // messages/deliver*.cpp) ----
    // The conversation under convKey(jid), made when missing: it loads the last keptMsgs stored
    // messages (each without a UID gets one) and remembers the tab. Called with mu_ held
    // (history is read under it).
    Conv& convFor(std::string_view jid, std::string_view kind, std::string_view name);
    // The conversation under convKey(jid), or null; mu_ held.
    Conv* convLocked(std::string_view jid);
    // The user opens a chat (a bare JID, or a room occupant's full JID); publishes "conv".
    void OpenChat(std::string_view jid);
    // A copy of the conversation's messages, or none when it is not open.
    std::optional<std::vector<Msg>> Messages(std::string_view convJID);
    // Closes it (leaves a room) and publishes "conv-closed"; nothing when it is not open.
    void CloseConv(std::string_view convJID);
    // Clears the counters and sends a read marker when one is due.
    void MarkRead(std::string_view convJID);
    void sendDisplayed(std::string_view convJID);
    // Reloads every open conversation from history, keeping what the store does not hold
    // (system lines), and publishes "account-sync".
    void reloadHistory();
    // The name shown for a JID (alias, roster name, directory name, local part); takes mu_.
    std::string displayName(std::string_view jid);
    // Changes one message, found by its UID under mu_ (a position found earlier may be stale),
    // then publishes "msg-update" and stores the patch unless the message is NoSave. False
    // when the conversation or the message is gone.
    using MsgChange = std::function<void(Msg&)>;
    bool patchMsg(std::string_view convJID, std::string_view uid, const MsgChange& change);

    // The one-to-one handler: also sent carbons and one-to-one archive copies (out), the
    // second run of an OpenPGP message whose keys were fetched first (retried), and archive
    // copies loaded for scrolling back (backlog).
    void onChatDirX(Out out, Retried retried, const xmpp::Chat& chat, Backlog backlog = Backlog::no);
    // Makes a received message part of its conversation: duplicates, rules, insertion,
    // unread counting, history and the "message" event. Without mu_.
    void deliver(const std::string& convJID, Msg m, Incoming in, const Account& account);
    // Appends an engine notice to an open conversation and publishes it; not stored.
    void systemMsg(const std::string& convJID, const std::string& text);
    // Opens the chat when needed, then adds the notice.
    void presenceNote(const std::string& bareJID, const std::string& text);
    void onReceipt(const xmpp::Chat& chat, const MsgExt& ext);
    void sendDelivered(std::string_view peer, std::string_view id);

    // Handlers of neighbouring parts that the one-to-one handler hands messages to
    // (messages/incoming_seams.cpp until they land).
    bool onMAMResult(const xmpp::Chat& chat);  // true when it took the message
    void onTyping(std::string_view state, const xmpp::Chat& chat);
    void onGroupChat(const xmpp::Chat& chat);
    // Corrections, retractions and reactions (messages/msg_ext.cpp): true when the message
    // was consumed. out: the account's own copy (a sent carbon, an own archive copy).
    bool handleExt(const xmpp::Chat& chat, const MsgExt& ext, Out out = Out::no);
    // Fills the reply fields of m and removes the quoted fallback from its body.
    void attachReply(const std::string& convJID, Msg& m, const MsgExt& ext);
    void onPEPEvent(const xmpp::Chat& chat);
    EncResult omemoReceive(const xmpp::XMLElement& payload, Out out, const xmpp::Chat& chat);
    EncResult omemo1Receive(const xmpp::XMLElement& payload, Out out, const xmpp::Chat& chat);
    EncResult pgpReceive(const xmpp::XMLElement& payload, Out out, const xmpp::Chat& chat);
    bool pgpKeysCached(Out out, const xmpp::Chat& chat);
    void pgpDefer(std::function<void()> job);
    // The automatic replies of the rules' actions.
    [[nodiscard]] Result<void> autoReply(const std::string& convJID, const std::string& kind, const std::string& text);

    // ---- avatars, contact cards, account management, bulk import ----
    // Replaces the own picture in the account's vCard (no bytes: removes it), keeping the
    // vCard's other fields; then announces it.
    [[nodiscard]] Result<void> SetAvatar(std::string_view picture);
    // The shared throttled fetch: once an hour per key, four at a time; `apply` gets the name
    // of the first candidate's stored picture.
    void wantAvatar(std::string key, std::vector<std::string> candidates, std::function<void(const std::string&)> apply);
    void wantOccupantAvatar(std::string_view room, std::string_view nick);
    void wantChatAvatar(std::string_view bareJID);
    std::string myAvatar();
    // The card of a contact or chat partner (empty nick) or of a room occupant (the room's JID
    // and the nick); blocks until every question is answered or timed out (at most 8 s).
    velkin::UserInfo UserInfo(std::string_view jid, std::string_view nick);
    // What the own server's discovery info answer says about managing the account.
    void noteServerInfo(const std::vector<std::string>& features, const std::vector<xmpp::DiscoX>& forms);
    bool canManage();
    std::vector<ServerContact> serverContacts();
    [[nodiscard]] Result<void> ChangePassword(std::string_view password);
    [[nodiscard]] Result<void> DeleteRemote();
    Result<BulkPlan> PlanBulk(const std::vector<BulkContact>& rows, RemoveMissing removeMissing);
    Result<BulkResult> ApplyBulk(const std::vector<BulkContact>& rows, RemoveMissing removeMissing,
                                 AskSubscription ask);

    // ---- sample data: the demo fills the tables of a connection that never starts
    // (core/demo.cpp) ----
    friend struct DemoSeeder;
    // ---- group chat rooms (messages/rooms.cpp) ----
    // The room services of the account's server, probed and cached for 10 minutes.
    Result<std::vector<RoomService>> RoomServices();
    // Whether the JID (any case) is one of the account's room services; false when they
    // cannot be listed.
    bool knownService(std::string_view service);
    // The directory of one of the account's room services.
    Result<std::vector<RoomEntry>> RoomList(std::string_view service);
    // One entry per JID, in order, at most 60; failures stay inside the entries. `cancel`
    // ends the waits for a query slot (entries not yet asked keep only their JID).
    std::vector<RoomInfo> RoomInfos(std::stop_token cancel, const std::vector<std::string>& jids);
    [[nodiscard]] Result<void> SetTopic(std::string_view room, std::string_view subject);
    [[nodiscard]] Result<void> Invite(std::string_view room, std::string_view invitee, std::string_view reason);
    [[nodiscard]] Result<void> ChangeNick(std::string_view room, std::string_view nick);
    // The open, joined room conversation of this JID (any case), or errNotInRoom; called
    // with mu_ held.
    Result<Conv*> joinedRoomLocked(std::string_view room);
    // Opens a room this account's join has just made, with the service's default settings
    // (the server keeps it locked until then); a refusal becomes a line in the room. Waits
    // for the server's answer, so never on the receive task.
    void openNewRoom(const std::string& room);
    // ---- the saved history of the open chats (accounts/conn_conv.cpp) ----
    // Forgets one message: marked NoSave (or taken out of the chat), removed from the saved
    // history, its ids remembered. "no such conversation", "that message is no longer available".
    enum class FromChat { keep, remove };
    [[nodiscard]] Result<void> ForgetMsg(std::string_view convJID, std::string_view uid, FromChat fromChat);
    // Removes the messages older than a keep period ("all": every one) from the open chat and
    // the saved file; the larger of the two counts.
    Removal ClearOlder(std::string_view convJID, std::string_view period);
    // Drops the open chat's messages older than the cutoff (all without one); how many went.
    std::size_t dropMsgs(std::string_view convJID, std::optional<Time> cutoff);
    // Publishes "conv-msgs" with the chat's messages sorted by time.
    void publishMsgs(std::string_view convJID);
    // The keys of the open conversations.
    std::vector<std::string> convJIDs();
    // Calls visit for every open conversation, under mu_ (visit must not call the Conn).
    void forEachConv(const std::function<void(const Conv&)>& visit);
    // ---- sending, room messages and typing (messages/send*.cpp, room_msgs.cpp, typing.cpp;
    // onTyping and onGroupChat are declared with the handlers above) ----
    // Sends a text to a chat partner or a joined room (kind "chat" or "muc"); a one-to-one
    // message is echoed into its conversation, history and the event stream, a room message
    // comes back from the room. A blank body sends nothing.
    [[nodiscard]] Result<void> sendWith(std::string_view peer, std::string_view kind, std::string_view body,
                                        Markdown md, std::string_view extra);
    [[nodiscard]] Result<void> SendAttachmentLink(std::string_view peer, std::string_view kind, std::string_view url);
    struct Sent {
        std::string id;      // the stanza id, also its origin id
        std::string scheme;  // the end-to-end scheme that carried it, or empty
    };
    // Builds and writes one message stanza; type is "chat" or "groupchat".
    [[nodiscard]] Result<Sent> sendCoreEnc(std::string_view peer, std::string_view type, std::string_view body,
                                           Markdown md, std::string_view extra);
    // Hands one-to-one content to encryption: the scheme that carried it, or empty when the
    // caller must send it in the clear.
    [[nodiscard]] Result<std::string> sendContent(std::string_view peer, std::string_view id, std::string_view content,
                                                  FallbackBody fallback);
    [[nodiscard]] Result<std::string> sendOMEMO(std::string_view peer, std::string_view id, std::string_view content,
                                                FallbackBody fallback, const std::vector<std::string>& schemes);
    // The local echo of a sent one-to-one message.
    void appendLocal(const std::string& convJID, Msg m);
    // That echo as it is kept: the user's own line with the stanza's ids and scheme, stamped now.
    Msg ownEcho(std::string fromJID, std::string_view body, const Sent& sent) const;
    // The user's action on the kept message with this UID (messages/msg_action.cpp): "edit"
    // and "reply" use the text, "react" the reaction; the stanza goes first, then the local copy
    // changes ("msg-update"; a one-to-one reply is echoed as a new message).
    [[nodiscard]] Result<void> MessageAction(std::string_view convJID, std::string_view action, std::string_view uid,
                                             std::string_view text, std::string_view reaction);
    // The user's chat state to a chat partner or an open room.
    [[nodiscard]] Result<void> SendTyping(std::string_view to, std::string_view kind, std::string_view state);

    // ---- file transfer (messages/file_transfer.cpp) ----
    // The account's upload service: searched at most once in 10 minutes after a success and
    // once a minute after a failure; concurrent callers wait for the one search.
    Result<uploadSvc> UploadService();
    Result<uploadSvc> findUploadService();
    // The hosts that may be reached over plain HTTP and at private addresses.
    std::vector<std::string> ownHosts();
    std::optional<RemoteTls> httpTLSConfig();
    Result<xmpp::Slot> requestSlot(std::string_view service, std::string_view name, std::int64_t size,
                                   std::string_view contentType);
    [[nodiscard]] Result<void> putFile(std::string_view data, std::string_view contentType, const xmpp::Slot& slot);
    enum class Seal { no, yes };
    // Uploads a file, sealed or not, and gives the address to send: the download address, or
    // the encrypted link of a sealed file. Nothing is sent.
    Result<std::string> uploadFile(std::string_view name, std::string_view contentType, std::string_view data,
                                   Seal seal);
    // Uploads a file (sealed when the chat is end-to-end encrypted) and sends its address;
    // the address sent.
    Result<std::string> SendFile(std::string_view conv, std::string_view kind, std::string_view name,
                                 std::string_view contentType, std::string_view data);

    // ---- the encryption hand-off (the encryption code's; plain until it lands) ----
    // The schemes to try in order ("omemo", "omemo1", "openpgp"); empty: send in the clear.
    Result<std::vector<std::string>> encryptChain(std::string_view peer);
    Result<std::string> buildEncrypted(std::string_view peer, std::string_view content);
    Result<std::string> buildEncrypted1(std::string_view peer, std::string_view body);
    Result<void> sendOpenPGP(std::string_view peer, std::string_view id, std::string_view content,
                             FallbackBody fallback);

    // ---- the message archive and carbons (messages/archive.cpp, messages/carbons.cpp) ----
    struct MamOutcome {
        bool complete = true;
        std::string last;  // the page's last id, to ask for the next page after it
        std::optional<Error> error;
    };
    // One query of the archive at `archive` (empty: the account's own); its results go
    // through onMAMResult before this returns.
    MamOutcome mamQuery(std::string_view archive, const MamRequest& request, Backlog backlog = Backlog::no);
    // Whether the server keeps an archive for the account (and what it says about managing
    // the account, on the way).
    bool checkMAM();
    // Whether the room keeps an archive; remembered once the room has answered.
    bool roomHasMAM(std::string_view room);
    // Up to five pages of 100 from `start`, until the archive says it is complete.
    void pageMAM(std::stop_token stop, std::string_view archive, std::string_view with, const Time& start);
    // Older messages of an open chat: saved history first, then the archive.
    Result<Earlier> LoadEarlier(std::string_view convJID);

    // ---- the account's features ----
    Carbons& carbons() { return *carbons_; }

    // ---- for tests and views ----
    std::optional<Contact> contact(std::string_view bareJID);
    std::size_t earlyCount();
    std::size_t pendingCount() const { return pending_.size(); }
    std::string fullJID();
    std::string resource() const { return resource_; }

private:
    // lifecycle (conn.cpp)
    void run(std::stop_token stop);
    Result<void> session(std::stop_token stop);
    void dispatch(const xmpp::Stanza& stanza);
    void markAllOffline();
    void markAllOfflineLocked();
    bool isAppsConn();
    xmpp::Options optionsFor(const Account& account, const std::string& password);
    void publishAccountSync();
    void writeViewLocked(JsonWriter& w, const Settings& settings);

    // names (conn.cpp); called with mu_ held
    ContactNames namesFor(const Contact& c, const Settings& settings);
    std::string displayNameLocked(std::string_view jid, const Settings& settings);
    std::string realNameLocked(std::string_view realJID, std::string_view nick, const Settings& settings);

    // presence (conn_presence.cpp)
    void onPresence(const xmpp::Presence& p);
    void onRoomPresence(const std::string& room, const std::string& nick, const xmpp::Presence& p);

    // iq and roster (roster.cpp)
    void onIQ(const xmpp::IQ& iq);
    // The routes the Conn answers itself: discovery, roster and block-list pushes.
    IqRoutes ownIqRoutes();
    bool fromOwnServer(std::string_view from) const;
    void applyRoster(std::string_view fragment);
    void ackPush(const xmpp::IQ& iq);

    // blocking (blocking.cpp)
    void fetchBlocklist();
    void applyBlockPush(std::string_view fragment);
    bool onBlockPush(const xmpp::IQ& iq);
    void publishBlocked();
    std::vector<std::string> blockedListLocked();
    bool isBlockedLocked(std::string_view jid);

    // discovery (disco.cpp)
    void answerDisco(const xmpp::IQ& iq);

    // the work of other parts, started or called at its place (conn_seams.cpp)
    void omemoSetup();
    void pgpSetup();
    void fetchOwnAvatar();
    void fetchAvatar(const std::string& bareJID);
    void catchUp(std::stop_token stop);
    void onChat(const xmpp::Chat& chat);

    App& app_;
    const std::string id_;
    Clock* clock_;
    ConnDialer dial_;
    const std::string ownBare_;  // the account's bare JID in lower case
    const std::string resource_;

    std::mutex mu_;
    Account cfg_;                                     // [mu] Blocked changes in place
    std::string state_{stateOffline};                 // [mu]
    std::string errMsg_;                              // [mu]
    std::string fullJID_;                             // [mu]
    std::string myAvatar_;                            // [mu]
    std::optional<CertProblem> cert_;                 // [mu]
    std::map<std::string, Contact> roster_;           // [mu]
    std::vector<std::string> rosterOrder_;            // [mu]
    std::map<std::string, std::map<std::string, resPresence>> early_;  // [mu]
    std::map<std::string, Conv> convs_;               // [mu]
    std::set<std::string> blocked_;                   // [mu] the server's list
    bool mam_ = false;                                // [mu]
    bool canManage_ = false;                          // [mu]
    Time up_;                                         // [mu]
    std::optional<std::stop_source> cancel_;          // [mu] present while a task runs

    std::mutex wmu_;
    std::shared_ptr<ConnStream> cl_;  // [wmu]

    PendingRequests pending_;
    std::atomic<std::uint64_t> seq_{0};

    // avatars and account management
    void publishOwnAvatar(const std::string& name);
    std::vector<ServerContact> serverContacts_;  // [mu]
    std::mutex avMu_;                            // a leaf
    std::map<std::string, Time> avTried_;        // [avMu] throttle key to the last attempt
    std::counting_semaphore<4> avSem_{4};        // the throttled fetches running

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
    std::vector<ConnFeature*> features_;
    IqRoutes iqRoutes_;

    // the archives: queries out, rooms that keep one
    ArchiveBook archive_;

    // group chat rooms
    RoomCache roomCache_;  // its own lock, never held during a query
    // file transfer
    fileCache files_;  // its own lock, held through a search for the upload service
};

// The ConnFactory the App uses by default.
std::shared_ptr<AppConn> newConn(App& app, const Account& account);

// The resource every session binds: the account's resource setting (or "Velkin"), the first
// four bytes of the account id, and the process tag, joined by hyphens.
std::string resourceFor(const Account& account);
// Four lower-case hex digits drawn once per process.
const std::string& processTag();

}  // namespace velkin
