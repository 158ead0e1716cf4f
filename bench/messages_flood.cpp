// Incoming messages from the socket to the event stream, on two roads. End to end: a peer
// floods one engine account with 10,000 chat messages through a throwaway Prosody, and the
// page's event stream (read over HTTP) counts the "message" events; beside it the same flood
// read by a bare stream client that sends the same delivery receipts back, as the limit
// Prosody and the loopback set. In process: a scripted server of our own on 127.0.0.1 logs
// the account in and writes the same messages straight into its stream, so the engine's CPU
// per message is measured without a server's share in the machine's load. Each road prints
// messages per second and the engine's CPU time per message; the in-process road runs three
// times and prints the median beside its anchor from the same run, expat alone reading the same
// messages with empty handlers, with the ratio and the conditions (cores, build type, load
// average); then once with 50 watch rules and 10 bot feeds, and once with the history on. Run
// it from a Release build: messages_flood [count] [in-process].
#include <expat.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "accounts/conn.h"
#include "alerts/desktop_alerts.h"
#include "api/events.h"
#include "core/app.h"
#include "platform/http/server.h"
#include "tests/support/prosody_client.h"
#include "tests/support/prosody_fixture.h"
#include "tests/support/sound_server.h"
#include "tests/xmpp/stream/fake_server.h"
#include "xmpp/client.h"

#ifndef VELKIN_BUILD_TYPE
#define VELKIN_BUILD_TYPE "unknown"
#endif

using namespace std::chrono_literals;
using namespace velkin;

namespace {

using Steady = std::chrono::steady_clock;

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpuOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process and the children it has waited for (a sound player started per alert would be
// one), so that what the engine hands to programs of its own is counted too.
double processCPU() { return cpuOf(RUSAGE_SELF) + cpuOf(RUSAGE_CHILDREN); }

std::unique_ptr<xmpp::Client> client(const testsupport::ProsodyFixture& server, const std::string& user) {
    auto c = xmpp::Client::NewClient(testsupport::fixtureClientOptions(server, user, user + "-pw", "flood"));
    if (!c) {
        fmt::print(stderr, "{}: {}\n", user, c.error().message());
        return nullptr;
    }
    return std::move(*c);
}

// The page's event stream, counting "message" frames of the account as they arrive.
class MessageCounter {
public:
    explicit MessageCounter(std::string url) : url_(std::move(url)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~MessageCounter() {
        thread_.request_stop();
        thread_.join();
    }
    std::size_t count() const { return count_.load(); }
    Steady::time_point last() const { return Steady::time_point(Steady::duration(last_.load())); }
    double cpu() const { return cpu_.load(); }
    bool connected() const { return connected_.load(); }

private:
    static std::size_t onData(char* data, std::size_t size, std::size_t n, void* self) {
        static_cast<MessageCounter*>(self)->take(std::string_view(data, size * n));
        return size * n;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* me = static_cast<MessageCounter*>(self);
        me->cpu_.store(threadCPU());
        return me->stop_.stop_requested() ? 1 : 0;
    }
    void take(std::string_view bytes) {
        connected_.store(true);
        buffer_.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = buffer_.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string_view frame(buffer_.data() + start, end - start);
            if (frame.ends_with(R"(,"type":"message"})")) {
                count_.fetch_add(1);
                last_.store(Steady::now().time_since_epoch().count());
            }
        }
        buffer_.erase(0, start);
        cpu_.store(threadCPU());
    }
    void run(std::stop_token stop) {
        stop_ = stop;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &MessageCounter::onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &MessageCounter::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }

    std::string url_;
    std::stop_token stop_;
    std::string buffer_;
    std::atomic<std::size_t> count_{0};
    std::atomic<Steady::rep> last_{0};
    std::atomic<double> cpu_{0};
    std::atomic<bool> connected_{false};
    std::jthread thread_;
};

std::string floodStanza(const std::string& to, std::size_t i) {
    return fmt::format(
        "<message to='{}' type='chat' id='flood{}'><body>flood message number {} with a little text</body>"
        "<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/></message>",
        to, i, i);
}

// Reads whatever the peer is sent (receipts), so neither side's buffers fill; ends when the
// peer's stream closes.
class Drain {
public:
    explicit Drain(xmpp::Client& peer) {
        thread_ = std::jthread([this, &peer] {
            while (peer.Recv()) cpu_.store(threadCPU());
            cpu_.store(threadCPU());
        });
    }
    double cpu() const { return cpu_.load(); }

private:
    std::atomic<double> cpu_{0};
    std::jthread thread_;
};

struct Flood {
    double seconds = 0;
    double senderCPU = 0;
};

// Sends the flood from a thread of its own, so its CPU time can be told apart. The sender keeps
// at most `window` messages ahead of what the receiver has taken: with an unbounded backlog
// Prosody's own output buffering grows superlinearly and the figure would measure the server.
Flood flood(xmpp::Client& peer, const std::string& to, std::size_t n, const std::function<std::size_t()>& received,
            std::size_t window = 500) {
    Flood f;
    std::jthread sender([&] {
        const auto t0 = Steady::now();
        for (std::size_t i = 0; i < n; ++i) {
            while (i >= window && i - window >= received()) std::this_thread::sleep_for(100us);
            if (!peer.SendOrg(floodStanza(to, i))) break;
        }
        f.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        f.senderCPU = threadCPU();
    });
    sender.join();
    return f;
}

enum class Alerts { none, desktop };

// An engine of its own with the page's event stream counted, for one account.
struct Engine {
    std::unique_ptr<App> app;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<MessageCounter> counter;
    DesktopAlerts* alerts = nullptr;

    // With `sounds`, the desktop's own alert output: every message alerts (the default
    // settings, no window focused) with its sound and its pop-up.
    bool start(const std::filesystem::path& dir, Alerts sounds = Alerts::none) {
        auto store = OpenStoreAt(dir, memSecrets());
        if (!store) return false;
        app = App::NewApp(std::move(*store), dir, Native::yes, ServerMode::no, Directory());
        if (sounds == Alerts::desktop) {
            auto output = std::make_unique<DesktopAlerts>(DesktopAlertsOptions{});
            alerts = output.get();
            app->alertOutput = output.get();
            app->ownAlertOutput = std::move(output);
            app->alertOutput->Prewarm();
        }
        auto listening = HttpServer::listen("127.0.0.1:0");
        if (!listening) return false;
        http = std::move(*listening);
        if (!http->start([this](HttpRequest& r) { return serveEvents(*app, r); })) return false;
        counter = std::make_unique<MessageCounter>("http://" + http->address() + "/api/events");
        return true;
    }
    // Adds the account and waits until it is online and the event stream is read.
    bool online(const Account& a) {
        if (!app->store().UpsertAccount(a)) return false;
        app->ApplyAccount(*app->store().Account(a.ID));
        const auto deadline = Steady::now() + 30s;
        while ((app->conn(a.ID)->stateNow() != ConnState::online || !counter->connected()) &&
               Steady::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (app->conn(a.ID)->stateNow() != ConnState::online) {
            fmt::print(stderr, "the account did not come online\n");
            return false;
        }
        std::this_thread::sleep_for(500ms);  // the session's start-up requests settle
        return true;
    }
    void stop() {
        for (auto& c : app->connections()) c->Stop();
        counter.reset();
        http->stop();
        app.reset();
    }
};

// Waits until every message is in, or the stream has been quiet for 15 s.
void waitForAll(const MessageCounter& counter, std::size_t n) {
    auto quietSince = Steady::now();
    std::size_t seen = 0;
    while (counter.count() < n && Steady::now() - quietSince < 15s) {
        if (counter.count() != seen) {
            seen = counter.count();
            quietSince = Steady::now();
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The scripted server's answer to what the engine asks after logging in: an empty roster, a
// bare server identity, and "not here" for everything else; messages and presences it sends
// (receipts, the initial presence) are only read.
void answer(testing::FakePeer& peer, const XmlDocument& doc) {
    const XmlNode& root = doc.root;
    if (root.name.local != "iq") return;
    const std::string type(root.attr("type"));
    if (type != "get" && type != "set") return;
    const std::string id = xmlEscape(root.attr("id"));
    const XmlNode* query = root.children.empty() ? nullptr : &root.children.front();
    const std::string ns = query ? query->name.space : "";
    if (ns == "jabber:iq:roster" && type == "get") {
        peer.send("<iq type='result' id='" + id + "'><query xmlns='jabber:iq:roster' ver='1'/></iq>");
    } else if (ns == "http://jabber.org/protocol/disco#info") {
        peer.send("<iq type='result' id='" + id + "' from='localhost'><query xmlns='http://jabber.org/protocol/"
                  "disco#info'><identity category='server' type='im'/></query></iq>");
    } else {
        peer.send("<iq type='error' id='" + id + "'><error type='cancel'><service-unavailable "
                  "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    }
}

// Reads and answers whatever the engine has sent until it has been quiet for the peer's
// short read time-out.
void drainEngine(testing::FakePeer& peer) {
    while (auto doc = peer.nextElement()) answer(peer, *doc);
}

// 50 watch rules and 10 bot feeds as a busy user keeps them: words, regular expressions and
// rooms, most of them never matching the flood, one rule highlighting every tenth message and
// one feed taking bob's lines (judged for repeats against what the chat keeps).
void addRulesAndFeeds(Settings& s) {
    std::vector<Rule> rules;
    for (int i = 0; i < 50; ++i) {
        Rule r;
        r.ID = fmt::format("r{}", i);
        r.Name = fmt::format("rule {}", i);
        r.Enabled = true;
        r.Regex = i % 3 == 0;
        r.Pattern = r.Regex ? fmt::format("(deploy|outage|incident)-{}\\b", i) : fmt::format("keyword{}", i);
        if (i % 5 == 0) r.Scope = "muc";
        if (i % 7 == 0) r.Room = "ops";
        r.Actions.Highlight = true;
        r.Actions.Inbox = i % 2 == 0;
        rules.push_back(std::move(r));
    }
    rules[49].Regex = true;
    rules[49].Pattern = "number \\d*0 ";
    rules[49].Scope.clear();
    rules[49].Room.clear();
    s.Rules = std::move(rules);
    std::vector<Feed> feeds;
    for (int i = 0; i < 10; ++i) {
        Feed f;
        f.ID = fmt::format("f{}", i);
        f.Name = fmt::format("feed {}", i);
        f.Enabled = true;
        f.Sender = i == 9 ? "bob" : fmt::format("monitor{}", i);
        f.Matches = std::vector<FeedMatch>{{.ID = "down", .Pattern = "down", .Color = "red", .Surface = true},
                                           {.ID = "up", .Pattern = "up|resolved", .Regex = true, .Clear = true}};
        feeds.push_back(std::move(f));
    }
    s.Feeds = std::move(feeds);
}

// What the scripted server writes: bob's chat message number i, asking for a receipt.
std::string scriptedStanza(std::size_t i) {
    return fmt::format(
        "<message from='bob@localhost/phone' to='alice@localhost/flood' type='chat' id='flood{}'>"
        "<body>flood message number {} with a little text</body><request xmlns='urn:xmpp:receipts'/>"
        "<markable xmlns='urn:xmpp:chat-markers:0'/></message>",
        i, i);
}

// The anchor: expat alone, with empty handlers, reading the in-process road's n messages inside
// a stream in 16 KiB pieces (as the engine reads its socket); CPU seconds per stanza.
double expatPerStanza(std::size_t n) {
    static constexpr std::string_view header =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' id='b' from='localhost' version='1.0'>";
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += scriptedStanza(i);
    constexpr std::size_t piece = 16384;
    const double t0 = threadCPU();
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\n');
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    XML_Parse(p, header.data(), static_cast<int>(header.size()), XML_FALSE);
    for (std::size_t off = 0; off < in.size(); off += piece) {
        XML_Parse(p, in.data() + off, static_cast<int>(std::min(piece, in.size() - off)), XML_FALSE);
    }
    XML_ParserFree(p);
    return (threadCPU() - t0) / double(n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The machine's state, printed beside the figures: they are comparable only under like
// conditions.
void printConditions() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    fmt::print("conditions: {} cores, {} build, load average {:.2f} {:.2f} {:.2f}\n",
               std::thread::hardware_concurrency(), VELKIN_BUILD_TYPE, load[0], load[1], load[2]);
    if (std::string_view(VELKIN_BUILD_TYPE) != "Release") fmt::print("  (not a Release build: figures are not comparable)\n");
}

struct InProcess {
    std::size_t got = 0;
    double seconds = 0;
    double engineCPU = 0;
    std::size_t soundsPlayed = 0, soundsFolded = 0;
};

// The engine's CPU seconds per message of a run.
double perMessage(const InProcess& r) { return r.engineCPU / double(r.got ? r.got : 1); }

// The in-process road: the scripted server writes the flood in batches and reads the engine's
// receipts between them, so neither side's buffers fill.
// What the engine of an in-process run has besides the account: nothing, the rules and feeds
// above, or a history kept without a passphrase (every message appended to its file).
// The desktop's alert output with every message alerting: its sounds on, or off (the pop-ups
// alone).
enum class Extra { none, rulesAndFeeds, history, desktopAlerts, desktopAlertsSoundsOff };

std::optional<InProcess> inProcess(std::size_t n, const std::filesystem::path& dir, Extra extra = Extra::none) {
    std::atomic<double> serverCPU{0};
    std::atomic<bool> go{false}, done{false};
    testing::FakeServer server({.directTls = true}, [&](testing::FakePeer& peer) {
        testing::LoginScript script;
        script.user = "alice";
        script.password = "alice-pw";
        script.boundJid = "alice@localhost/flood";
        const auto seen = testing::serveLogin(peer, script, &testing::testCert(testing::KeyKind::rsaSha256));
        if (!seen.ok) {
            fmt::print(stderr, "the scripted login failed: {}\n", seen.error);
            return;
        }
        peer.setTimeout(20ms);  // from now on a read that waits this long means the engine is quiet
        while (!go && !done) drainEngine(peer);
        const double cpu0 = threadCPU();
        constexpr std::size_t batch = 200;
        for (std::size_t i = 0; i < n; i += batch) {
            std::string text;
            for (std::size_t k = i; k < std::min(n, i + batch); ++k) text += scriptedStanza(k);
            peer.send(text);
            drainEngine(peer);
        }
        serverCPU = threadCPU() - cpu0;
        while (!done) drainEngine(peer);
    });

    Engine engine;
    const bool alerting = extra == Extra::desktopAlerts || extra == Extra::desktopAlertsSoundsOff;
    if (!engine.start(dir, alerting ? Alerts::desktop : Alerts::none)) return std::nullopt;
    if (extra == Extra::desktopAlertsSoundsOff && !engine.app->store().UpdateSettings([](Settings& s) -> Result<void> {
            s.Notify.Sounds = false;
            return {};
        })) {
        done = true;
        return std::nullopt;
    }
    if (extra == Extra::rulesAndFeeds && !engine.app->store().UpdateSettings([](Settings& s) -> Result<void> {
            addRulesAndFeeds(s);
            return {};
        })) {
        done = true;
        return std::nullopt;
    }
    if (extra == Extra::history && !(engine.app->hist && engine.app->hist->SetupPlain())) {
        fmt::print(stderr, "the history could not be set up\n");
        done = true;
        return std::nullopt;
    }
    Account a;
    a.ID = "a2";
    a.Label = "alice";
    a.JID = "alice@localhost";
    a.Password = "alice-pw";
    a.Server = server.address();
    a.Security = "tls";
    a.CACert = testing::testCert(testing::KeyKind::rsaSha256).certPem;
    a.Enabled = true;
    if (!engine.online(a)) {
        done = true;
        return std::nullopt;
    }
    const double cpu0 = processCPU();
    const double reader0 = engine.counter->cpu();
    const auto t0 = Steady::now();
    go = true;
    waitForAll(*engine.counter, n);
    const double cpu1 = processCPU();
    InProcess r;
    if (engine.alerts) {
        r.soundsPlayed = engine.alerts->SoundsPlayed();
        r.soundsFolded = engine.alerts->SoundsFolded();
    }
    r.got = engine.counter->count();
    r.seconds = std::chrono::duration<double>(engine.counter->last() - t0).count();
    r.engineCPU = (cpu1 - cpu0) - serverCPU.load() - (engine.counter->cpu() - reader0);
    done = true;
    engine.stop();
    return r;
}

void printInProcess(const InProcess& r, std::size_t n, std::string_view road = "a scripted server of our own writes the flood into the stream") {
    fmt::print("  in process ({}): {} of {} in {:.3f} s "
               "= {:.0f} messages/s; engine CPU {:.1f} us per message\n",
               road, r.got, n, r.seconds, double(r.got) / r.seconds, r.engineCPU / double(r.got ? r.got : 1) * 1e6);
}

// The in-process road three times, each printed, then the median engine CPU per message beside
// the expat anchor measured between the runs; the median run is returned.
std::optional<InProcess> inProcessMedian(std::size_t n, const std::filesystem::path& dir) {
    std::vector<InProcess> runs;
    std::vector<double> expat;
    for (int i = 0; i < 3; ++i) {
        const auto run = inProcess(n, dir / fmt::format("in-process-road-{}", i));
        if (!run) {
            fmt::print(stderr, "the in-process road did not run\n");
            return std::nullopt;
        }
        printInProcess(*run, n);
        runs.push_back(*run);
        expat.push_back(expatPerStanza(n));
    }
    std::sort(runs.begin(), runs.end(), [&](const auto& a, const auto& b) { return perMessage(a) < perMessage(b); });
    const double engine = perMessage(runs[1]), anchor = median(expat);
    fmt::print("  in process, median of three: engine CPU {:.1f} us per message; anchor: expat alone {:.2f} us per "
               "stanza on the same messages; engine/expat = {:.1f} (goal: engine at most 30 us)\n",
               engine * 1e6, anchor * 1e6, anchor > 0 ? engine / anchor : 0.0);
    return runs[1];
}

// The same in-process flood once with something more (the road named `road`), printed; none
// when it did not run.
std::optional<InProcess> runWith(Extra extra, std::string_view road, std::size_t n, const std::filesystem::path& dir) {
    auto run = inProcess(n, dir, extra);
    if (!run) {
        fmt::print(stderr, "the in-process road {} did not run\n", road);
        return std::nullopt;
    }
    printInProcess(*run, n, road);
    return run;
}

// With 50 rules and 10 feeds, and its rate beside the rule-less one.
bool printWithRules(const InProcess& plain, std::size_t n, const std::filesystem::path& dir) {
    const auto ruled = runWith(Extra::rulesAndFeeds, "the same, with 50 watch rules and 10 bot feeds", n, dir);
    if (!ruled) return false;
    const double plainRate = double(plain.got) / plain.seconds, ruledRate = double(ruled->got) / ruled->seconds;
    fmt::print("  with rules and feeds / without = {:.2f} (goal: at least 0.80)\n", plainRate > 0 ? ruledRate / plainRate : 0.0);
    return ruled->got >= n;
}

// With the history on: what saving each message adds.
bool printWithHistory(const InProcess& plain, std::size_t n, const std::filesystem::path& dir) {
    const auto saved = runWith(Extra::history, "the same, with the history on, unencrypted", n, dir);
    if (!saved) return false;
    fmt::print("  saving each message adds {:.1f} us of engine CPU\n", (perMessage(*saved) - perMessage(plain)) * 1e6);
    return saved->got >= n;
}

// With the desktop's alert output: every message alerts with a pop-up and a sound (played by a
// private sound server whose sink plays in real time into nothing), three times each with the
// sounds on and off in turn; the CPU counted is the engine's with its children's. The medians
// are printed beside each other and beside the flood with no alert output.
bool printWithDesktopAlerts(const InProcess& plain, std::size_t n, const std::filesystem::path& dir) {
    auto sounds = testsupport::SoundServer::start(testsupport::Sink::silent);
    if (!sounds) {
        fmt::print(stderr, "the sound server did not start: {}\n", sounds.error().message());
        return false;
    }
    ::setenv("PULSE_SERVER", (*sounds)->address().c_str(), 1);
    std::vector<InProcess> on, off;
    for (int i = 0; i < 3; ++i) {
        auto quiet = runWith(Extra::desktopAlertsSoundsOff, "the same, every message alerting on the desktop, sounds off",
                             n, dir / fmt::format("off-{}", i));
        auto loud = runWith(Extra::desktopAlerts, "the same, every message alerting on the desktop, sounds on", n,
                            dir / fmt::format("on-{}", i));
        if (!quiet || !loud) break;
        off.push_back(*quiet);
        on.push_back(*loud);
    }
    ::unsetenv("PULSE_SERVER");
    if (on.size() != 3) return false;
    const auto medianRun = [](std::vector<InProcess> runs) {
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return perMessage(a) < perMessage(b); });
        return runs[1];
    };
    const InProcess loud = medianRun(on), quiet = medianRun(off);
    fmt::print("  desktop alerts, median of three: sounds on {:.1f} us per message (sounds played {}, folded into them "
               "{}); sounds off {:.1f} us; on/off = {:.2f} (goal: at most 1.20); on/no alert output = {:.2f}\n",
               perMessage(loud) * 1e6, loud.soundsPlayed, loud.soundsFolded, perMessage(quiet) * 1e6,
               perMessage(quiet) > 0 ? perMessage(loud) / perMessage(quiet) : 0.0,
               perMessage(plain) > 0 ? perMessage(loud) / perMessage(plain) : 0.0);
    return loud.got >= n && quiet.got >= n;
}

// alice's account on the throwaway Prosody.
Account prosodyAccount(const testsupport::ProsodyFixture& server) {
    Account a;
    a.ID = "a1";
    a.Label = "alice";
    a.JID = server.jid("alice");
    a.Password = "alice-pw";
    a.Server = server.host() + ":" + std::to_string(server.c2sPort());
    a.CACert = readFile(server.caPath()).value_or("");
    a.Enabled = true;
    return a;
}

// One message at a time from the peer, the next sent once the last has arrived: the time from
// each send to its arrival (`received` counts arrivals), sorted.
std::vector<double> oneByOne(xmpp::Client& peer, const std::string& to, std::size_t n,
                             const std::function<std::size_t()>& received, std::chrono::microseconds every = {}) {
    std::vector<double> took;
    const std::size_t base = received();
    const auto start = Steady::now();
    for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_until(start + every * i);
        const auto t0 = Steady::now();
        if (!peer.SendOrg(floodStanza(to, i))) break;
        const auto deadline = t0 + 10s;
        while (received() < base + i + 1 && Steady::now() < deadline) std::this_thread::yield();
        if (received() < base + i + 1) break;
        took.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
    }
    if (!took.empty()) {
        const auto slowest = std::max_element(took.begin(), took.end());
        fmt::print("    (the slowest was message {} of {})\n", slowest - took.begin() + 1, took.size());
    }
    std::sort(took.begin(), took.end());
    return took;
}

std::string percentiles(const std::vector<double>& v) {
    if (v.empty()) return "no messages arrived";
    const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))] * 1e3; };
    return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms over {}", at(0.5), at(0.99), v.back() * 1e3,
                       v.size());
}

// The peer-to-page time through the engine and Prosody, with the alert output asked for.
std::optional<std::vector<double>> peerToPage(const testsupport::ProsodyFixture& server, const std::filesystem::path& dir,
                                              Alerts alerts, std::size_t n, std::chrono::microseconds every) {
    Engine engine;
    if (!engine.start(dir, alerts)) return std::nullopt;
    const Account a = prosodyAccount(server);
    if (!engine.online(a)) return std::nullopt;
    auto bob = client(server, "bob");
    if (!bob) return std::nullopt;
    auto drain = std::make_unique<Drain>(*bob);
    auto took = oneByOne(*bob, server.jid("alice"), n, [&] { return engine.counter->count(); }, every);
    if (engine.alerts)
        fmt::print("    (sounds played {}, folded {})\n", engine.alerts->SoundsPlayed(), engine.alerts->SoundsFolded());
    (void)bob->Close();
    drain.reset();
    engine.stop();
    return took;
}

// Messages one at a time, 100 a second as in a busy room: the peer-to-page time beside a bare
// client's, without and with the desktop's alert output.
void printPeerToPage(const testsupport::ProsodyFixture& server, const std::filesystem::path& dir, std::size_t n) {
    constexpr std::chrono::microseconds every{10'000};
    {
        auto carol = client(server, "carol");
        auto dave = client(server, "dave");
        if (!carol || !dave) return;
        std::atomic<std::size_t> got{0};
        std::jthread reader([&] {
            while (auto s = dave->Recv())
                if (std::holds_alternative<xmpp::Chat>(*s)) got.fetch_add(1);
        });
        auto drain = std::make_unique<Drain>(*carol);
        const auto took = oneByOne(*carol, dave->JID(), n, [&] { return got.load(); }, every);
        fmt::print("  100 a second one at a time, peer to a bare stream client (the anchor): {}\n", percentiles(took));
        (void)dave->Close();
        (void)carol->Close();
        drain.reset();
    }
    if (auto took = peerToPage(server, dir / "one-by-one", Alerts::none, n, every))
        fmt::print("  100 a second one at a time, peer to the page: {}\n", percentiles(*took));
    auto sounds = testsupport::SoundServer::start(testsupport::Sink::silent);
    if (!sounds) return;
    ::setenv("PULSE_SERVER", (*sounds)->address().c_str(), 1);
    if (auto took = peerToPage(server, dir / "one-by-one-alerts", Alerts::desktop, n, every))
        fmt::print("  100 a second one at a time, peer to the page, each message alerting on the desktop: {}\n",
                   percentiles(*took));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 10'000;
    bool onlyInProcess = false;  // "in-process": the scripted road alone, e.g. under a profiler
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "in-process") {
            onlyInProcess = true;
        } else if (std::from_chars(a.data(), a.data() + a.size(), n).ec != std::errc() || n == 0 || n > 1'000'000) {
            fmt::print(stderr, "usage: messages_flood [count 1..1000000] [in-process]\n");
            return 2;
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto dir = testsupport::TempDir::create("velkin-flood-");
    if (!dir) return 1;
    printConditions();
    if (onlyInProcess) {
        const auto local = inProcessMedian(n, dir->path());
        const bool ruled = local && printWithRules(*local, n, dir->path() / "in-process-rules");
        const bool saved = local && printWithHistory(*local, n, dir->path() / "in-process-history");
        const bool alerted = local && printWithDesktopAlerts(*local, n, dir->path() / "in-process-alerts");
        curl_global_cleanup();
        return local && local->got >= n && ruled && saved && alerted ? 0 : 1;
    }
    auto started = testsupport::ProsodyFixture::start(
        {.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}, {"dave", "dave-pw"}}});
    if (!started) {
        fmt::print(stderr, "prosody: {}\n", started.error().message());
        return 1;
    }
    auto& server = **started;

    // The limit: the same flood read by a bare stream client.
    double rawRate = 0;
    {
        auto carol = client(server, "carol");
        auto dave = client(server, "dave");
        if (!carol || !dave) return 1;
        std::atomic<std::size_t> got{0};
        std::atomic<Steady::rep> last{0};
        std::jthread reader([&] {
            while (auto s = dave->Recv()) {
                if (const auto* chat = std::get_if<xmpp::Chat>(&*s)) {
                    (void)dave->SendOrg(fmt::format(
                        "<message to='{}' type='chat' id='r{}'><received xmlns='urn:xmpp:receipts' id='{}'/></message>",
                        chat->Remote, got.load(), chat->ID));
                    got.fetch_add(1);
                    last.store(Steady::now().time_since_epoch().count());
                }
            }
        });
        auto drain = std::make_unique<Drain>(*carol);
        const auto t0 = Steady::now();
        flood(*carol, dave->JID(), n, [&] { return got.load(); });
        const auto deadline = Steady::now() + 120s;
        while (got.load() < n && Steady::now() < deadline) std::this_thread::sleep_for(1ms);
        rawRate = double(got.load()) /
                  std::chrono::duration<double>(Steady::time_point(Steady::duration(last.load())) - t0).count();
        (void)dave->Close();
        (void)carol->Close();
        drain.reset();
    }

    Engine engine;
    if (!engine.start(dir->path() / "prosody-road")) return 1;
    const Account a = prosodyAccount(server);
    if (!engine.online(a)) return 1;
    MessageCounter& counter = *engine.counter;

    auto bob = client(server, "bob");
    if (!bob) return 1;
    auto drain = std::make_unique<Drain>(*bob);
    const double cpu0 = processCPU();
    const double reader0 = counter.cpu();
    const auto t0 = Steady::now();
    const Flood sent = flood(*bob, server.jid("alice"), n, [&] { return counter.count(); });
    waitForAll(counter, n);
    const double cpu1 = processCPU();
    const std::size_t got = counter.count();
    const double seconds = std::chrono::duration<double>(counter.last() - t0).count();
    const double engineCPU = (cpu1 - cpu0) - sent.senderCPU - drain->cpu() - (counter.cpu() - reader0);

    const double rate = double(got) / seconds;
    fmt::print("messages_flood: {} messages sent by the peer in {:.3f} s\n", n, sent.seconds);
    fmt::print("  socket to event stream: {} of {} message events in {:.3f} s = {:.0f} messages/s\n", got, n, seconds,
               rate);
    fmt::print("  engine CPU: {:.1f} us per message ({:.3f} s in all, peer and stream reader left out)\n",
               engineCPU / double(got ? got : 1) * 1e6, engineCPU);
    fmt::print("  limit (a bare stream client reading the same flood): {:.0f} messages/s; engine/limit = {:.2f}\n",
               rawRate, rawRate > 0 ? rate / rawRate : 0.0);

    (void)bob->Close();
    drain.reset();
    engine.stop();

    printPeerToPage(server, dir->path(), std::min<std::size_t>(n, 1000));

    const auto local = inProcessMedian(n, dir->path());
    if (!local) {
        curl_global_cleanup();
        return 1;
    }
    const bool ruled = printWithRules(*local, n, dir->path() / "in-process-rules");
    const bool saved = printWithHistory(*local, n, dir->path() / "in-process-history");
    const bool alerted = printWithDesktopAlerts(*local, n, dir->path() / "in-process-alerts");
    curl_global_cleanup();
    return got >= n && local->got >= n && ruled && saved && alerted ? 0 : 1;
}
