/*
 * Builds, runs and ends one user's App: it opens the stores of a data folder, keeps one connection
 * per account and passes their state to the event hub. Construction goes through NewApp, then
 * StartAll places the connections and starts the background tasks. Close asks everything to stop,
 * and the destructor joins what still runs. Replacing or removing a connection happens under an
 * AccountChange, with swapConn altering the map under the lock and the displaced connection
 * stopped after it. Most other methods follow the same pattern: copy what is needed under mu_,
 * release it, then call connections, hub or disk.
 */
#include "core/app.h"
#include "alerts/rules.h"

#include <algorithm>

#include "accounts/conn.h"
#include "alerts/hooks_check.h"
#include "alerts/system.h"
#include "core/seen.h"
#include "core/settings_json.h"
#include "links/actions_check.h"
#include "links/rendered_cards.h"
#include "links/lookup.h"
#include "links/public_lookups.h"
#include "messages/archive.h"
#include "messages/deliver_rules.h"
#include "platform/files.h"
#include "platform/id.h"

namespace velkin {

// The views point at string literals, so callers may keep them. The switch has no default, which
// lets a compiler warn when a new state lacks a name.
std::string_view stateName(ConnState state) {
    switch (state) {
    case ConnState::offline: return "offline";
    case ConnState::connecting: return "connecting";
    case ConnState::online: return "online";
    case ConnState::error: return "error";
    case ConnState::needsCredentials: return "needs_credentials";
    }
    // Reached only by a value outside the enumeration, for example one cast from an integer.
    return "offline";
}

namespace {

// Hands the path back so that a folder can be made inside the constructor's initializer list,
// before the member that uses it is built.
fs::path madeFolder(const fs::path& dir) {
    (void)makeDirs(dir);  // a folder that cannot be made shows when its store is used
    return dir;
}

// Returns the very reference it was given, so the three folders are made before the media store is
// constructed from the data folder. The result lives no longer than the argument.
const fs::path& withMediaFolders(const fs::path& dataDir) {
    for (const char* name : {"media-preview", "attachments", "link-shots"}) madeFolder(dataDir / name);
    return dataDir;
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list. hist
// comes before store_, so *store is still valid there and is moved from only later. The clock is
// dereferenced at once and must not be null, which NewApp sees to. The two factories run while the
// App is still being built.
App::App(std::unique_ptr<Store> store, const fs::path& dataDir, Native nativeApp, ServerMode serverApp,
         Directory directory, AppOptions options)
    : enclog(*options.clock),
      hist(openAppHistory(*store, dataDir, serverApp, *options.clock)),
      avatarDir(madeFolder(dataDir / "avatars")),
      native(nativeApp == Native::yes),
      server(serverApp == ServerMode::yes),
      dirPath(dataDir),
      people(dataDir, std::move(directory)),
      prevSeen(readLastSeen(dataDir / stateFileName)),
      uploads(madeFolder(dataDir / "uploads")),
      media(withMediaFolders(dataDir)),
      events(OpenEventLog(dataDir / "events.jsonl", *options.clock)),
      clock_(options.clock),
      newConn_(std::move(options.newConn)),
      systemIdle_(std::move(options.systemIdle)),
      store_(std::move(store)),
      deliveryRules_(options.deliveryRules ? options.deliveryRules(*this) : makeAlertRules(*this)),
      lookupService_(options.lookupService ? options.lookupService() : std::make_unique<PublicLookups>()) {
    renderedCards = std::make_unique<RenderedCards>();
    enrichedCards = renderedCards.get();
    // Read once, so both times start out equal.
    Time now = clock_->now();
    digestLastActive_ = now;
    activityStarted_ = now;
}

std::unique_ptr<App> App::NewApp(std::unique_ptr<Store> store, const fs::path& dataDir, Native native,
                                 ServerMode server, Directory directory, AppOptions options) {
    // The defaults go in before the constructor runs, because it dereferences the clock and moves
    // the other two into the App.
    if (!options.clock) options.clock = &systemClock();
    if (!options.newConn) options.newConn = newConn;
    if (!options.systemIdle) options.systemIdle = SystemIdle;
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<App> app(new App(std::move(store), dataDir, native, server, std::move(directory), std::move(options)));
    app->push = PushStore::OpenPush(dataDir);
    app->pushStore = app->push.get();
    return app;
}

App::~App() {
    // Must come before the join below: the idle loop watches this stop token, and joining it first
    // could wait forever.
    done_.request_stop();
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        // The tasks are moved out so that they are joined without tasksMu_. One still running may
        // call spawn, which needs that lock; it then finds tasksClosed_ set and drops the new work
        // instead of deadlocking.
        tasks = std::move(tasks_);
        tasks_.clear();
        tasksClosed_ = true;
    }
    tasks.clear();  // joins: the idle loop and every task end before the fields they use go
    // The connections go here, while everything they use is still in place: each one's task
    // is joined as it goes, and finds itself no longer in conns_ on its way out.
    std::map<std::string, std::shared_ptr<AppConn>, std::less<>> conns;
    {
        std::lock_guard lock(mu_);
        conns.swap(conns_);
    }
    for (const auto& [id, c] : conns) c->Stop();
    conns.clear();
}

// Work handed in after the destructor has closed the list is silently dropped. The thread's own
// stop token is not passed on, so long work has to watch done_ to end early.
void App::spawn(std::function<void()> work) {
    std::lock_guard lock(tasksMu_);
    if (tasksClosed_) return;
    // Finished tasks are joined (at once) and forgotten as new ones come.
    std::erase_if(tasks_, [](const Task& t) { return t.finished->load(); });
    // Shared by the list entry and the thread, so the flag stays valid whichever of them goes
    // first. It is set as the last act of the thread, which keeps the join in the sweep above
    // short.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{finished, std::jthread([work = std::move(work), finished] {
                              work();
                              finished->store(true);
                          })});
}

// ---- connections ----

std::shared_ptr<AppConn> App::makeConn(const Account& account) { return newConn_(*this, account); }

// The caller gets a share of the connection, so it stays alive even if another thread replaces it
// right afterwards. Null means the account has none.
std::shared_ptr<AppConn> App::conn(std::string_view accountID) const {
    std::lock_guard lock(mu_);
    auto it = conns_.find(accountID);
    return it == conns_.end() ? nullptr : it->second;
}

bool App::isConn(std::string_view accountID, const AppConn* c) const {
    std::lock_guard lock(mu_);
    auto it = conns_.find(accountID);
    return it != conns_.end() && it->second.get() == c;
}

Result<std::shared_ptr<Conn>> App::liveConn(std::string_view accountID) const {
    // Casting a null pointer gives null, so a missing account and a connection of another type end
    // in the same error.
    auto live = std::dynamic_pointer_cast<Conn>(conn(accountID));
    if (!live) return fail(std::string(unknownAccountText));
    return live;
}

// A snapshot: a connection in it may already have been replaced when the caller reaches it, but
// its share keeps it usable.
std::vector<std::shared_ptr<AppConn>> App::connections() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<AppConn>> out;
    out.reserve(conns_.size());
    for (const auto& [id, c] : conns_) out.push_back(c);
    return out;
}

void App::StartAll() {
    if (started_.exchange(true)) return;
    for (const Account& account : store_->Accounts()) {
        // Held until this turn of the loop ends, also through continue, so an edit of the same
        // account waits until its connection is placed and started.
        const AccountChange change = changeAccount(account.ID);
        auto c = makeConn(account);
        if (auto displaced = swapConn(account.ID, c)) displaced->Stop();
        // Done before the enabled check, so disabled accounts get their tabs back too.
        c->restoreTabs();
        if (!account.Enabled) continue;
        // A hosted user's passwords live only in this session's memory: without one there is
        // nothing to sign in with until the user gives it again.
        if (!profileID.empty() && store_->secrets().Get(account.ID).empty()) {
            c->setState(ConnState::needsCredentials, "");
            continue;
        }
        c->Start();
    }
    StartIdleLoop();
    spawn([this] { runDigest(); });
}

void App::StartIdleLoop() {
    // StartAll passes through here as well, so the flag ensures a single idle loop whichever is
    // called first.
    if (idleStarted_.exchange(true)) return;
    spawn([this] { idleLoop(done_.get_token()); });
}

// Finds or creates the account's mutex under changesMu_, then locks it only after that table lock
// is released, so waiting on one account does not hold up others. The mutex is not recursive: a
// thread that already holds a change must pass it on to the overloads taking one, since asking
// again for the same id would deadlock.
AccountChange App::changeAccount(std::string_view accountID) {
    std::shared_ptr<std::mutex> mu;
    {
        std::lock_guard lock(changesMu_);
        auto& slot = changes_[std::string(accountID)];
        if (!slot) slot = std::make_shared<std::mutex>();
        mu = slot;
    }
    return AccountChange(std::string(accountID), std::move(mu));
}

// With a connection present, c replaces it and null erases the entry; with none present, c is
// inserted and null does nothing. The old pointer is moved out, never destroyed here, because its
// end may wait for a task that wants mu_.
std::shared_ptr<AppConn> App::swapConn(const std::string& accountID, std::shared_ptr<AppConn> c) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(accountID);
    std::shared_ptr<AppConn> displaced;
    if (it != conns_.end()) {
        displaced = std::move(it->second);
        if (c) {
            it->second = std::move(c);
        } else {
            conns_.erase(it);
        }
    } else if (c) {
        conns_.emplace(accountID, std::move(c));
    }
    return displaced;
}

// The temporary change lives until the whole call has finished, so the account stays held
// throughout.
void App::ApplyAccount(const Account& account) { ApplyAccount(changeAccount(account.ID), account); }

void App::ApplyAccount(const AccountChange& held, const Account& account) {
    // From here until the new connection is put in, conn() answers null and liveConn() refuses the
    // account.
    std::shared_ptr<AppConn> old = swapConn(held.accountID(), nullptr);
    if (old) old->Stop();
    auto fresh = makeConn(account);
    // Takes over after the old connection was stopped and before the new one can be found by other
    // threads.
    if (old) fresh->takeOver(*old);
    // Nothing else puts a connection in for this id while the change is held; one that did
    // anyway is stopped and let go here, never under the lock.
    if (auto displaced = swapConn(held.accountID(), fresh)) displaced->Stop();
    if (account.Enabled) {
        // Started only once it is in the map, since a connection's own task asks isConn whether it
        // is still the current one.
        fresh->Start();
    } else {
        fresh->setState(ConnState::offline, "");
    }
}

void App::RemoveAccount(std::string_view accountID) { RemoveAccount(changeAccount(accountID)); }

void App::RemoveAccount(const AccountChange& held) {
    if (auto old = swapConn(held.accountID(), nullptr)) old->Stop();
}

void App::Close() {
    if (!done_.request_stop()) return;  // closed already
    // Only a user who was at the machine within the last 20 seconds and shows as available counts
    // as seen now; otherwise the earlier time stays on disk for the next start.
    if (idle() < presentBelow && EffectiveStatus().Show == "available") touchSeen(SeenWrite::now);
    for (const auto& c : connections()) c->Stop();
    // For hosted users the passwords are wiped and the history locked after the connections have
    // been told to stop.
    if (!profileID.empty()) {
        for (const Account& account : store_->Accounts()) store_->secrets().Delete(account.ID);
        hist->Lock();
    }
}

// ---- presence ----

StatusChoice App::EffectiveStatus() {
    // The settings are read before mu_ is taken, as the store must not be called under it.
    Settings settings = store_->Settings();
    std::lock_guard lock(mu_);
    // Auto-away overrides only "available": a chosen "dnd" stays "dnd" even while autoAway_ is
    // true.
    if (autoAway_ && settings.Status.Show == "available") return StatusChoice{"away", settings.Away.AwayMessage};
    return settings.Status;
}

Result<void> App::SetStatus(std::string_view show, std::string_view message) {
    auto saved = store_->UpdateSettings([&](Settings& s) -> Result<void> {
        s.Status = StatusChoice{std::string(show), std::string(message)};
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    {
        std::lock_guard lock(mu_);
        // Cleared only after a successful save and before the broadcast; otherwise a freshly
        // chosen "available" would go out as "away".
        autoAway_ = false;
    }
    broadcastStatus();
    // An idle time of zero, because choosing a status is itself activity.
    checkReturn(clock_->now(), std::chrono::nanoseconds(0), show);
    return {};
}

void App::broadcastStatus() {
    std::vector<std::shared_ptr<AppConn>> list;
    bool away;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, c] : conns_) list.push_back(c);
        away = autoAway_;
    }
    for (const auto& c : list) c->sendPresence();
    // Called with mu_ released, since EffectiveStatus takes that lock itself.
    StatusChoice effective = EffectiveStatus();
    StatusChoice chosen = store_->Settings().Status;
    hub.Publish("status", [&](JsonWriter& w) {
        w.object([&] {
            w.member("autoAway", away);
            w.member("chosen", chosen);
            w.member("status", effective);
        });
    });
}

bool App::autoAway() const {
    std::lock_guard lock(mu_);
    return autoAway_;
}

// ---- focus ----

void App::SetFocus(bool focused, std::string_view accountID, std::string_view jid, std::string_view page) {
    // All four values change under one lock, so a reader never pairs one page's focus with
    // another's conversation.
    std::lock_guard lock(mu_);
    focused_ = focused;
    actAcct_ = accountID;
    actConv_ = jid;
    focusPage_ = page;
}

bool App::focusHeld(std::string_view page) const {
    return page.empty() ? hub.Count() > 0 : hub.PageOpen(page);
}

bool App::WindowFocused() const {
    std::string page;
    {
        std::lock_guard lock(mu_);
        if (!focused_) return false;
        // Copied so that the hub is asked after mu_ is released.
        page = focusPage_;
    }
    return focusHeld(page);
}

bool App::IsActive(std::string_view accountID, std::string_view jid) const {
    std::string page;
    {
        std::lock_guard lock(mu_);
        if (!focused_ || actAcct_ != accountID || actConv_ != jid) return false;
        page = focusPage_;
    }
    return focusHeld(page);
}

// ---- logs, digest, inbox ----

void App::logEvent(Event event) {
    if (!events) return;
    // What the log returns is published, not the argument, which has been moved from.
    Event stored = events->Add(std::move(event));
    hub.Publish("logevent", stored);
}

std::optional<Digest> App::digestNow() const {
    std::lock_guard lock(mu_);
    return digest_;
}

std::vector<InboxItem> App::inbox() const {
    std::lock_guard lock(mu_);
    return inbox_;
}

// ---- pictures ----

App::UploadLimits App::uploadLimits() {
    UploadSettings u = store_->Settings().Uploads;
    // Values below 1 fall back to the defaults. Megabytes are decimal: a MaxMB of 0 becomes 250, a
    // budget of 250,000,000 bytes.
    int64_t mb = u.MaxMB < 1 ? 250 : u.MaxMB;
    return {mb * 1'000'000, u.ExpireDays < 1 ? 60 : u.ExpireDays};
}

void App::pruneUploads() {
    UploadLimits limits = uploadLimits();
    uploads.Prune(clock_->now(), limits.budget, limits.days);
}

Result<Upload> App::AddUpload(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (!profileID.empty()) return fail("Tarnu uploads are not available yet");
    UploadLimits limits = uploadLimits();
    auto added = uploads.Add(bytes, name, limits.budget, limits.days);
    // The first picture can be what switches sharing on, because applyShare wants both the setting
    // and a non-empty list.
    if (added) applyShare();
    return added;
}

void App::applyShare() {
    if (!share) return;
    share(store_->Settings().Uploads.Share && !uploads.List().empty());
}

// ---- last seen ----

Time App::loadSeen() const { return readLastSeen(dirPath / stateFileName); }

void App::touchSeen(SeenWrite when) {
    Time now = clock_->now();
    {
        std::lock_guard lock(mu_);
        // After a write at 12:00:00, a whenDue call at 12:00:40 returns here, while one at
        // 12:01:00 writes again.
        if (when == SeenWrite::whenDue && now.since(seenWritten_) < std::chrono::minutes(1)) return;
        // Claimed before the file is written, so two threads do not both write; a failed write is
        // not retried until the next due call.
        seenWritten_ = now;
    }
    (void)writeLastSeen(dirPath / stateFileName, now);  // a lost write only makes the digest a minute off
}

// ---- settings editors ----

void App::publishSettings(const Settings& saved) { hub.Publish("settings", saved); }

void App::refreshNames() {
    for (const auto& c : connections()) c->refreshNames();
}

void App::startKeepRules() {
    spawn([this] { applyKeepRules(); });
}

std::string App::nameInDirs(std::string_view accountID, std::string_view jid) {
    return people.nameInDirs(accountID, jid);
}

// ---- settings check ----

Result<void> App::validateHooks(const RuleActions& actions) {
    // The qualifier is needed: inside the class the plain name would find this method and not the
    // free function.
    return velkin::validateHooks(actions, native ? HookHost::desktop : HookHost::sharedServer);
}

Result<void> App::checkCustomActions(std::vector<CustomAction>& actions) {
    return velkin::checkCustomActions(actions, server ? ActionHost::sharedServer : ActionHost::desktop);
}

std::vector<std::string> App::systemSounds() const { return SystemSounds(); }

// ---- automatic history unlocking ----

AutoHistoryHost::HistoryState App::historyState() {
    HistStatus status = hist->Status();
    return HistoryState{.configured = status.configured, .enabled = status.enabled, .unlocked = status.unlocked};
}

Result<void> App::setupHistory(std::string_view passphrase) { return hist->Setup(passphrase, Remembering::notAllowed); }

Result<void> App::unlockHistory(std::span<const std::string> passphrases) {
    // When no passphrase opens the history the error returns here and no archive is read again.
    VELKIN_TRY_VOID(hist->Unlock(passphrases));
    // What the locked history turned away, and what came in while no position could move, is
    // read again from the archives now.
    for (const auto& c : connections()) {
        if (auto conn = std::dynamic_pointer_cast<Conn>(c)) conn->archive().readAgainAfterUnlock();
    }
    return {};
}

void App::publishHistory() { hub.Publish("history", hist->Status()); }

}  // namespace velkin
