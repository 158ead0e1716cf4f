// The account's task: connect, serve one session, reconnect with back-off; the states and
// their events; the received iq stanzas' routing; writing and iq requests; the account view.
#include "accounts/conn.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_event.h"
#include "accounts/account_mgmt.h"
#include "accounts/avatars.h"
#include "accounts/blocking.h"
#include "accounts/bulk_import.h"
#include "accounts/contact_card.h"
#include "accounts/roster.h"
#include "accounts/server_features.h"
#include "core/app.h"
#include "platform/log.h"
#include "core/settings_editors.h"
#include "e2e/end_to_end.h"
#include "messages/archive.h"
#include "messages/carbons.h"
#include "messages/deliver.h"
#include "messages/deliver_rules.h"
#include "messages/e2e_hooks.h"
#include "messages/file_transfer.h"
#include "messages/msg_ext.h"
#include "messages/receipts.h"
#include "messages/rooms.h"
#include "messages/send.h"
#include "messages/typing.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// The wait after a first failed session. run doubles it after each further failure and returns to
// it once a session has outlasted longSession.
constexpr std::chrono::seconds firstDelay{2};
constexpr std::chrono::seconds delayCap{120};
constexpr std::chrono::seconds longSession{60};
constexpr std::chrono::seconds dialTimeout{15};

// The form used as the key of roster_ and for ownBare_; a lookup with a JID in any other form
// could miss its contact.
std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

std::string_view localPart(std::string_view jid) {
    std::string_view bare = bareOf(jid);
    return bare.substr(0, bare.find('@'));
}

}  // namespace

// Drawn once, on the first call, and then kept for the life of the process, so every connection
// here shares it. Two random bytes become four hex digits: 0x0a and 0xff give "0aff".
const std::string& processTag() {
    static const std::string tag = [] {
        std::array<std::uint8_t, 2> b{};
        randomBytes(b);
        return fmt::format("{:02x}{:02x}", b[0], b[1]);
    }();
    return tag;
}

// With no Resource set, an ID starting "8f3c" and the tag "0aff", the result is
// "Velkin-8f3c-0aff". The tag keeps two processes running the same account apart, save for a
// chance match. An ID shorter than four characters is used whole.
std::string resourceFor(const Account& account) {
    const std::string base = account.Resource.empty() ? "Velkin" : account.Resource;
    return base + "-" + account.ID.substr(0, 4) + "-" + processTag();
}

std::shared_ptr<AppConn> newConn(App& app, const Account& account) {
    return std::make_shared<Conn>(app, account, e2e::endToEndOptions());
}

// Options left empty fall back to the app's clock, the real dialler and the plain encryption
// objects. The features receive *this while the Conn is still being built, so their constructors
// may keep the reference but must not count on members set up later. Nothing connects until Start.
Conn::Conn(App& app, const Account& account, ConnOptions options)
    : app_(app),
      id_(account.ID),
      clock_(options.clock ? options.clock : &app.clock()),
      dial_(options.dial ? std::move(options.dial) : ConnDialer(dialXMPP)),
      ownBare_(lowerBare(account.JID)),
      resource_(resourceFor(account)),
      cfg_(account),
      carbons_(std::make_unique<Carbons>(*this)),
      avatars_(std::make_unique<Avatars>(*this)),
      contactCards_(std::make_unique<ContactCards>(*this)),
      accountManagement_(std::make_unique<AccountManagement>(*this)),
      serverFeatures_(std::make_unique<ServerFeatures>(*this)),
      bulkImport_(std::make_unique<BulkImport>(*this)),
      blocking_(std::make_unique<Blocking>(*this, account.Blocked.value_or(std::vector<std::string>{}))),
      rosterFeature_(std::make_unique<Roster>(*this)),
      rooms_(std::make_unique<Rooms>(*this)),
      archive_(std::make_unique<Archive>(*this)),
      fileTransfer_(std::make_unique<FileTransfer>(*this)),
      receipts_(std::make_unique<Receipts>(*this)),
      typing_(std::make_unique<Typing>(*this)),
      messageActions_(std::make_unique<MessageActions>(*this)),
      chatReceiver_(std::make_unique<ChatReceiver>(*this)),
      delivery_(std::make_unique<Delivery>(*this)),
      sender_(std::make_unique<Sender>(*this)),
      e2eReceiver_(options.e2eReceiver ? options.e2eReceiver(*this) : std::make_unique<PlainOnly>()),
      e2eSender_(options.e2eSender ? options.e2eSender(*this) : std::make_unique<SendInTheClear>()),
      e2eControl_(options.e2eControl ? options.e2eControl(*this) : std::make_unique<NoEncryptionControl>()) {
    // Carbons come first: a genuine wrapper names the copied message's sender only inside it.
    // Archive results come next, before the one-to-one road. Rooms join at login, in their
    // start-up step, before the archive catch-up starts (it reads the open rooms).
    features_ = {carbons_.get(),  archive_.get(), avatars_.get(), accountManagement_.get(),
                 blocking_.get(), rosterFeature_.get(), rooms_.get(), receipts_.get(),
                 typing_.get(),   messageActions_.get(), serverFeatures_.get()};
    // The connection's own routes go in first, then those of the features in features_ order. onIQ
    // stops at the first route that matches, so this order decides who answers when two name the
    // same payload.
    iqRoutes_ = ownIqRoutes();
    for (ConnFeature* feature : features_) {
        for (IqRoute& route : feature->iqRoutes()) iqRoutes_.push_back(std::move(route));
    }
}

// Both steps are needed: Stop only asks the task to end, while join waits for it. The threads use
// this object, so its members must outlive them.
Conn::~Conn() {
    Stop();
    join();
}

// ---- starting and stopping ----

void Conn::Start() {
    // taskMu_ guards the thread object against a second Start or a join running at the same time.
    // It is separate from mu_, because an ending task still takes mu_ and could not finish if
    // Start waited for it with that lock held.
    std::lock_guard task(taskMu_);
    {
        std::lock_guard lock(mu_);
        // A stored stop source means a task is already running, so a second Start does nothing.
        // Stop empties it, and so does run when it gives up for good.
        if (cancel_) return;
    }
    // A task that ended for good (or was stopped) may still be on its way out: one task at a
    // time, so the new one waits for it.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
    // Stored before the thread exists, so a Stop that arrives straight after Start finds something
    // to cancel.
    std::stop_source source;
    {
        std::lock_guard lock(mu_);
        cancel_ = source;
    }
    task_ = std::thread([this, token = source.get_token()] { run(token); });
}

// Asks the task to end without waiting for it. The stop request comes before Close: when the
// closed stream makes session return, run must already see the stop, or it would report an error
// and start its back-off. Calling it twice does no harm to the stop source, since the swap leaves
// cancel_ empty.
void Conn::Stop() {
    std::optional<std::stop_source> cancel;
    {
        std::lock_guard lock(mu_);
        cancel.swap(cancel_);
    }
    if (cancel) cancel->request_stop();
    std::shared_ptr<ConnStream> stream;
    {
        std::lock_guard lock(wmu_);
        // The copied pointer keeps the stream alive through Close, even if the session's clean-up
        // drops cl_ meanwhile, and lets Close run without wmu_.
        stream = cl_;
    }
    if (stream) (void)stream->Close();
    // A stanza handler on the task may be waiting for a reply only the task could deliver.
    failPending();
    // Messages waiting for keys are dropped now: the replies they wait for will not come.
    e2eControl_->stop();
}

// May be called from the task or from a spawned thread as well. A thread that joined itself would
// fail with a system error, so in that case it is detached instead.
void Conn::join() {
    {
        std::lock_guard task(taskMu_);
        if (task_.joinable()) {
            if (task_.get_id() == std::this_thread::get_id()) {
                task_.detach();  // the task itself lets its Conn go; it ends right after
            } else {
                task_.join();
            }
        }
    }
    // The list is swapped out so that the waiting happens without tasksMu_; a thread that calls
    // spawn while it is being waited for would otherwise block for ever.
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
        if (t.thread.get_id() == std::this_thread::get_id()) {
            t.thread.detach();
        } else if (t.thread.joinable()) {
            t.thread.join();
        }
    }
}

// Each call first clears away threads that have finished, so the list does not grow with every
// reconnect. The flag is set as a thread's last step, which keeps the join under the lock short. A
// thread that calls spawn itself is not yet finished and so is not joined here.
void Conn::spawn(std::function<void()> work) {
    std::lock_guard lock(tasksMu_);
    for (auto& t : tasks_) {
        if (t.finished->load() && t.thread.joinable()) t.thread.join();
    }
    // A joined thread is no longer joinable, and that is what marks its entry for removal.
    std::erase_if(tasks_, [](const Task& t) { return !t.thread.joinable(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{finished, std::thread([work = std::move(work), finished] {
                              work();
                              finished->store(true);
                          })});
}

bool Conn::isAppsConn() { return app_.isConn(id_, this); }

ConnState Conn::stateNow() {
    std::lock_guard lock(mu_);
    return state_;
}

Account Conn::cfgCopy() {
    std::lock_guard lock(mu_);
    return cfg_;
}

std::string Conn::fullJID() {
    std::lock_guard lock(mu_);
    return fullJID_;
}

// Changes the state under mu_, then publishes and logs with the lock released, because certNow
// takes mu_ again.
void Conn::setState(ConnState state, std::string_view errorText) {
    ConnState previous;
    std::string label;
    {
        std::lock_guard lock(mu_);
        previous = state_;
        state_ = state;
        errMsg_ = errorText;
        // Set only on the step into online, so repeating online does not restart the time.
        if (state == ConnState::online && previous != ConnState::online) up_ = clock_->now();
        if (state != ConnState::online) {
            fullJID_.clear();
            // Runs with mu_ held and for every state but online, connecting included. A feature
            // must therefore accept it several times in a row, and also when no session had
            // started.
            for (ConnFeature* feature : features_) feature->sessionEnded();
        }
        label = cfg_.Label.empty() ? cfg_.JID : cfg_.Label;
    }
    AccountEvent{.id = id_,
                 .stateChange = AccountEvent::StateChange{std::string(stateName(state)), std::string(errorText), certNow()}}
        .publish(app_.hub);
    // The hub hears of a repeated state too, since the error text may have changed, but the log
    // takes only real changes.
    if (state == previous) return;
    std::string text;
    if (state == ConnState::online) {
        text = "connected";
    } else if (previous == ConnState::online) {
        // Leaving online with the text "timed out" logs "disconnected: timed out"; going from
        // connecting to error with it logs "connection problem: timed out". A step into connecting
        // from offline or error leaves the text empty and logs nothing.
        text = errorText.empty() ? std::string("disconnected") : "disconnected: " + std::string(errorText);
    } else if (state == ConnState::error && !errorText.empty()) {
        text = "connection problem: " + std::string(errorText);
    }
    if (text.empty()) return;
    app_.logEvent(Event{.Kind = "system", .Acct = id_, .Name = label, .Text = text});
}

void Conn::setCert(std::optional<CertProblem> problem) {
    std::lock_guard lock(mu_);
    cert_ = std::move(problem);
}

std::optional<CertProblem> Conn::certNow() {
    std::lock_guard lock(mu_);
    return cert_;
}

// The caller holds mu_, and the conversation table's lock is taken inside it. Other code that
// needs both takes them in the same order; the reverse could deadlock.
void Conn::markAllOfflineLocked() {
    for (auto& [jid, c] : roster_) {
        c.Res.clear();
        c.PresenceKnown = false;
    }
    auto table = conversations_.lock();
    for (auto& [jid, conv] : conversations_.allLocked()) {
        // One-to-one chats hold no joined state or occupants to clear.
        if (conv.Kind != ConvKind::room) continue;
        conv.Joined = false;
        conv.Occupants.clear();
    }
}

void Conn::markAllOffline() {
    {
        std::lock_guard lock(mu_);
        markAllOfflineLocked();
    }
    publishAccountSync();
}

// The view is written through writeView, which locks mu_, so callers let go of that lock first, as
// markAllOffline does.
void Conn::publishAccountSync() {
    app_.hub.Publish("account-sync", [&](JsonWriter& w) { writeView(w); });
}

// ---- the task ----

void Conn::run(std::stop_token stop) {
    // Local to the task, so each Start begins with the short wait again.
    std::chrono::nanoseconds delay = firstDelay;
    std::mutex waitMu;
    std::condition_variable_any waitCv;
    while (!stop.stop_requested()) {
        setState(ConnState::connecting, "");
        const auto started = clock_->monotonic();
        Result<void> ended = session(stop);
        // Checked before any error handling, so that a wanted disconnect is not shown as a
        // failure.
        if (stop.stop_requested()) break;
        const std::string text = ended ? std::string("disconnected") : ended.error().message();

        // This must happen before the next session, whose first write clears the record of the
        // last message.
        if (!ended && ended.error().is(ErrorCode::tooLarge)) failLastMessage();
        // Either sign is enough: the error's own code, or a problem that the TLS callback stored
        // during the dial. The stored one stays until the next session clears it.
        const bool certProblem = (!ended && ended.error().is(ErrorCode::certificate)) || certNow().has_value();
        const bool conflict = !ended && ended.error().is(ErrorCode::conflict);
        // A server that refused the credentials will refuse them again: the account says why
        // once and waits for the user instead of trying for ever.
        const bool refused = !ended && ended.error().is(ErrorCode::loginRefused);
        // These three endings are not retried. The task finishes here and only a new Start brings
        // the account back.
        if (certProblem || conflict || refused) {
            markAllOffline();
            // The task counts as ended before the error is shown, so a Connect pressed the
            // moment it appears starts a new one (which waits for this one to finish).
            {
                std::lock_guard lock(mu_);
                cancel_.reset();
            }
            setState(ConnState::error, certProblem ? certStopText : conflict ? conflictStopText : text);
            return;
        }
        markAllOffline();
        setState(ConnState::error, text);
        // Uses the monotonic clock, so a changed system time has no effect, and the time spent
        // dialling counts too. A session that ran 61 seconds is followed by a wait of 2 seconds,
        // while a server that drops each login at once meets growing waits.
        if (clock_->monotonic() - started > longSession) delay = firstDelay;
        {
            std::unique_lock lock(waitMu);
            // The predicate is never true, so only the elapsed delay or a stop request is left to
            // end the wait.
            clock_->waitFor(lock, waitCv, delay, stop, [] { return false; });
        }
        // The test comes before the doubling, so the waits run 2, 4, 8, 16, 32, 64 and 128 seconds
        // and then stay at 128.
        if (delay < delayCap) delay *= 2;
    }
    // Stopped. A Conn the App has replaced or removed leaves the account's state alone.
    if (isAppsConn()) {
        markAllOffline();
        setState(ConnState::offline, "");
    }
}

xmpp::Options Conn::optionsFor(const Account& account, const std::string& password) {
    xmpp::Options o;
    o.Host = account.Server;
    o.User = account.JID;
    o.Password = password;
    o.Resource = resource_;
    const std::string_view jid = account.JID;
    const std::string domainName(jid.substr(jid.find('@') + 1));
    // The callback stores a certificate problem through setCert; session reads it back with
    // certNow when the dial has failed.
    o.TLSConfig = tlsConfigFor(domainName, account.CACert, account.TrustedCerts,
                               [this](const CertProblem& p) { setCert(p); });
    // Any value but "tls", an empty one too, selects STARTTLS, where the connection begins in
    // plain text and is then upgraded.
    const bool directTLS = account.Security == "tls";
    o.NoTLS = !directTLS;
    o.StartTLS = !directTLS;
    o.DialTimeout = dialTimeout;
    o.UserAgentSW = "Velkin";
    o.PeriodicServerPings = true;
    // Looked up under the same loginServer key that noteLogin stores under; if the two differed,
    // what an earlier login learnt would not be found.
    o.Binding = app_.logins.planFor(loginServer(account));
    return o;
}

// The configured server if there is one, otherwise the JID's domain.
std::string Conn::loginServer(const Account& account) {
    if (!account.Server.empty()) return account.Server;
    const std::string_view jid = account.JID;
    return std::string(jid.substr(jid.find('@') + 1));
}

// Remembers the plan after every login that reports one, but writes to the log only if the server
// refused a channel binding.
void Conn::noteLogin(const Account& account, const xmpp::LoginInfo& login) {
    app_.logins.remember(loginServer(account), login.plan);
    if (login.refusedBindings.empty()) return;
    std::string refused;
    for (std::size_t k = 0; k < login.refusedBindings.size(); ++k) {
        // Two refused types read "first and second"; a single one stands alone.
        if (k) refused += " and ";
        refused += xmpp::channelBindingName(login.refusedBindings[k]);
    }
    const std::string how = login.binding == xmpp::ChannelBinding::none
                                ? fmt::format("{} without channel binding", login.mechanism)
                                : fmt::format("{} bound with {}", login.mechanism, xmpp::channelBindingName(login.binding));
    const std::string text = fmt::format("logged in with {}: the server refused channel binding {} and lists no types "
                                         "it takes",
                                         how, refused);
    logf("account {}: {}", id_.substr(0, 4), text);
    app_.logEvent(Event{.Kind = "system", .Acct = id_, .Name = account.Label.empty() ? account.JID : account.Label,
                        .Text = text});
}

// Runs one connection from dialling to the failed read that ends it. The receive loop has no
// normal exit, so each return from here carries an error for run to sort. The settings are copied
// once at the start, so a later change to cfg_ reaches the connection only with the next session.
Result<void> Conn::session(std::stop_token stop) {
    const Account account = cfgCopy();
    const std::string password = app_.store().secrets().Get(id_);
    if (password.empty()) return fail("no password saved for this account");
    if (account.JID.find('@') == std::string::npos) return fail("JID must look like user@server");

    const xmpp::Options options = optionsFor(account, password);
    // Cleared before the dial, so that a problem found afterwards belongs to this attempt.
    setCert(std::nullopt);
    auto dialled = dial_(options, stop);
    if (!dialled) {
        // The dialler may report a general failure although the callback has stored the
        // certificate problem, so both are checked.
        if (certNow() || dialled.error().is(ErrorCode::certificate)) return std::unexpected(certError());
        return std::unexpected(dialled.error());
    }
    std::shared_ptr<ConnStream> stream = std::move(*dialled);
    if (auto login = stream->Login()) noteLogin(account, *login);
    {
        std::lock_guard lock(wmu_);
        // From here on write reaches the server; before it, callers get errNotConnected.
        cl_ = stream;
    }
    // Runs on every way out from here on. It clears cl_ only if that still holds this session's
    // stream, and wakes the requests whose replies can no longer arrive.
    struct CleanUp {
        Conn& c;
        std::shared_ptr<ConnStream>& s;
        ~CleanUp() {
            (void)s->Close();
            {
                std::lock_guard lock(c.wmu_);
                if (c.cl_ == s) c.cl_.reset();
            }
            c.failPending();
        }
    } cleanUp{*this, stream};
    // Stop may have looked for a stream just before this one was stored.
    if (stop.stop_requested()) return fail("stopped");

    {
        std::lock_guard lock(mu_);
        // Stored before the step to online, so that whoever reacts to that event already finds the
        // full JID.
        fullJID_ = stream->JID();
    }
    setState(ConnState::online, "");

    // The encryption set-up gets threads of its own: waiting for a reply on this task would hold
    // up the receive loop below, which is what delivers replies.
    spawn([this] { e2eReceiver_->setUpOmemo(); });
    spawn([this] { e2eReceiver_->setUpOpenPgp(); });
    (void)write([](ConnStream& s) { return s.Roster(); });
    sendPresence();
    // Runs on this task before the loop has read anything, so a feature that waited here for a
    // reply would get none until its timeout. Longer work belongs in spawn.
    for (ConnFeature* feature : features_) feature->sessionStarted();

    // After the joins (Rooms' start), so the catch-up finds the rooms of this session joined.
    spawn([this, stop] { archive_->catchUp(stop); });

    // The page's events from what was read at once (a burst of messages, an archive page) are
    // offered to its streams together, when the stream is about to wait for the server again:
    // the server writes them in one go.
    const bool together = stream->WhenWaiting([this] { app_.hub.releaseOwn(); });
    // Lets held events out when a failed read ends the loop. Being declared after cleanUp, it is
    // destroyed first, so the events leave before the stream is closed.
    struct Release {
        Hub& hub;
        ~Release() { hub.releaseOwn(); }
    } release{app_.hub};
    for (;;) {
        // A failed read returns its error from session here; this is the loop's only way out.
        VELKIN_TRY(next, stream->Recv());
        // Events are held only if the stream agreed to call back before it waits. Without that
        // call they would stay held until the session ended.
        if (together) app_.hub.holdOwn();
        dispatch(next);
    }
}

// A received message visits the features in order until one takes it; what none takes goes
// the one-to-one road.
void Conn::onChat(const xmpp::Chat& chat) {
    // A refusal of a message that a request waits on (a room's answer to a new subject).
    if (chat.Type == "error" && deliverPending(chat)) return;
    // The order is the one set in the constructor, and a feature that returns true hides the
    // message from all later ones.
    for (ConnFeature* feature : features_) {
        if (feature->handle(chat)) return;
    }
    chatReceiver_->receive(Out::no, Retried::no, chat);
}

// The branch is chosen by the stanza's type at compile time. Slots and disco replies are useful
// only to a waiting request, so one that nobody waits for is dropped, as is any type without a
// branch.
void Conn::dispatch(const xmpp::Stanza& stanza) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, xmpp::Slot> || std::is_same_v<T, xmpp::DiscoResult> ||
                          std::is_same_v<T, xmpp::DiscoItems>) {
                (void)deliverPending(stanza);
            } else if constexpr (std::is_same_v<T, xmpp::Chat>) {
                onChat(s);
            } else if constexpr (std::is_same_v<T, xmpp::IQ>) {
                onIQ(s);
            } else if constexpr (std::is_same_v<T, xmpp::Presence>) {
                onPresence(s);
            }
        },
        stanza);
}

// ---- received iq stanzas: replies, the routes, a refusal for the rest ----

bool Conn::fromOwnServer(std::string_view from) const { return from.empty() || normalJID(from) == ownBare_; }

void Conn::ackPush(const xmpp::IQ& iq) {
    (void)raw(XmlWriter::emptyElement("iq", {{"type", "result"}, {"to", iq.From, XmlWriter::Omit::whenEmpty}, {"id", iq.ID}}));
}

// Returning false for anything but "get" leaves the stanza to onIQ, which then refuses a "set" and
// ignores a stray result.
IqRoutes Conn::ownIqRoutes() {
    return {
        {xmpp::ns::discoInfo, "query",
         [this](const xmpp::IQ& iq) {
             if (iq.Type != "get") return false;
             answerDisco(iq);
             return true;
         }},
    };
}

// Replies to waiting requests are taken out first, so the routes see only what nobody asked for.
void Conn::onIQ(const xmpp::IQ& iq) {
    if (deliverPending(iq)) return;
    for (const auto& route : iqRoutes_) {
        // Namespace and element name must both match, since several protocols share an element
        // name such as "query".
        if (route.space != iq.Payload.space || route.local != iq.Payload.local) continue;
        if (route.handle(iq)) return;
        // Once the first matching route has declined, no other is tried, so a second route for the
        // same payload would never run.
        break;
    }
    // XMPP forbids answering a result or error with another error; two sides doing so could go on
    // without end.
    if (iq.Type != "get" && iq.Type != "set") return;  // a stray result or error
    (void)write([&](ConnStream& s) -> Result<void> {
        VELKIN_TRY_VOID(s.ErrorServiceUnavailable(iq.Payload.space, "", iq));
        return {};
    });
}

// ---- writing and requests ----

Result<void> Conn::write(const StreamOp& op) {
    // wmu_ is held while op runs, so stanzas from different threads cannot mix on the stream. For
    // the same reason op must not call write or stanzaLimit itself.
    std::lock_guard lock(wmu_);
    if (!cl_) return fail(std::string(errNotConnected));
    // After any other write, a stream ended for size can no longer be blamed on the earlier
    // message, so its record goes.
    lastWrite_.reset();
    return op(*cl_);
}

// Falls back to the default both when not connected and when the server announced no limit, which
// shows as 0.
std::size_t Conn::stanzaLimit() {
    std::lock_guard lock(wmu_);
    const std::size_t announced = cl_ ? cl_->StanzaLimit() : 0;
    return announced > 0 ? announced : defaultStanzaLimit;
}

Result<void> Conn::messageFits(std::size_t bytes) {
    const std::size_t limit = stanzaLimit();
    if (bytes + 1 <= limit) return {};  // the stream adds a line feed to each stanza
    const std::size_t limitKB = limit / 1024;
    // The size is rounded to the nearest KB but shown as at least one above the limit. With a
    // limit of 262144 bytes, a message of exactly that size fails because of the line feed; it
    // would round to 256 KB, so the text says 257 KB against 256.
    const std::size_t sizeKB = std::max((bytes + 512) / 1024, limitKB + 1);
    return fail(fmt::format("that message is too long to send ({} KB; this server takes at most {} KB)", sizeKB,
                            limitKB),
                ErrorCode::tooLarge);
}

// The size check comes before the lock because stanzaLimit takes wmu_ itself. The lock then covers
// both the send and the record, so no other write can slip between them.
Result<void> Conn::rawMessage(std::string_view convJID, std::string_view stanzaID, std::string_view stanza) {
    VELKIN_TRY_VOID(messageFits(stanza.size()));
    std::lock_guard lock(wmu_);
    if (!cl_) return fail(std::string(errNotConnected));
    lastWrite_.reset();
    VELKIN_TRY_VOID(cl_->SendOrg(stanza));
    // Recorded only after a successful send; a failed one leaves the record empty.
    lastWrite_ = SentMessage{std::string(convJID), std::string(stanzaID)};
    return {};
}

// run calls this when the server ended the stream for an oversized stanza. Taking the record out
// means one message is marked at most once.
void Conn::failLastMessage() {
    std::optional<SentMessage> sent;
    {
        std::lock_guard lock(wmu_);
        sent = std::exchange(lastWrite_, std::nullopt);
    }
    if (!sent) return;
    std::string uid;
    {
        auto table = conversations_.lock();
        Conv* conv = conversations_.findLocked(sent->convJID);
        if (!conv) return;
        const int i = findMsg(conv->Msgs, sent->stanzaID);
        // The message may have left the table meanwhile, and only an outgoing one can have failed
        // to send.
        if (i < 0 || !conv->Msgs[std::size_t(i)].Out) return;
        // The UID is copied so that the table's lock can be released before patchMsg changes the
        // message.
        uid = conv->Msgs[std::size_t(i)].UID;
    }
    logf("[{}] the server ended the stream over the message {} to {}; it is marked failed", id_, sent->stanzaID,
         sent->convJID);
    conversations_.patchMsg(sent->convJID, uid, [](Msg& m) { m.Status = "failed"; });
}

std::shared_ptr<ConnStream> Conn::currentStream() {
    std::lock_guard lock(wmu_);
    return cl_;
}

Result<void> Conn::raw(std::string_view stanza) {
    return write([&](ConnStream& s) -> Result<void> {
        VELKIN_TRY_VOID(s.SendOrg(stanza));
        return {};
    });
}

Result<void> Conn::rawSoon(std::string_view stanza) {
    return write([&](ConnStream& s) -> Result<void> {
        VELKIN_TRY_VOID(s.SendSoon(stanza));
        return {};
    });
}

// Must not be called on the connection's task: the reply is delivered by that task's receive loop,
// so the wait would last until the timeout or a stop.
ReplyOutcome Conn::sendAndWait(const std::string& id, std::string_view to, std::string_view stanza,
                               std::chrono::nanoseconds timeout) {
    // Registered before sending, since the reply may arrive on the task before raw has even
    // returned.
    auto entry = pending_.add(id, std::string(to));
    if (auto sent = raw(stanza); !sent) {
        pending_.remove(id);
        return ReplyOutcome{std::nullopt, sent.error()};
    }
    ReplyOutcome out = pending_.wait(entry, *clock_, timeout);
    // Removed after a timeout as well, so a late reply finds no request and is treated as unasked
    // for.
    pending_.remove(id);
    return out;
}

// inner goes in as it stands, without escaping, so callers must pass finished XML.
ReplyOutcome Conn::rawWait(std::string_view type, std::string_view to, std::string_view inner,
                           std::chrono::nanoseconds timeout) {
    const std::string id = requestID(nextSeq());
    XmlWriter w;
    w.open("iq", {{"type", type}, {"id", id}, {"to", to, XmlWriter::Omit::whenEmpty}});
    w.raw(inner);
    w.close();
    ReplyOutcome out = sendAndWait(id, to, w.take(), timeout);
    if (out.value) {
        if (const auto* iq = std::get_if<xmpp::IQ>(&*out.value); iq && iq->Type == "error") {
            // The value stays set next to the error, so a caller can still read the details of the
            // refusal.
            out.error = Error("server refused request: " + iq->Error.Condition);
        }
    }
    return out;
}

// Narrows the reply to an iq. A refusal returns both the error and the server's stanza, a failed
// send or a timeout an empty iq with its error, and a reply of another type errUnexpectedReply.
IQOutcome Conn::iqWait(std::string_view type, std::string_view to, std::string_view inner,
                       std::chrono::nanoseconds timeout) {
    ReplyOutcome r = rawWait(type, to, inner, timeout);
    const xmpp::IQ* iq = r.value ? std::get_if<xmpp::IQ>(&*r.value) : nullptr;
    if (r.error) return IQOutcome{iq ? *iq : xmpp::IQ{}, r.error};
    if (!iq) return IQOutcome{xmpp::IQ{}, Error(std::string(errUnexpectedReply))};
    return IQOutcome{*iq, std::nullopt};
}

bool Conn::deliverPending(const xmpp::Stanza& reply) { return pending_.deliver(reply, ownBare_); }

void Conn::failPending() { pending_.failAll(); }

// ---- the hand-over to a replacing connection ----

void Conn::takeOver(AppConn& old) {
    // A connection of another type has nothing to hand over here, and taking over from itself
    // would lock the same mutex twice.
    auto* previous = dynamic_cast<Conn*>(&old);
    if (!previous || previous == this) return;
    // Waits for the old task without stopping it, so the old connection must have been stopped
    // before. After this no thread of its own changes the data being moved.
    previous->join();
    {
        // scoped_lock takes the two in a way that cannot deadlock, whichever order another thread
        // uses.
        std::scoped_lock both(previous->mu_, mu_);
        roster_ = std::move(previous->roster_);
        rosterOrder_ = std::move(previous->rosterOrder_);
        // A moved-from container has no promised content, so it is cleared to leave the old
        // connection surely empty.
        previous->roster_.clear();
        previous->rosterOrder_.clear();
        {
            // Only a hand-over holds two tables' locks, and always the old one first.
            auto theirs = previous->conversations_.lock();
            auto mine = conversations_.lock();
            conversations_.allLocked() = std::move(previous->conversations_.allLocked());
            previous->conversations_.allLocked().clear();
        }
        // Stands outside the inner block because it takes this table's lock again. The moved
        // contacts and rooms still show the old session's presence, which no longer holds.
        markAllOfflineLocked();
    }
    // The encryption's own locks are never taken under the state lock.
    e2eControl_->takeOver(*previous->e2eControl_);
}

// ---- names ----

namespace {

std::string importantColor(const Settings& settings, std::string_view name, std::string_view real,
                           std::string_view jid) {
    auto vip = importantPerson(settings, name, real, jid);
    return vip ? vip->Color : std::string();
}

}  // namespace

std::string Conn::displayName(std::string_view jid) {
    // The settings are fetched before mu_ is taken, as in the other methods here that need both.
    const auto settingsView = app_.store().SettingsView();
    const Settings& settings = *settingsView;
    std::lock_guard lock(mu_);
    return displayNameLocked(jid, settings);
}

std::string Conn::displayNameLocked(std::string_view jid, const Settings& settings) {
    std::string alias = Alias(settings, jid);
    if (!alias.empty()) return alias;
    auto it = roster_.find(lowerBare(jid));
    if (it != roster_.end() && !it->second.Name.empty()) return it->second.Name;
    std::string directory = app_.nameInDirs(id_, jid);
    if (!directory.empty()) return directory;
    return std::string(localPart(jid));
}

// With a real JID only the alias and the directory count, and the result may be empty. Without
// one, as in a room that hides its members' addresses, the nick is looked up as a local name.
std::string Conn::realNameLocked(std::string_view realJID, std::string_view nick, const Settings& settings) {
    if (!realJID.empty()) {
        std::string alias = Alias(settings, realJID);
        if (!alias.empty()) return alias;
        return app_.nameInDirs(id_, realJID);
    }
    return app_.people.localInDirs(id_, nick);
}

// Needs mu_ held, since it reads the roster's names. The alias is also returned by itself, because
// name alone does not tell which source it came from.
ContactNames Conn::namesFor(const Contact& c, const Settings& settings) {
    ContactNames names;
    names.name = displayNameLocked(c.JID, settings);
    names.alias = Alias(settings, c.JID);
    names.important = importantColor(settings, names.name, realNameLocked(c.JID, "", settings), c.JID);
    return names;
}

void Conn::refreshNames() {
    {
        const auto settingsView = app_.store().SettingsView();
        const Settings& settings = *settingsView;
        std::lock_guard state(mu_);
        auto table = conversations_.lock();
        for (auto& [jid, conv] : conversations_.allLocked()) {
            // Rooms keep their names, and so do chats whose key contains '/', which are private
            // chats with a room's participant.
            if (conv.Kind == ConvKind::chat && jid.find('/') == std::string::npos) conv.Name = displayNameLocked(jid, settings);
        }
    }
    publishAccountSync();
}

// ---- the account view ----

void Conn::writeView(JsonWriter& w) {
    const auto settingsView = app_.store().SettingsView();
    const Settings& settings = *settingsView;
    std::lock_guard lock(mu_);
    writeViewLocked(w, settings);
}

// The caller holds mu_ throughout, so the contacts, the state and the conversations in one view
// belong together.
void Conn::writeViewLocked(JsonWriter& w, const Settings& settings) {
    const Time now = clock_->now();
    std::vector<std::pair<std::size_t, std::string>> order;  // position, jid
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < rosterOrder_.size(); ++i) position.emplace(rosterOrder_[i], i);
    for (const auto& [jid, c] : roster_) {
        auto it = position.find(jid);
        // Contacts missing from rosterOrder_ all get the position after the last. With the order
        // b, a and a roster of a, b, c the pairs are (1,a), (0,b), (2,c), which sort to b, a, c.
        order.emplace_back(it == position.end() ? rosterOrder_.size() : it->second, jid);
    }
    std::stable_sort(order.begin(), order.end());  // known positions first, the rest by JID
    const std::size_t people = app_.people.AccountPeopleCount(id_);
    const std::vector<std::string> blocked = blocking_->list();
    w.object([&] {
        w.member("id", id_);
        w.member("state", stateName(state_));
        w.member("error", errMsg_);
        w.member("fullJid", fullJID_);
        w.member("avatar", avatars_->own());
        w.key("contacts");
        w.array([&] {
            for (const auto& [pos, jid] : order) {
                Contact& c = roster_.at(jid);
                w.value(contactView(c, namesFor(c, settings), now));
            }
        });
        w.key("convs");
        w.array([&] {
            auto table = conversations_.lock();
            for (const auto& [jid, conv] : conversations_.allLocked()) writeConvView(w, conv, WithMessages::newest);
        });
        w.member("blocked", blocked);
        w.member("mam", archive_->ownArchive());
        w.member("carbons", carbons_->on());
        w.member("people", people);
        // The member is left out when there is no certificate problem.
        if (cert_) w.member("cert", *cert_);
        w.member("canManage", accountManagement_->canManage());
        w.member("serverContacts", accountManagement_->serverContacts());
    });
}

// ---- conversations ----

void Conn::restoreTabs() {
    const auto settingsView = app_.store().SettingsView();
    const Settings& settings = *settingsView;
    const std::vector<RestoredTab> tabs = tabsToRestore(settings, cfg_);
    // The tabs' stored messages are read before the locks are taken, all files side by side:
    // one after the other, start-up would wait for each in turn.
    std::vector<std::vector<Msg>> loaded;
    if (app_.hist) {
        std::vector<std::string> keys;
        keys.reserve(tabs.size());
        for (const auto& tab : tabs) keys.push_back(convKey(tab.JID));
        loaded = app_.hist->LoadMany(id_, keys, keptMsgs);
    }
    auto messagesOf = [&](std::size_t i) -> std::optional<std::vector<Msg>> {
        // Without a history store nothing was loaded, and openLocked is told so by nullopt; an
        // empty list means that the store was read and had no messages. The list is moved out, so
        // each index may be asked for only once.
        if (i >= loaded.size()) return std::nullopt;
        return std::move(loaded[i]);
    };
    const bool saved = app_.hist && app_.hist->SavingNow().enabled;
    // Gathered under the locks but used only after they are released, so the archive requests do
    // not run while mu_ and the table are held.
    std::vector<std::string> empty;
    {
        // mu_ is needed as well as the table's lock, because displayNameLocked reads the roster;
        // it comes first, as elsewhere.
        std::lock_guard state(mu_);
        auto table = conversations_.lock();
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            const RestoredTab& tab = tabs[i];
            if (tab.Kind == "muc") {
                Conv& conv = conversations_.openLocked(tab.JID, ConvKind::room, tab.Name, messagesOf(i));
                conv.Nick = tab.Nick;
                // An empty setting leaves the value that the opened conversation already has.
                if (!tab.Notify.empty()) conv.Notify = tab.Notify;
                continue;
            }
            Conv& conv =
                conversations_.openLocked(tab.JID, ConvKind::chat, displayNameLocked(tab.JID, settings), messagesOf(i));
            // A room's private chat is not in the own archive under the participant's address.
            if (!saved && conv.Msgs.empty() && conv.JID.find('/') == std::string::npos) empty.push_back(conv.JID);
        }
    }
    // Without saved history a restored chat would show only what comes from now on: the
    // server's archive has what it held before the restart.
    for (const auto& jid : empty) archive_->fillAfterRestart(jid);
}

void Conn::pruneFeedLines(const Time&, const Time&) {
    // Conversations carry no feed lines until the message code keeps messages in them.
}

// ---- the real stream ----

namespace {

// Fits the real XMPP client to the ConnStream interface and owns it. Conn knows only the
// interface, so a dialler given in the options can supply another stream.
class ClientStream final : public ConnStream {
public:
    explicit ClientStream(std::unique_ptr<xmpp::Client> client) : c_(std::move(client)) {}
    Result<xmpp::Stanza> Recv() override { return c_->Recv(); }
    Result<void> Close() override { return c_->Close(); }
    Result<std::size_t> SendOrg(std::string_view stanza) override { return c_->SendOrg(stanza); }
    Result<std::size_t> SendSoon(std::string_view stanza) override { return c_->SendSoon(stanza); }
    // Returning true tells session that the callback will come, and only then does session hold
    // events back.
    bool WhenWaiting(std::function<void()> f) override {
        c_->WhenWaiting(std::move(f));
        return true;
    }
    Result<void> Roster() override { return c_->Roster(); }
    Result<std::size_t> JoinMUC(std::string_view room, std::string_view nick, xmpp::Client::History option, int value,
                                std::optional<Time> time) override {
        return c_->JoinMUC(room, nick, option, value, time);
    }
    Result<std::size_t> JoinProtectedMUC(std::string_view room, std::string_view nick, std::string_view password,
                                         xmpp::Client::History option, int value, std::optional<Time> time) override {
        return c_->JoinProtectedMUC(room, nick, password, option, value, time);
    }
    Result<std::string> ErrorServiceUnavailable(std::string_view ns, std::string_view node,
                                                const xmpp::IQ& request) override {
        return c_->ErrorServiceUnavailable(ns, node, request);
    }
    std::string JID() const override { return c_->JID(); }
    // A client that reports 0 here makes stanzaLimit use the default.
    std::size_t StanzaLimit() const override { return c_->LimitMaxBytes(); }
    std::optional<xmpp::LoginInfo> Login() const override { return c_->Login(); }

private:
    std::unique_ptr<xmpp::Client> c_;
};

}  // namespace

// The dialler used when the options name none. A failed connection or login returns the client's
// error, and no stream is made.
Result<std::shared_ptr<ConnStream>> dialXMPP(const xmpp::Options& options, std::stop_token stop) {
    VELKIN_TRY(client, xmpp::Client::NewClient(options, std::move(stop)));
    return std::shared_ptr<ConnStream>(std::make_shared<ClientStream>(std::move(client)));
}

}  // namespace velkin
