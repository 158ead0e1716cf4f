// Shared pieces of the account tests against a real Prosody: the engine's event stream read
// over HTTP, peers that are the project's own stream client, programs started in the
// background that die with the test, and restarting a killed Prosody on its old ports.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "platform/http_client.h"
#include "platform/json_read.h"
#include "tests/support/launch_token.h"
#include "tests/support/process.h"
#include "tests/support/prosody_client.h"
#include "tests/support/prosody_fixture.h"
#include "xmpp/client.h"

namespace velkin::accounts_test {

using namespace std::chrono_literals;

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A plain GET of the url within 20 s, its body collected into body.
inline HttpClientResult getInto(const std::string& url, std::string& body) {
    HttpClientRequest request;
    request.url = url;
    request.totalTimeout = 20s;
    HttpClientSink sink;
    sink.data = [&](std::string_view bytes) {
        body.append(bytes);
        return true;
    };
    return httpExchange(request, sink);
}

// Waits (for real, a bounded time) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::string str(const boost::json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return {};
    auto it = o->find(key);
    if (it == o->end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

struct SeenEvent {
    std::string type;
    boost::json::value data;
};

// The port of an "http://host:port/…" address; 0 when it names none.
inline std::uint16_t portOf(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return 0;
    std::uint16_t port = 0;
    std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
    return port;
}

// GET /api/events, read frame by frame on a thread of its own for as long as it lives.
class EventStream {
public:
    // With `cookie` ("name=value") the stream carries that in place of the launch cookie.
    explicit EventStream(std::string url, std::string cookie = {}) : url_(std::move(url)), cookie_(std::move(cookie)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        EXPECT_TRUE(eventually([&] { return !of("snapshot").empty(); })) << "no snapshot from " << url_;
    }
    ~EventStream() {
        thread_.request_stop();
        thread_.join();
    }

    // Whether the engine (or the time limit) ended the stream.
    bool ended() const { return ended_; }

    std::vector<SeenEvent> all() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<SeenEvent> of(std::string_view type) {
        std::vector<SeenEvent> out;
        for (auto& e : all()) {
            if (e.type == type) out.push_back(std::move(e));
        }
        return out;
    }
    // The first event of the type, seen after `from` events, whose payload fits.
    std::optional<SeenEvent> waitFor(std::string_view type, const std::function<bool(const boost::json::value&)>& pred,
                                     std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
        std::optional<SeenEvent> found;
        eventually(
            [&] {
                auto events = all();
                for (std::size_t i = from; i < events.size(); ++i) {
                    if (events[i].type == type && pred(events[i].data)) {
                        found = events[i];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }

private:
    static std::size_t onData(char* data, std::size_t size, std::size_t n, void* self) {
        static_cast<EventStream*>(self)->take(std::string_view(data, size * n));
        return size * n;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<EventStream*>(self)->stop_.stop_requested() ? 1 : 0;
    }
    void take(std::string_view bytes) {
        buffer_.append(bytes);
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            std::string frame = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            if (!frame.starts_with("data: ")) continue;
            auto parsed = parseJson(std::string_view(frame).substr(6));
            if (!parsed || !parsed->is_object()) continue;
            const auto& o = parsed->as_object();
            std::lock_guard lock(mu_);
            seen_.push_back({std::string(o.at("type").as_string()), o.at("data")});
        }
    }
    void run(std::stop_token stop) {
        stop_ = stop;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // a session's cookie, else the engine's launch token when the stream is an engine's the
        // helpers know
        curl_slist* headers = nullptr;
        if (!cookie_.empty()) {
            curl_easy_setopt(curl, CURLOPT_COOKIE, cookie_.c_str());
        } else if (std::string token = testsupport::launchAuthorization(portOf(url_)); !token.empty()) {
            headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EventStream::onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EventStream::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);  // a stuck test still ends
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        ended_ = true;
    }

    std::string url_;
    std::string cookie_;
    std::atomic<bool> ended_{false};
    std::stop_token stop_;
    std::string buffer_;  // the reading thread's only
    std::mutex mu_;
    std::vector<SeenEvent> seen_;
    std::jthread thread_;
};

// A program running beside the test. It gets SIGKILL when the test process dies, and
// SIGTERM (then SIGKILL) when this goes.
class Background {
public:
    Background(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
               const std::filesystem::path& logFile) {
        // Everything the child needs is made before fork: other threads of this process may
        // hold the allocator's lock at that moment, so the child only makes system calls.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
            if (!replaced) environment.emplace_back(entry);
        }
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = logFile.string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::setpgid(0, 0);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Kills the fixture's Prosody outright (as a crash would) and brings it back later on the same
// ports from the same configuration.
class ProsodyKiller {
public:
    explicit ProsodyKiller(testsupport::ProsodyFixture& server) : server_(server) {}
    void kill() {
        const int pid = restarted_ ? restarted_->pid() : server_.pid();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        if (restarted_) restarted_.reset();
        ASSERT_TRUE(eventually([&] { return !testsupport::tcpAccepts(server_.c2sPort(), 200ms); }));
    }
    void restart() {
        restarted_ = std::make_unique<Background>(
            std::vector<std::string>{"prosody", "--config", (server_.dir() / "prosody.cfg.lua").string(), "-F"},
            std::vector<std::pair<std::string, std::string>>{}, server_.dir() / "restart.log");
        ASSERT_TRUE(eventually([&] {
            return testsupport::tcpAccepts(server_.c2sPort(), 200ms) && testsupport::tcpAccepts(server_.tlsPort(), 200ms);
        })) << readFile(server_.dir() / "restart.log");
    }

private:
    testsupport::ProsodyFixture& server_;
    std::unique_ptr<Background> restarted_;
};

// Another user's client: the project's own stream client with a reader thread.
class Peer {
public:
    static std::unique_ptr<Peer> connect(const testsupport::ProsodyFixture& server, const std::string& user,
                                         const std::string& password, const std::string& resource = "peer") {
        auto client = xmpp::Client::NewClient(testsupport::fixtureClientOptions(server, user, password, resource));
        EXPECT_TRUE(client) << user << ": " << client.error().message();
        if (!client) return nullptr;
        return std::unique_ptr<Peer>(new Peer(std::move(*client)));
    }
    ~Peer() {
        (void)client_->Close();
        reader_.join();
    }

    const std::string& jid() const { return client_->JID(); }
    void send(const std::string& stanza) { ASSERT_TRUE(client_->SendOrg(stanza)) << stanza; }
    // The first stanza received (and not taken before) that fits.
    std::optional<xmpp::Stanza> waitFor(const std::function<bool(const xmpp::Stanza&)>& pred,
                                        std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        std::optional<xmpp::Stanza> found;
        cv_.wait_for(lock, limit, [&] {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (pred(*it)) {
                    found = *it;
                    inbox_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<xmpp::IQ> waitForIQ(const std::function<bool(const xmpp::IQ&)>& pred, std::chrono::milliseconds limit = 20s) {
        auto s = waitFor([&](const xmpp::Stanza& s) {
            auto* iq = std::get_if<xmpp::IQ>(&s);
            return iq && pred(*iq);
        }, limit);
        if (!s) return std::nullopt;
        return std::get<xmpp::IQ>(*s);
    }
    std::optional<xmpp::Presence> waitForPresence(const std::function<bool(const xmpp::Presence&)>& pred) {
        auto s = waitFor([&](const xmpp::Stanza& s) {
            auto* p = std::get_if<xmpp::Presence>(&s);
            return p && pred(*p);
        });
        if (!s) return std::nullopt;
        return std::get<xmpp::Presence>(*s);
    }
    // Everything the engine did with the stanzas this peer sent before it has been done once
    // the engine's stream client answers a ping sent after them: one stream, one order.
    void barrier(const std::string& to) {
        const std::string id = "barrier" + std::to_string(++barriers_);
        send("<iq type='get' id='" + id + "' to='" + to + "'><ping xmlns='urn:xmpp:ping'/></iq>");
        ASSERT_TRUE(waitForIQ([&](const xmpp::IQ& iq) { return iq.ID == id; })) << "no answer to the ping";
    }
    // Whether an iq with this id came back (without waiting).
    bool gotIQ(const std::string& id) {
        std::lock_guard lock(mu_);
        for (const auto& s : inbox_) {
            if (auto* iq = std::get_if<xmpp::IQ>(&s); iq && iq->ID == id) return true;
        }
        return false;
    }

private:
    explicit Peer(std::unique_ptr<xmpp::Client> c) : client_(std::move(c)) {
        reader_ = std::thread([this] {
            for (;;) {
                auto s = client_->Recv();
                if (!s) return;
                std::lock_guard lock(mu_);
                inbox_.push_back(std::move(*s));
                cv_.notify_all();
            }
        });
    }

    std::unique_ptr<xmpp::Client> client_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<xmpp::Stanza> inbox_;
    int barriers_ = 0;
};

}  // namespace velkin::accounts_test
