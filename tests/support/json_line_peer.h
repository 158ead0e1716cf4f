// A test peer run as a child process and driven by JSON lines: a Python script under Debian's
// /usr/bin/python3 that reads one command per line on stdin and writes, on stdout, one answer
// per command ({"ok":true,...} or {"ok":false,"error"}) and, between answers, unsolicited
// {"event":...} lines. Each command carries a "seq" that its answer repeats, so an answer that
// comes after its call gave up is never taken for a later one's. The peers built on it
// (OmemoPeer, OpenPgpPeer) add their scripts and their commands' helpers.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/result.h"

namespace velkin::testsupport {

class JsonLinePeer {
public:
    using Json = boost::json::object;
    using Match = std::function<bool(const Json&)>;

    // Quits the peer, and kills its process group if it has not ended within a few seconds.
    virtual ~JsonLinePeer();
    JsonLinePeer(const JsonLinePeer&) = delete;
    JsonLinePeer& operator=(const JsonLinePeer&) = delete;

    // Sends one command and waits for its answer: the answer when "ok" is true, else an error
    // with the peer's error text and what it wrote to stderr. One thread at a time.
    [[nodiscard]] Result<Json> call(Json command,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The first event not taken yet that matches, taken out; nullopt after the timeout (or
    // when the peer has ended).
    std::optional<Json> waitForEvent(const Match& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Marks every event so far as taken: later waits see only what arrives from now on.
    void discardEvents();
    // Every event so far, taken or not, in arrival order.
    std::vector<Json> events() const;
    // What the peer wrote to stderr so far, for failure messages.
    std::string stderrText() const;

    // Predicates for waitForEvent: a "message" event seen by the device (with this body).
    static Match message(std::string device);
    static Match message(std::string device, std::string body);
    // A string field of a JSON object, empty when absent or not a string.
    static std::string text(const Json& object, std::string_view key);

protected:
    // label starts every error text ("omemo peer: send: ...").
    explicit JsonLinePeer(std::string label) : label_(std::move(label)) {}
    // Runs /usr/bin/python3 script arguments... in a process group of its own and starts
    // reading its output. Called once, by the derived class's start().
    [[nodiscard]] Result<void> launch(const std::filesystem::path& script, const std::vector<std::string>& arguments);

private:
    void readLoop();
    void takeLine(std::string_view line);

    std::string label_;
    int pid_ = -1;
    int input_ = -1;  // our end of the script's stdin (a socket, so a dead peer gives EPIPE)
    int output_ = -1;
    int errors_ = -1;
    std::thread reader_;
    std::uint64_t sequence_ = 0;

    // mutex_ guards everything below; it is never held while reading or writing the pipes.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> answers_;
    struct Event {
        Json value;
        bool taken = false;
    };
    std::vector<Event> events_;
    std::string stderr_;
    bool ended_ = false;
};

// A script of tests/support: $variable when set, else the source tree's copy of name.
std::filesystem::path supportScript(const char* variable, std::string_view name);

}  // namespace velkin::testsupport
