// The engine's state for one user: the configuration store, message history, live event
// hub, activity and encryption logs, picture stores, one connection per configured account,
// the alerts inbox, the chosen and automatic presence, and what the page is looking at.
// The desktop has one App for the life of the process; server mode makes one per signed-in
// user and closes it when the user's last session ends.
//
// Locking: `mu_` guards exactly the fields marked "under mu" and is held only to read or copy
// them. While holding it the App calls no connection, takes no connection's lock and does no
// input or output; operations that need every connection copy the list, release the lock and
// then call them. A connection may call into the App while holding its own state lock (its
// lock comes first). The hub's and the logs' locks are leaves.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/bulk_import.h"
#include "accounts/contact_card.h"
#include "accounts/directory.h"
#include "accounts/login_memory.h"
#include "accounts/people.h"
#include "ai/digest.h"
#include "alerts/alert_state.h"
#include "alerts/hooks.h"
#include "alerts/inbox.h"
#include "alerts/push_store.h"
#include "core/activity_log.h"
#include "core/app_conn.h"
#include "core/hub.h"
#include "core/settings_editors.h"
#include "core/settings_export.h"
#include "core/store.h"
#include "e2e/enc_log.h"
#include "history/backup.h"
#include "history/history.h"
#include "history/transcript.h"
#include "links/link_cache.h"
#include "links/link_preview.h"
#include "links/lookup.h"
#include "links/media_item.h"
#include "links/render_waits.h"
#include "links/upload_store.h"
#include "messages/archive.h"
#include "messages/deliver_rules.h"
#include "messages/file_transfer.h"
#include "messages/rooms.h"
#include "messages/send_stanza.h"
#include "platform/clock.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace velkin {

class EnrichedCards;

namespace fs = std::filesystem;

class Conn;
class DeliveryRules;
class LookupService;
struct RunResult;
struct ScriptListing;

enum class Native { no, yes };          // the desktop App
enum class ServerMode { no, yes };      // a user's App on a shared server

// What start-up and tests may put in place of the real world.
struct AppOptions {
    Clock* clock = nullptr;  // the system clock when not given
    ConnFactory newConn{};   // the engine's connections (newConn) when not given
    // The desktop's idle time (SystemIdle when not given).
    std::function<std::chrono::nanoseconds()> systemIdle{};
    // The alerts rules delivery asks (the App's own watch rules, feeds and favourites when not given; messages/deliver_rules.h).
    std::function<std::unique_ptr<DeliveryRules>(App&)> deliveryRules{};
    // The information services of clicked-value lookups (the public ones of
    // links/public_lookups.h when not given).
    std::function<std::unique_ptr<LookupService>()> lookupService{};
};

// One account's change under way (an edit, a connect or disconnect, a removal): while it is
// held no other change of the same account starts, so each one is stored and applied whole,
// one after another. Changes of other accounts go on beside it.
class AccountChange {
public:
    const std::string& accountID() const { return id_; }

private:
    friend class App;
    AccountChange(std::string id, std::shared_ptr<std::mutex> mu)
        : id_(std::move(id)), mu_(std::move(mu)), lock_(*mu_) {}
    std::string id_;
    std::shared_ptr<std::mutex> mu_;
    std::unique_lock<std::mutex> lock_;
};

// The history store of a data folder, remembering its key in the store's secrets outside
// server mode.
std::unique_ptr<History> openAppHistory(Store& store, const fs::path& dataDir, ServerMode server, Clock& clock);

// The App is the host of the settings editors, of the settings check they run and of the
// automatic history unlocking in server mode.
class App final : public SettingsEditorHost, public AutoHistoryHost {
public:
    static constexpr std::chrono::seconds tick{15};
    static constexpr std::chrono::seconds pruneEvery{600};
    static constexpr std::chrono::seconds presentBelow{20};
    static constexpr double maxIdleReport = 31'536'000;  // seconds: 365 days

    // Makes the App over its store and data folder, reading the last-seen
    // time. Folder-making errors are ignored: the stores report their own problems when used.
    static std::unique_ptr<App> NewApp(std::unique_ptr<Store> store, const fs::path& dataDir, Native native,
                                       ServerMode server, Directory directory, AppOptions options = {});
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- fixed fields: set before the App is shared, read without a lock ----
    encLog enclog;
    std::string profileID;  // server mode, hosted identities only
    std::unique_ptr<History> hist;  // the message history of the data folder's "history"
    Hub hub;
    const fs::path avatarDir;
    std::string baseURL;                 // desktop: "http://" + the listen address
    std::function<void()> launchUI;      // desktop: opens the interface
    const bool native;
    const bool server;
    const fs::path dirPath;  // the App's data folder
    PeopleLists people;      // the global directory and the per-account lists
    LoginMemory logins;      // how each server's logins bind
    const Time prevSeen;     // the last-seen time read at start
    UploadStore uploads;
    mediaState media;
    std::unique_ptr<EventLog> events;
    std::atomic<bool> browserNotify{false};
    std::string fileKey = "local";
    std::function<std::string(const HttpRequest&)> fileBase;
    // Desktop: switches the picture-sharing listener on or off; empty in server mode.
    std::function<void(bool on)> share;

    Clock& clock() const { return *clock_; }
    Store& store() override { return *store_; }
    DeliveryRules& deliveryRules() { return *deliveryRules_; }

    // ---- accounts' connections ----
    std::shared_ptr<AppConn> conn(std::string_view accountID) const;
    // The account's live XMPP connection: the one lookup every account operation goes
    // through, refused with "unknown account" for an id without one (or whose connection does
    // not speak XMPP, as tests' stand-ins).
    Result<std::shared_ptr<Conn>> liveConn(std::string_view accountID) const;
    std::vector<std::shared_ptr<AppConn>> connections() const;
    // Whether c is the account's connection now. Takes no share of it: a connection's own task
    // asks this on its way out, and must never become the last holder of itself.
    bool isConn(std::string_view accountID, const AppConn* c) const;
    // Connects the stored accounts and starts the idle loop and the digest task; once.
    void StartAll();
    // Starts the idle loop alone, for an App whose accounts never connect (the demo): its
    // reminders still ring and its stores are still pruned. Once, and not after StartAll.
    void StartIdleLoop();
    // Waits until no other change of the account is under way, and holds off the next until
    // the one returned is let go.
    [[nodiscard]] AccountChange changeAccount(std::string_view accountID);
    // Puts a new connection in place of the account's old one (it keeps the roster and the
    // open conversations); starts it when the account is enabled. The old one is stopped,
    // joined and let go outside the App's lock. Without a change held, it takes one itself.
    void ApplyAccount(const Account& account);
    void ApplyAccount(const AccountChange& held, const Account& account);
    void RemoveAccount(std::string_view accountID);
    void RemoveAccount(const AccountChange& held);
    // Ends the App: the idle loop and the digest task stop, the connections are stopped. A
    // second call does nothing.
    void Close();
    bool closed() const { return done_.stop_requested(); }

    // ---- presence ----
    // The presence to announce: "away" with the away message while auto-away is on and the
    // chosen show is "available", else the chosen status.
    StatusChoice EffectiveStatus();
    // The user chooses a status (the caller has checked it); the store's error comes back and
    // nothing else changes then.
    [[nodiscard]] Result<void> SetStatus(std::string_view show, std::string_view message);
    void broadcastStatus();
    bool autoAway() const;

    // ---- focus and idle time ----
    // What a page reports it shows and whether its window has focus. The report holds only
    // while an event stream of that page (named by `page`; any stream when it names none) is
    // open: a page that went away without reporting blur leaves the window unfocused.
    void SetFocus(bool focused, std::string_view accountID, std::string_view jid, std::string_view page = {});
    bool WindowFocused() const;
    bool IsActive(std::string_view accountID, std::string_view jid) const;
    // An idle time in seconds reported by a page; values outside 0..365 days are dropped.
    void ReportIdle(double seconds);
    std::chrono::nanoseconds idle() const;

    // ---- the snapshot, the activity log, the digest, the inbox ----
    // The payload of the first frame of every event stream.
    void writeSnapshot(JsonWriter& w);
    std::string Snapshot();
    // Adds the entry to the activity log and publishes it as "logevent".
    void logEvent(Event event);
    std::optional<Digest> digestNow() const;
    std::vector<InboxItem> inbox() const;

    // ---- pictures ----
    struct UploadLimits {
        int64_t budget;  // bytes
        int64_t days;
    };
    UploadLimits uploadLimits();
    void pruneUploads();
    [[nodiscard]] Result<Upload> AddUpload(std::span<const std::uint8_t> bytes, std::string_view name);
    void applyShare();

    // ---- avatar files (core/app_account_extras.cpp) ----
    // Stores the photo of a vCard under avatarDir; its name, or empty for no usable photo.
    std::string saveVCardPhoto(std::string_view vcard);

    // ---- the last-seen state ----
    Time loadSeen() const;
    // Writes the last-seen time: at most once a minute unless asked for now.
    enum class SeenWrite { whenDue, now };
    void touchSeen(SeenWrite when);

    // ---- periodic work ----
    // One pass of the idle loop, as each tick runs it.
    void idleTick();
    // The pruning pass: feed lines, inbox, uploads, media, history keep periods, activity log.
    void prune();
    // Ticks the idle loop has finished (for tests that drive it with a fake clock).
    std::uint64_t idleTicks() const { return ticks_.load(); }

    // ---- self-updater ----
    // The "update" settings as saved now; the updater reads them at every check and install.
    UpdateSettings updateSettings() const;

    // ---- file transfer (core/app_files.cpp) ----
    // How the upload and download clients judge addresses; null is the system's judgement.
    // Only tests put another here, from code.
    const AddressPolicy* fileAddresses = nullptr;
    // Desktop: whether the picture-sharing listener runs now; empty means it does not.
    std::function<bool()> shareRunning;
    // Desktop: why the picture-sharing listener last failed to listen ("" after a start).
    std::function<std::string()> shareError;
    // Downloads an encrypted file link and opens it with the key in its fragment.
    [[nodiscard]] Result<OpenedFile> FetchEncryptedFile(std::string_view link);

    // ---- neighbours' hooks (each defined by its own subsystem) ----
    void pruneInbox(const RetentionSettings& retention);  // alerts
    void fireReminders();                                 // alerts
    void nagReminders();                                  // alerts
    void checkReturn(const Time& now, std::chrono::nanoseconds idle, std::string_view show);  // digest
    void runDigest();                                     // digest
    void pruneMedia();                                    // link previews
    void applyKeepRules();                                // history

    // ---- alerts: watch rules, bot feeds, the inbox, pop-ups, hooks (alerts/*.cpp) ----
    // The desktop's own pop-ups and sounds (nothing by default) and the phones' push store
    // (none by default); set before the accounts start.
    AlertOutput* alertOutput = nullptr;
    std::unique_ptr<AlertOutput> ownAlertOutput;  // what alertOutput points to, when the App owns it
    PushAlerts* pushStore = nullptr;
    // The phones' web push subscriptions of push.json in the data folder, made by NewApp;
    // pushStore points to it unless a test put another in its place.
    std::unique_ptr<PushStore> push;
    // How webhooks judge addresses; null is the system's. Only tests set it, from code.
    const AddressPolicy* hookAddresses = nullptr;
    HookLimiter hookLim;  // rule hooks and hook tests
    HookLimiter pushLim;  // phone pushes of pop-ups
    // The compiled pattern of a watch rule or bot feed, or null when it does not compile.
    std::shared_ptr<const RE2> regexFor(std::string_view pattern, bool caseSensitive, bool regex);
    // The watch rules' verdict on a live message from someone else: whether it is
    // highlighted, and what to do once it is shown (inbox items, the first sound and
    // pop-up, replies, hooks).
    RuleVerdict Evaluate(const Incoming& in);
    std::optional<Feed> feedOf(const Incoming& in);
    FeedMatchResult applyMatches(const Feed& feed, std::string_view body);
    std::optional<VIP> vipFor(const Incoming& in);
    void addInbox(const std::vector<InboxItem>& items);
    void MarkInbox(std::string_view id, bool done);
    void ClearInbox();
    void ClearDoneInbox();
    void clearInboxFor(std::string_view convJID, std::string_view device);
    // Drops the open conversation's folded feed lines from memory; how many went.
    std::size_t ClearFeed(std::string_view accountID, std::string_view jid);
    enum class AlertTest { no, yes };
    bool windowShowsNotifications() const;
    void popup(std::string_view title, std::string_view subtitle, std::string_view body, std::string_view hash,
               std::string_view tag, AlertTest test);
    void pushAlert(std::string_view title, std::string_view body, std::string_view hash, std::string_view tag,
                   AlertTest test);
    void TestAlert();
    void playSound(std::string_view name, std::int64_t volume);
    // The program's and the webhook's result lines (the program only on the desktop).
    std::string runHook(const HookJob& job);
    // Saved messages and reminders, kept in the settings (alerts/reminders.cpp).
    [[nodiscard]] Result<bool> ToggleStar(std::string_view accountID, std::string_view jid, std::string_view uid);
    [[nodiscard]] Result<void> DeleteStar(std::string_view id);
    [[nodiscard]] Result<void> AddReminder(std::string_view accountID, std::string_view jid, std::string_view uid,
                                           const Time& due);
    [[nodiscard]] Result<void> SnoozeReminder(std::string_view id, std::int64_t minutes);
    [[nodiscard]] Result<void> DeleteReminder(std::string_view id);
    // Brings the messages around a saved message back into its open conversation; whether
    // the message is there now.
    [[nodiscard]] Result<bool> MessageContext(std::string_view accountID, std::string_view jid, std::string_view uid,
                                              std::string_view body, const Time& ts);

    // ---- API routes: what the account, search and history routes call ----
    // Retires the account's OMEMO devices when the user switches OMEMO off (its connection's
    // encryption control does the work).
    void omemoRetire(std::string_view accountID);
    // The history passphrase a route hands to the store: what the user typed, or in server
    // mode for a Jabber sign-in the fixed prefix followed by it.
    std::string historyPassphraseFor(std::string_view typed) const;
    // What a route unlocks with: that passphrase, and in server mode for a Jabber sign-in also
    // the one stores made by earlier versions have.
    std::vector<std::string> historyPassphrasesFor(std::string_view typed) const;
    // Replaces the account's own people list (the account must be saved: "unknown account")
    // and answers how many entries were kept; names are refreshed and the account's view is
    // published as "account-sync".
    [[nodiscard]] Result<std::size_t> SetAccountPeople(std::string_view accountID, std::span<const DirEntry> rows);

    // ---- open conversations (core/app_conv.cpp) ----
    // Every connection reloads its open conversations from history (after the store was
    // unlocked or changed).
    void reloadAllHistory();

    // ---- Message history across accounts (core/app_history.cpp) ----
    // Messages in the open chats and the saved history holding every word of the query (any
    // case, in the body, sender or real name), one hit per message, newest first; a limit
    // outside 1..300 means 100. Empty filters do not filter.
    std::vector<SearchHit> Search(std::string_view query, std::string_view accountFilter, std::string_view jidFilter,
                                  int limit);
    // Server mode: unlocks (or first sets up) a Jabber user's history with the sign-in password.
    void autoHistory();

    // ---- Clicked values and pages the desktop shell rendered: what the window and lookup
    // routes call (core/app_route_services.cpp) ----
    // The card of a clicked value: "summaries are turned off" while lookups are off, then the
    // value's own check, then the information service of its kind.
    [[nodiscard]] Result<LinkPreview> Lookup(std::string_view kind, std::string_view value);
    // A page the desktop shell rendered for the link preview waiting under `id`: "not the
    // desktop app" outside the shell, "nobody is waiting for that" when no preview waits.
    // The texts are cut as card texts are (`clip`): the title to 200 and the description to
    // 400 bytes; a picture that does not decode or is over 6 MiB is dropped.
    [[nodiscard]] Result<void> Rendered(std::string_view id, std::string_view title, std::string_view description,
                                        std::string_view image);
    RenderWaits renders;  // the link previews waiting for a rendered page

    // ---- custom actions and add-on files (links/app_actions.cpp) ----
    // Runs a saved custom action (or the trial one, when given) with a clicked value: a script
    // of the scripts folder or an endpoint. Refusals are errors; what the program or endpoint
    // did is the result.
    [[nodiscard]] Result<RunResult> RunCustomAction(std::string_view id, const std::optional<CustomAction>& trial,
                                                    std::string_view value, std::string_view kind);
    // The scripts folder and its files; disabled with reason "shared" in server mode or
    // without a folder.
    ScriptListing Scripts();
    // Runs the add-on program whose ref is given with a clicked value.
    [[nodiscard]] Result<RunResult> RunAddonAction(std::string_view ref, std::string_view value);
    // The card an add-on trigger's summary service answers for a matched value.
    [[nodiscard]] Result<LinkPreview> TriggerSummary(std::string_view id, std::string_view value);
    // How a shared server's endpoint calls judge addresses and which extra roots their TLS
    // trusts; null and empty are the system's. Only tests set these, from code.
    const AddressPolicy* actionAddresses = nullptr;
    std::string actionExtraRoots;

    // ---- link previews and linked pictures (links/link_pipeline.cpp, links/media_pictures.cpp) ----
    // The card of a link: "link previews are turned off", "not a link we can preview", "previews
    // are turned off for that site", "too many previews at once; try again shortly", or the
    // build's own error; answered from the memory cache while its entry lasts.
    [[nodiscard]] Result<LinkPreview> PreviewLink(std::string_view link);
    // Counts one request in the rate window that previews, lookups and summaries share; false
    // once it holds more than 60 within 60 seconds.
    bool linkAllowed();
    // Stores the card's picture in the preview store and points the card at it; a picture
    // that cannot be had leaves the card without one.
    void attachPreviewImage(LinkPreview& card, const fetchOpts& options);
    std::optional<MediaItem> mediaFind(const std::string& address);
    // A picture linked in a message, from the allowed picture hosts, as a stored preview.
    [[nodiscard]] Result<MediaItem> MediaPreview(std::string_view address);
    // Moves a preview picture among the kept attachments.
    [[nodiscard]] Result<MediaItem> MediaKeep(std::string_view id);
    UploadLimits mediaLimits();
    // The hosts linked pictures may come from: the media hosts, then the site sources' ones.
    std::vector<std::string> mediaHosts();
    // How link previews judge addresses and which extra roots their TLS trusts; null and empty
    // are the system's. Only tests set these, from code.
    const AddressPolicy* linkAddresses = nullptr;
    // What the desktop shell's hidden renderer adds to link cards (links/enriched_cards.h):
    // the App's own renderedCards (links/rendered_cards.h) unless a test puts another here.
    EnrichedCards* enrichedCards = nullptr;
    std::unique_ptr<EnrichedCards> renderedCards;
    std::string linkExtraRoots;
    // The add-on folder whose brands dress link cards; start-up's settled folder when empty.
    fs::path addonFolder;

    // ---- carbons (core/app_archive.cpp) ----
    // Every connection switches carbons to the saved setting, each on a task of its own.
    void applyCarbons();

    // ---- for the settings editors ----
    // Publishes "settings" with the record as saved (allowed under the store's lock).
    void publishSettings(const Settings& saved) override;
    // Every connection renames what the people directories name.
    void refreshNames() override;
    // Applies the history keep periods on a task of its own.
    void startKeepRules() override;
    std::string nameInDirs(std::string_view accountID, std::string_view jid) override;

    // ---- for the settings check (run under the store's write lock: none of these calls
    // the store or takes the App's lock) ----
    bool serverMode() const override { return server; }
    Secrets& secrets() override { return store_->secrets(); }
    [[nodiscard]] Result<void> validateHooks(const RuleActions& actions) override;
    [[nodiscard]] Result<void> checkCustomActions(std::vector<CustomAction>& actions) override;
    std::vector<std::string> systemSounds() const override;

    // ---- Transcripts, backup and settings transfer (core/app_export.cpp) ----
    // An open conversation's on-screen messages joined with its saved ones; "unknown
    // account", "no such conversation".
    [[nodiscard]] Result<Transcript> transcript(std::string_view accountID, std::string_view jid);
    // The backup archive of the data folder, built while the history holds still; the caller
    // sends it after the history is free again.
    [[nodiscard]] Result<BackupArchive> backupZip();
    SettingsExport exportSettings();
    // Maps the file's accounts onto this installation's by JID (creating the missing ones,
    // disabled and without password, when addAccounts), re-keys what names them and saves.
    [[nodiscard]] Result<ImportCounts> importSettings(bool addAccounts, const SettingsExport& file);

    // ---- Demo data (core/demo.cpp): seeds the inbox and the digest before serving ----
    friend struct DemoSeeder;
    // ---- The away digest's jobs (ai/digest.cpp) ----
    friend struct DigestJobs;

    // ---- for the automatic history unlocking ----
    bool servesJabberUser() const override { return server && profileID.empty(); }
    HistoryState historyState() override;
    [[nodiscard]] Result<void> setupHistory(std::string_view passphrase) override;
    [[nodiscard]] Result<void> unlockHistory(std::span<const std::string> passphrases) override;
    void publishHistory() override;

    // ---- hosted attachments (core/app_image_sends.cpp) ----
    static constexpr std::size_t maxImageSends = 10'000;
    // Runs send at most once per send intent (a UUID): a repeat with the same fingerprint after
    // a success succeeds without sending, one after a failure or while the first runs is
    // refused, and the intent never serves another fingerprint. The lock is held only to read
    // and write the record, never during the send.
    [[nodiscard]] Result<void> sendImageOnce(std::string_view intent, std::string_view fingerprint,
                                             const std::function<Result<void>()>& send);

private:
    App(std::unique_ptr<Store> store, const fs::path& dataDir, Native native, ServerMode server, Directory directory,
        AppOptions options);
    void idleLoop(std::stop_token done);
    // Whether a focus report of that page still holds: its event stream is open.
    bool focusHeld(std::string_view page) const;
    std::shared_ptr<AppConn> makeConn(const Account& account);
    // Puts c in as the account's connection (none: takes it out) and hands back the one it
    // displaces, for the caller to stop and let go once the App's lock is released: a
    // connection's end joins its task, which may be waiting for that lock.
    [[nodiscard]] std::shared_ptr<AppConn> swapConn(const std::string& accountID, std::shared_ptr<AppConn> c);
    // Runs work on a thread of its own that the App joins when it goes.
    void spawn(std::function<void()> work);

    Clock* clock_;
    ConnFactory newConn_;
    std::function<std::chrono::nanoseconds()> systemIdle_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<DeliveryRules> deliveryRules_;  // made in the constructor, kept for the App's life
    std::unique_ptr<LookupService> lookupService_;  // made in the constructor, kept for the App's life
    LookupCache lookupCache_;
    LinkCache linkCache_;  // its mutex is a leaf: nothing else is locked while it is held

    std::stop_source done_;
    std::atomic<bool> started_{false};
    std::atomic<bool> idleStarted_{false};

    // Idle loop only.
    Time lastPrune_;
    uint64_t dirSeen_ = 0;
    std::atomic<std::uint64_t> ticks_{0};

    // One lock per account id for its changes (AccountChange), taken before any connection's
    // lock and mu; the table's own lock is a leaf. Entries stay: there are a few per user.
    std::mutex changesMu_;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> changes_;  // under changesMu_

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<AppConn>, std::less<>> conns_;  // under mu
    std::vector<InboxItem> inbox_;                                        // under mu, newest first
    bool autoAway_ = false;                                               // under mu
    bool focused_ = false;                                                // under mu
    std::string actAcct_, actConv_;                                       // under mu
    std::string focusPage_;                                               // under mu: the page that reported focus
    double idleSecs_ = 0;                                                 // under mu
    Time idleAt_;                                                         // under mu
    Time activityStarted_;                                                // under mu
    std::optional<Digest> digest_;                                        // under mu
    std::map<std::string, Time, std::less<>> replied_;                    // under mu: away replies sent
    PatternCache patterns_;
    Cooldowns cool_;
    Time lastNag_;  // idle loop only
    Time digestLastActive_, digestAwaySince_;                             // under mu
    Time seenWritten_;                                                    // under mu
    enum class SendState { pending, sent, uncertain };
    struct ImageSendAttempt {
        std::string fingerprint;
        SendState state = SendState::pending;
    };
    std::map<std::string, ImageSendAttempt, std::less<>> imageSends_;    // under mu, by send intent
    // One digest job (building and summarising) at a time; taken before mu, never while
    // holding it.
    std::mutex digestJobMu_;

    struct Task {
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };
    std::mutex tasksMu_;
    std::vector<Task> tasks_;  // joined when the App goes, before anything they use
    bool tasksClosed_ = false;
};

}  // namespace velkin
