// Test helpers for connections: a scripted stream in place of the stream client, an App with
// one account over a temporary folder and a fake clock, the page's event stream, and stanzas
// written as XML and decoded the way the stream client decodes them.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "accounts/conn.h"
#include "core/app.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"
#include "platform/json_read.h"
#include "platform/xml.h"

namespace velkin::testing_support {

// A stanza as the stream client's reader would hand it over.
inline xmpp::Stanza stanza(std::string_view xml) {
    auto doc = parseLenient(xml);
    EXPECT_TRUE(doc) << xml;
    const XmlNode& root = doc->root;
    if (root.name.local == "presence") return xmpp::decodePresence(root);
    if (root.name.local == "message") return xmpp::decodeChat(*doc, {});
    const XmlNode* payload = xmpp::iqPayload(root);
    const std::string_view ns = payload ? std::string_view(payload->name.space) : std::string_view();
    if (root.attr("type") == "result") {
        if (ns == "http://jabber.org/protocol/disco#items") return xmpp::decodeDiscoItems(root);
        if (ns == "http://jabber.org/protocol/disco#info") return xmpp::decodeDiscoResult(root);
        if (ns == "urn:xmpp:http:upload:0") return xmpp::decodeSlot(*doc);
    }
    return xmpp::decodeIQ(*doc, {});
}

// Waits (for real, a bounded time) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The scripted server side of one session.
struct ConnFixtureIds {
    static std::string idOf(const std::string& stanza) {
        auto at = stanza.find("id='");
        if (at == std::string::npos) return {};
        at += 4;
        return stanza.substr(at, stanza.find('\'', at) - at);
    }
};

// A stanza with the id it was given (a fresh one each time) written as ID, so tests can pin
// the rest of its bytes.
inline std::string withID(const std::string& text) {
    const std::string id = ConnFixtureIds::idOf(text);
    std::string out = text;
    if (id.empty()) return out;
    for (std::size_t at = out.find(id); at != std::string::npos; at = out.find(id, at + 2)) out.replace(at, id.size(), "ID");
    return out;
}

class FakeStream final : public ConnStream {
public:
    std::atomic<bool> answerOwnVCard{true};
    // The discovery info of the own server and account, which the carbons switch and the
    // archive catch-up ask for, is answered here with no features (and not shown to the test's
    // hook) unless a test answers it itself.
    std::atomic<bool> answerOwnDisco{true};
    explicit FakeStream(std::string jid) : jid_(std::move(jid)) {}

    // Hands a stanza to the session and waits until it has been handled (the session asks for
    // the next one).
    void deliver(std::string_view xml) { deliver(stanza(xml)); }
    void deliver(xmpp::Stanza s) {
        std::unique_lock lock(mu_);
        inbox_.push_back(std::move(s));
        ++queued_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_ == queued_ && waiting_; });
    }
    // Queues without waiting (for answers given from inside SendOrg).
    void push(std::string_view xml) {
        std::lock_guard lock(mu_);
        inbox_.push_back(stanza(xml));
        ++queued_;
        cv_.notify_all();
    }
    // Ends the session with this error from Recv.
    void fail(std::string text) { fail(Error(std::move(text))); }
    void fail(Error error) {
        std::lock_guard lock(mu_);
        failure_ = std::move(error);
        cv_.notify_all();
    }
    // Called with every stanza the engine writes (after it is recorded); may push answers.
    void onSend(std::function<void(FakeStream&, const std::string&)> f) {
        std::lock_guard lock(mu_);
        onSend_ = std::move(f);
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    std::vector<std::string> takeSent() {
        std::lock_guard lock(mu_);
        return std::exchange(sent_, {});
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Waits until the session is idle in Recv with nothing queued.
    bool idle() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_ == queued_ && waiting_; });
    }

    Result<xmpp::Stanza> Recv() override {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || failure_; });
        waiting_ = false;
        if (failure_) return std::unexpected(*failure_);
        if (closed_) return velkin::fail("EOF");
        xmpp::Stanza s = std::move(inbox_.front());
        inbox_.pop_front();
        ++taken_;
        return s;
    }
    Result<void> Close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    Result<std::size_t> SendOrg(std::string_view text) override { return record(std::string(text)); }
    Result<void> Roster() override {
        auto r = record("<iq type='get' id='roster1'><query xmlns='jabber:iq:roster'/></iq>");
        if (!r) return std::unexpected(r.error());
        return {};
    }
    Result<std::size_t> JoinMUC(std::string_view room, std::string_view nick, xmpp::Client::History, int value,
                                std::optional<Time> time) override {
        return record(fmt::format("<join room='{}' nick='{}' maxstanzas='{}'{}/>", room, nick, value, sinceAttr(time)));
    }
    Result<std::size_t> JoinProtectedMUC(std::string_view room, std::string_view nick, std::string_view password,
                                         xmpp::Client::History, int value, std::optional<Time> time) override {
        return record(fmt::format("<join room='{}' nick='{}' password='{}' maxstanzas='{}'{}/>", room, nick, password,
                                  value, sinceAttr(time)));
    }
    Result<std::string> ErrorServiceUnavailable(std::string_view ns, std::string_view, const xmpp::IQ& request) override {
        auto r = record(fmt::format("<iq to='{}' id='{}' type='error'><query xmlns='{}'/><service-unavailable/></iq>",
                                    request.From, request.ID, ns));
        if (!r) return std::unexpected(r.error());
        return request.ID;
    }
    std::string JID() const override { return jid_; }
    // The size limit the server announced (0: none).
    std::atomic<std::size_t> announcedLimit{0};
    std::size_t StanzaLimit() const override { return announcedLimit; }
    std::optional<xmpp::LoginInfo> Login() const override { return login; }
    // What the login is said to have used (set in the fixture's prepare).
    std::optional<xmpp::LoginInfo> login;

    std::string domain() const { return jid_.substr(jid_.find('@') + 1, jid_.find('/') - jid_.find('@') - 1); }
    bool isOwnDisco(const std::string& text) const {
        return text.starts_with("<iq type='get'") && text.find("disco#info") != std::string::npos &&
               (text.find("to='" + domain() + "'") != std::string::npos ||
                text.find("to='" + jid_.substr(0, jid_.find('/')) + "'") != std::string::npos);
    }

private:
    static std::string sinceAttr(const std::optional<Time>& time) {
        return time ? " since='" + time->utc().rfc3339() + "'" : "";
    }
    Result<std::size_t> record(std::string text) {
        std::function<void(FakeStream&, const std::string&)> hook;
        {
            std::lock_guard lock(mu_);
            if (closed_) return velkin::fail("write: not connected");
            sent_.push_back(text);
            hook = onSend_;
        }
        // Every session asks for the own vCard at its start; the server has none with a photo
        // unless a test answers itself (answerOwnVCard false).
        const std::string ownVCard = fmt::format("<iq type='get' id='{}' to='{}'><vCard xmlns='vcard-temp'/></iq>",
                                                 ConnFixtureIds::idOf(text), jid_.substr(0, jid_.find('/')));
        if (answerOwnVCard && text == ownVCard) {
            push(fmt::format("<iq type='result' id='{}'><vCard xmlns='vcard-temp'/></iq>", ConnFixtureIds::idOf(text)));
        }
        if (answerOwnDisco && isOwnDisco(text)) {
            const std::size_t to = text.find("to='") + 4;
            push(fmt::format("<iq type='result' id='{}' from='{}'><query xmlns='http://jabber.org/protocol/disco#info'/>"
                             "</iq>",
                             ConnFixtureIds::idOf(text), text.substr(to, text.find('\'', to) - to)));
            return text.size();
        }
        if (hook) hook(*this, text);
        return text.size();
    }

    const std::string jid_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<xmpp::Stanza> inbox_;
    std::size_t queued_ = 0, taken_ = 0;
    bool waiting_ = false;
    bool closed_ = false;
    std::optional<Error> failure_;
    std::vector<std::string> sent_;
    std::function<void(FakeStream&, const std::string&)> onSend_;
};

// One event from the page's stream.
struct SeenEvent {
    std::string type;
    boost::json::value data;
};

// The page: an event stream on the App's hub, read as events arrive.
class EventTap {
public:
    explicit EventTap(App& app) : exchange_("GET", "/api/events") {
        app.hub.ServeSSE(exchange_.request(), [](JsonWriter& w) { w.null(); });
    }
    ~EventTap() { exchange_.endStream(); }

    // Every event so far (kept; later calls see them again).
    std::vector<SeenEvent> all() {
        std::lock_guard lock(mu_);
        for (auto& frame : exchange_.takeStreamed()) {
            const std::string prefix = "data: ";
            auto parsed = parseJson(std::string_view(frame).substr(prefix.size()));
            if (!parsed) continue;
            const auto& o = parsed->as_object();
            seen_.push_back({std::string(o.at("type").as_string()), o.at("data")});
        }
        return seen_;
    }
    std::vector<SeenEvent> of(std::string_view type) {
        std::vector<SeenEvent> out;
        for (auto& e : all()) {
            if (e.type == type) out.push_back(e);
        }
        return out;
    }
    // Waits for an event of the type whose payload satisfies pred; returns it.
    std::optional<SeenEvent> waitFor(std::string_view type, const std::function<bool(const boost::json::value&)>& pred,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::optional<SeenEvent> found;
        eventually(
            [&] {
                for (auto& e : of(type)) {
                    if (pred(e.data)) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    void forget() {
        all();
        std::lock_guard lock(mu_);
        seen_.clear();
    }

private:
    TestExchange exchange_;
    std::mutex mu_;
    std::vector<SeenEvent> seen_;
};

inline std::string str(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return {};
    auto it = o->find(key);
    if (it == o->end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

// A copy of a conversation's messages (none when it is not open).
inline std::vector<Msg> msgsOf(Conn& c, std::string_view conv) {
    return c.conversations().messages(conv).value_or(std::vector<Msg>{});
}

// An App with one account whose connection dials scripted streams.
class ConnFixture {
public:
    explicit ConnFixture(Account account = defaultAccount(), std::string password = "pw") : account_(account) {
        secrets_ = memSecrets();
        auto store = OpenStoreAt(dir_.path(), secrets_);
        EXPECT_TRUE(store);
        account.Password = password;
        EXPECT_TRUE((*store)->UpsertAccount(account));
        AppOptions options;
        options.clock = &clock;
        options.newConn = [this](App& app, const Account& a) {
            return std::make_shared<Conn>(
                app, a,
                ConnOptions{.clock = &clock,
                            .dial = [this](const xmpp::Options& o, std::stop_token stop) { return dialed(o, stop); },
                            .e2eReceiver = e2eReceiver,
                            .e2eSender = e2eSender,
                            .e2eControl = e2eControl});
        };
        app = App::NewApp(std::move(*store), dir_.path(), Native::yes, ServerMode::no, Directory(), options);
        tap = std::make_unique<EventTap>(*app);
    }
    ~ConnFixture() {
        if (app) {
            for (auto& c : app->connections()) c->Stop();
        }
        tap.reset();
        app.reset();
    }

    static Account defaultAccount() {
        Account a;
        a.ID = "acct1";
        a.Label = "Work";
        a.JID = "alice@example.org";
        a.Enabled = true;
        return a;
    }

    // What the next dial gives: a stream (made on the spot) or an error text.
    void nextDial(std::string error) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(error));
    }
    // Starts the account (through the App, so that it is the App's connection).
    Conn& start() {
        Account a = account_;
        a.Enabled = true;
        app->ApplyAccount(a);
        return conn();
    }
    Conn& conn() { return *std::static_pointer_cast<Conn>(app->conn(account_.ID)); }
    // The stream of the latest successful dial; waits for it to be online.
    std::shared_ptr<FakeStream> online(std::size_t sessions = 1) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mu_);
            return streams_.size() >= sessions;
        }));
        EXPECT_TRUE(eventually([&] { return conn().stateNow() == ConnState::online; }));
        std::shared_ptr<FakeStream> s;
        {
            std::lock_guard lock(mu_);
            s = streams_.back();
        }
        // The session's start-up requests are answered before a test goes on, so that no
        // request is left waiting on the clock the test moves.
        EXPECT_TRUE(eventually([&] {
            for (const auto& text : s->sent()) {
                if (text.find("<blocklist") != std::string::npos) return true;
            }
            return false;
        }));
        EXPECT_TRUE(eventually([&] { return s->idle() && conn().pendingCount() == 0; }));
        // ... the carbons switch has asked the own server what it offers ...
        if (app->store().Settings().Privacy.Carbons) {
            EXPECT_TRUE(eventually([&] {
                for (const auto& text : s->sent()) {
                    if (s->isOwnDisco(text)) return true;
                }
                return false;
            }));
            EXPECT_TRUE(eventually([&] { return s->idle() && conn().pendingCount() == 0; }));
        }
        // ... and the presence sent again once the own vCard came (or its request failed).
        if (s->answerOwnVCard) {
            EXPECT_TRUE(eventually([&] {
                std::size_t presences = 0;
                for (const auto& text : s->sent()) presences += text.starts_with("<presence><priority>") ? 1 : 0;
                return presences >= 2;
            }));
        }
        return s;
    }
    std::vector<xmpp::Options> dials() {
        std::lock_guard lock(mu_);
        return options_;
    }
    std::vector<std::chrono::steady_clock::time_point> dialTimes() {
        std::lock_guard lock(mu_);
        return times_;
    }
    std::size_t dialCount() {
        std::lock_guard lock(mu_);
        return options_.size();
    }
    // Called with each new stream before the session uses it (to script answers).
    std::function<void(FakeStream&)> prepare;
    // The encryption the next connection is made with; the Conn's defaults when empty.
    std::function<std::unique_ptr<E2eReceiver>(Conn&)> e2eReceiver;
    std::function<std::unique_ptr<E2eSender>(Conn&)> e2eSender;
    std::function<std::unique_ptr<E2eControl>(Conn&)> e2eControl;
    // Runs first at every dial; an error fails the dial with it (a TLS check, say).
    std::function<Result<void>(const xmpp::Options&)> beforeDial;
    // Answer the session's start-up requests (block list) so they do not wait.
    static void answerStartup(FakeStream& s, const std::string& text) {
        if (text.find("<blocklist") != std::string::npos) {
            s.push(fmt::format("<iq type='result' id='{}'><blocklist xmlns='urn:xmpp:blocking'/></iq>", idOf(text)));
        }
    }
    static std::string idOf(const std::string& stanza) {
        auto at = stanza.find("id='");
        if (at == std::string::npos) return {};
        at += 4;
        return stanza.substr(at, stanza.find('\'', at) - at);
    }

    FakeClock clock;
    std::unique_ptr<App> app;
    std::unique_ptr<EventTap> tap;
    std::shared_ptr<Secrets> secrets_;

private:
    Result<std::shared_ptr<ConnStream>> dialed(const xmpp::Options& o, std::stop_token) {
        if (beforeDial) {
            if (auto r = beforeDial(o); !r) {
                std::lock_guard lock(mu_);
                options_.push_back(o);
                times_.push_back(clock.monotonic());
                return std::unexpected(r.error());
            }
        }
        std::optional<std::string> error;
        {
            std::lock_guard lock(mu_);
            options_.push_back(o);
            times_.push_back(clock.monotonic());
            if (!script_.empty()) {
                error = script_.front();
                script_.erase(script_.begin());
            }
        }
        if (error) return velkin::fail(*error);
        auto s = std::make_shared<FakeStream>(o.User + "/" + o.Resource);
        s->onSend(answerStartup);
        if (prepare) prepare(*s);
        std::lock_guard lock(mu_);
        streams_.push_back(s);
        return std::shared_ptr<ConnStream>(s);
    }

    TempFolder dir_;
    Account account_;
    std::mutex mu_;
    std::vector<std::string> script_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::vector<xmpp::Options> options_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// A connection whose stream answers the start-up and then hands every sent stanza to the
// test's script (answer(FakeStream&, const std::string&)), brought online by start().
template <class Script>
struct ScriptedConn {
    explicit ScriptedConn(Account account = ConnFixture::defaultAccount(), bool answerOwnDisco = true)
        : f(std::move(account)) {
        f.prepare = [this, answerOwnDisco](FakeStream& s) {
            s.answerOwnDisco = answerOwnDisco;
            s.onSend([this](FakeStream& stream, const std::string& text) {
                ConnFixture::answerStartup(stream, text);
                script.answer(stream, text);
            });
        };
    }
    Conn& start() {
        Conn& c = f.start();
        s = f.online();
        return c;
    }
    ConnFixture f;
    Script script;
    std::shared_ptr<FakeStream> s;
};

}  // namespace velkin::testing_support
