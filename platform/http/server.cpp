// The only translation unit that sees Boost.Beast and Asio. Each connection is a coroutine on
// one lane's io_context, which reads the request's head and (unless its route reads it itself)
// its whole body; the handler then runs on the lane's thread between two turns (a long one
// hands the lane to another thread), or on the worker pool when it reads its body from the
// socket, and talks back to the lane for its answer. A streamed answer is one writer loop plus
// one pending read that notices the client leaving.
#include "platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "platform/http/exchange.h"
#include "platform/log.h"

namespace velkin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 64 << 10;     // bytes a read may take from the socket
constexpr std::size_t kDiscardLimit = 256 << 10;  // unread body we still read to keep the connection


// Go-style error texts: "address already in use", not "Address already in use".
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// Programs the engine starts (a browser, hooks, itself after an update) must not inherit its
// sockets: a browser holding the listener would keep the port bound after the engine is gone.
void closeOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Made once a second per thread.
std::string httpDate() {
    thread_local std::time_t madeFor = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != madeFor) {
        text = detail::formatHttpDate(now);
        madeFor = now;
    }
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string endpointText(const tcp::endpoint& endpoint) {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// ---- worker pool

// Runs handlers off the I/O threads. Grows a thread whenever a job finds every thread busy,
// up to a cap, so handlers that block for seconds never queue behind each other. A job goes to
// the worker that went idle last, so under a steady load the same few workers take every job
// and the others find none for `idleTime` and end, down to a few kept for the next request:
// a burst does not leave hundreds of threads behind, with or without load after it.
class WorkerPool {
public:
    // Whether a job may make a thread beyond the cap, ahead of the jobs waiting: a lane's loop
    // must run whatever else waits.
    enum class Room { capped, always };

    WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTime)
        : max_(std::max<std::size_t>(maxThreads, 1)), idleTime_(idleTime) {}
    ~WorkerPool() { stop(); }

    void submit(std::move_only_function<void()> job, Room room = Room::capped) {
        std::list<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (room == Room::always)
                jobs_.push_front(std::move(job));
            else
                jobs_.push_back(std::move(job));
            if (!idle_.empty()) {
                // Notified under the lock: the worker's wait lives on its own stack.
                Idle* worker = idle_.back();
                idle_.pop_back();
                worker->woken = true;
                worker->wake.notify_one();
            } else if (threads_.size() < max_ || room == Room::always) {
                try {
                    // The thread finds its own entry only under the lock, once it is assigned.
                    auto self = threads_.emplace(threads_.end());
                    try {
                        *self = std::thread([this, self] { loop(self); });
                    } catch (...) {
                        threads_.erase(self);
                        throw;
                    }
                } catch (const std::system_error&) {
                    // out of threads: the job waits for a busy one
                }
            }
            ended.swap(ended_);
        }
        for (auto& thread : ended) thread.join();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && threads_.empty() && ended_.empty()) return;
            stopping_ = true;
            for (Idle* worker : idle_) worker->wake.notify_one();
        }
        std::list<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
            threads.splice(threads.end(), ended_);
        }
        for (auto& thread : threads) thread.join();
        jobs_.clear();
    }

private:
    static constexpr std::size_t kept = 4;  // threads that stay however long they idle

    // A worker waiting for a job, on its own condition so that it can be woken alone.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };

    void loop(std::list<std::thread>::iterator self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            if (stopping_) return;
            Idle me;
            idle_.push_back(&me);
            bool woken = me.wake.wait_for(lock, idleTime_, [&] { return me.woken || stopping_; });
            if (!me.woken) std::erase(idle_, &me);
            if (woken) continue;
            // stop() joins every thread itself once it has begun.
            if (stopping_ || threads_.size() <= kept) continue;
            // A thread cannot join itself: the next submit or stop() does.
            ended_.splice(ended_.end(), threads_, self);
            return;
        }
    }

    const std::size_t max_;
    const std::chrono::milliseconds idleTime_;
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> ended_;  // threads that left after idling, to be joined
    std::vector<Idle*> idle_;       // the idle workers, the one that went idle last at the back
    bool stopping_ = false;
};

class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    virtual void notifyStop() = 0;
    // Ends the connection if it is still waiting for a request head.
    virtual void shed() = 0;
    // Ends the connection's stream, if it still carries one.
    virtual void shedStream() = 0;

    // Since when the connection waits for a request head (steady clock ticks); 0 while busy.
    std::int64_t idleSince() const { return idleSince_.load(); }
    // Since when the connection carries a stream (steady clock ticks); 0 when it carries none.
    std::int64_t streamSince() const { return streamSince_.load(); }

protected:
    std::atomic<std::int64_t> idleSince_{0};
    std::atomic<std::int64_t> streamSince_{0};
};

// ---- lanes

std::int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class LaneWatch;

// One io_context and the loop that runs it: connections are dealt out to lanes at accept and
// stay there. The loop turns the context one handler at a time and runs, between two turns,
// the jobs the lane's connections left for it (their handlers), outside every Asio frame. So
// a job that runs long, or is about to block, can hand the lane to another thread (`moveOn`)
// and finish where it is while the new thread serves the lane's other connections: exactly
// one thread runs a lane's loop at any time, and no request crosses threads when its handler
// is short.
class Lane {
public:
    Lane() : context_(1) {}

    asio::io_context& context() { return context_; }

    // Set before the lane first runs: the watch told of every job, and how the lane goes on on
    // another thread when a job hands it on.
    void setup(LaneWatch& watch, std::function<void(Lane&)> carryOn) {
        watch_ = &watch;
        carryOn_ = std::move(carryOn);
    }

    // On the lane's thread: runs `job` after the current turn of the context.
    void runAfterTurn(std::move_only_function<void()> job) { queued_.push_back(std::move(job)); }

    // Runs the lane until its context stops, or until a job of this thread hands it on.
    void run();

    // Since when (steady clock ticks) the lane's thread runs a job; 0 or less when it runs none.
    std::int64_t jobSince() const { return jobSince_.load(); }

    // Any thread: hands the lane to another thread if the job that began at `since` still runs
    // on it. Whether it did.
    bool moveOn(std::int64_t since) {
        if (since <= 0 || !jobSince_.compare_exchange_strong(since, kMovedOn)) return false;
        carryOn_(*this);
        return true;
    }

    // On a thread running a lane's job that is about to wait for the I/O side: the lane goes on
    // on another thread first.
    static void beforeBlocking();
    // Whether this thread runs a lane's job and still carries that lane.
    static bool carriesItsLane();

private:
    static constexpr std::int64_t kMovedOn = -1;

    asio::io_context context_;
    std::vector<std::move_only_function<void()>> queued_;
    std::atomic<std::int64_t> jobSince_{0};
    std::int64_t lastSince_ = 0;  // each job's start is later than the one before, to tell them apart
    LaneWatch* watch_ = nullptr;
    std::function<void(Lane&)> carryOn_;
};

// The lane whose job this thread runs, and since when.
thread_local Lane* runningLane = nullptr;
thread_local std::int64_t runningSince = 0;

void Lane::beforeBlocking() {
    if (Lane* lane = std::exchange(runningLane, nullptr)) lane->moveOn(runningSince);
}

bool Lane::carriesItsLane() { return runningLane != nullptr && runningLane->jobSince_.load() == runningSince; }

// The exchange whose handler runs on this thread between two turns of its lane.
thread_local const void* handlerBetweenTurns = nullptr;

// Watches the lanes while they run jobs: a lane whose job has run longer than the limit moves
// on to another thread, so a handler that takes long stalls its lane's other connections for
// about the limit at most. Ticks at half the limit while jobs run and sleeps once a second has
// passed without one; the first job after that wakes it.
class LaneWatch {
public:
    explicit LaneWatch(std::chrono::milliseconds limit)
        : limit_(std::max<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1))) {}
    ~LaneWatch() { stop(); }

    void start(std::vector<Lane*> lanes) {
        lanes_ = std::move(lanes);
        thread_ = std::thread([this] { loop(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // On a lane's thread, once the job's start is stored.
    void jobStarted() {
        if (!asleep_.load()) return;
        std::lock_guard lock(mutex_);
        asleep_ = false;
        changed_.notify_one();
    }

private:
    void loop() {
        const auto tick = std::max<std::chrono::milliseconds>(limit_ / 2, std::chrono::milliseconds(1));
        const long ticksBeforeSleep = std::max<long>(1, std::chrono::milliseconds(1000) / tick);
        long quietTicks = 0;
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (asleep_) {
                changed_.wait(lock, [&] { return stopping_ || !asleep_; });
                quietTicks = 0;
                continue;
            }
            changed_.wait_for(lock, tick, [&] { return stopping_; });
            if (stopping_) break;
            lock.unlock();
            bool busy = check();
            lock.lock();
            if (busy) {
                quietTicks = 0;
            } else if (++quietTicks >= ticksBeforeSleep) {
                asleep_ = true;
                // A job that began before the flag was set, not seeing it, is seen here.
                lock.unlock();
                busy = check();
                lock.lock();
                if (busy) asleep_ = false;
                quietTicks = 0;
            }
        }
    }

    // Moves on the lanes whose jobs run too long; whether any lane runs a job.
    bool check() {
        const std::int64_t now = steadyTicks();
        const std::int64_t limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_).count();
        bool busy = false;
        for (Lane* lane : lanes_) {
            std::int64_t since = lane->jobSince();
            if (since <= 0) continue;
            busy = true;
            if (now - since >= limit) lane->moveOn(since);
        }
        return busy;
    }

    const std::chrono::milliseconds limit_;
    std::vector<Lane*> lanes_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> asleep_{false};
    bool stopping_ = false;
};

void Lane::run() {
    for (;;) {
        try {
            context_.run_one();
        } catch (const std::exception& e) {
            // A fault inside one connection must not take the listener down.
            logLine(fmt::format("http: I/O thread: {}", e.what()));
        }
        if (context_.stopped()) return;
        while (!queued_.empty()) {
            auto jobs = std::move(queued_);
            queued_.clear();
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                const std::int64_t since = std::max(steadyTicks(), lastSince_ + 1);
                lastSince_ = since;
                jobSince_.store(since);
                if (watch_) watch_->jobStarted();
                runningLane = this;
                runningSince = since;
                jobs[i]();
                runningLane = nullptr;
                std::int64_t expected = since;
                if (!jobSince_.compare_exchange_strong(expected, 0)) {
                    // Another thread runs the lane now: what this turn left goes to it.
                    for (std::size_t j = i + 1; j < jobs.size(); ++j)
                        asio::post(context_, [this, job = std::move(jobs[j])]() mutable { runAfterTurn(std::move(job)); });
                    return;
                }
            }
        }
    }
}

}  // namespace

// ---- server state

namespace detail {
struct ServerCore {
    explicit ServerCore(HttpServerOptions opts) : options(std::move(opts)), streamBound(boundOfStreams(options)) {
        for (unsigned i = 0; i < std::max(1u, options.ioThreads); ++i) lanes.push_back(std::make_unique<Lane>());
    }

    static std::size_t boundOfStreams(const HttpServerOptions& options) {
        if (options.maxStreams > 0) return options.maxStreams;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16'384;
        return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 4);
    }

    // A place for one more open stream, given back when the stream ends or goes; none when
    // the bound is reached. Kept apart from the server so a stream may outlive it.
    std::shared_ptr<void> takeStreamPlace() {
        std::size_t now = openStreams->load();
        do {
            if (now >= streamBound) return nullptr;
        } while (!openStreams->compare_exchange_weak(now, now + 1));
        return std::shared_ptr<void>(openStreams.get(), [count = openStreams](void*) { count->fetch_sub(1); });
    }
    ~ServerCore();

    HttpServerOptions options;
    const std::size_t streamBound;
    std::shared_ptr<std::atomic<std::size_t>> openStreams = std::make_shared<std::atomic<std::size_t>>(0);
    std::optional<asio::ssl::context> tlsContext;
    // One lane per I/O thread, each run by that thread alone: connections are dealt out at
    // accept and never share a scheduler lock. The first also carries the acceptor.
    std::vector<std::unique_ptr<Lane>> lanes;
    std::size_t nextLane = 0;
    asio::io_context& acceptContext() { return lanes.front()->context(); }
    std::optional<tcp::acceptor> acceptor;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::endpoint bound;
    HttpHandler handler;
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<LaneWatch> watch;
    std::vector<std::thread> ioThreads;
    // Set once the I/O threads are joined: worker threads waiting on the I/O side give up.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionBase>> connections;
    std::uint64_t nextId = 0;
    std::size_t liveConnections = 0;
    bool started = false;
    bool stopCalled = false;
    bool finished = false;

    // Bodies that handlers read from the socket themselves, and the connections waiting for a
    // place to start one (woken all at once when a place frees; each tries again, and the one
    // that has waited longest takes it, whichever thread wakes first).
    std::size_t streamedBodies = 0;
    std::vector<std::function<void()>> streamedWaiters;
    std::deque<std::uint64_t> streamedQueue;  // the waiting connections' ids, in arrival order

    // Holds one place for a streamed body while it lives.
    class StreamedPlace {
    public:
        explicit StreamedPlace(ServerCore& server) : server_(server) {}
        ~StreamedPlace() {
            std::vector<std::function<void()>> waiters;
            {
                std::lock_guard lock(server_.mutex);
                --server_.streamedBodies;
                waiters.swap(server_.streamedWaiters);
            }
            for (auto& wake : waiters) wake();
        }
        StreamedPlace(const StreamedPlace&) = delete;
        StreamedPlace& operator=(const StreamedPlace&) = delete;

    private:
        ServerCore& server_;
    };
    // A place for connection `id`, or none when all are taken or others wait ahead of it; then
    // `wake` runs (on the freeing thread, outside the lock) once one frees.
    std::shared_ptr<StreamedPlace> takeStreamedPlace(std::uint64_t id, std::function<void()> wake) {
        std::vector<std::function<void()>> next;
        std::shared_ptr<StreamedPlace> place;
        {
            std::lock_guard lock(mutex);
            const std::size_t places = std::max(1u, options.maxStreamedBodies);
            bool ahead = !streamedQueue.empty() && streamedQueue.front() != id;
            if (ahead || streamedBodies >= places) {
                if (std::ranges::find(streamedQueue, id) == streamedQueue.end()) streamedQueue.push_back(id);
                streamedWaiters.push_back(std::move(wake));
                return nullptr;
            }
            if (!streamedQueue.empty()) streamedQueue.pop_front();
            ++streamedBodies;
            place = std::make_shared<StreamedPlace>(*this);
            // The next in line may have tried before this one and wait for a place still free.
            if (!streamedQueue.empty() && streamedBodies < places) next.swap(streamedWaiters);
        }
        for (auto& later : next) later();
        return place;
    }
    // Connection `id` waits no more (the server stops): the next in line may take a place.
    void leaveStreamedQueue(std::uint64_t id) {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mutex);
            auto at = std::ranges::find(streamedQueue, id);
            if (at == streamedQueue.end()) return;
            streamedQueue.erase(at);
            waiters.swap(streamedWaiters);
        }
        for (auto& wake : waiters) wake();
    }

    // Whether an over-long header field may be logged now: once a minute at most, so a
    // client repeating it cannot fill the log.
    std::atomic<std::int64_t> lastFieldLog{std::numeric_limits<std::int64_t>::min()};
    bool fieldLogDue() {
        std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        std::int64_t last = lastFieldLog.load();
        if (last != std::numeric_limits<std::int64_t>::min() && now - last < 60) return false;
        return lastFieldLog.compare_exchange_strong(last, now);
    }

    // Out of descriptors: ends the eighth of the idle connections that have waited longest
    // (at least one), so accepting can go on; when none is idle, the eighth of the streams
    // open longest, which their clients open again once there is room. What was ended.
    struct Shed {
        std::size_t idle = 0;
        std::size_t streams = 0;
    };
    Shed shedIdle() {
        std::vector<std::pair<std::int64_t, std::shared_ptr<ConnectionBase>>> idle;
        std::vector<std::pair<std::int64_t, std::shared_ptr<ConnectionBase>>> streaming;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, weak] : connections) {
                auto connection = weak.lock();
                if (!connection) continue;
                if (connection->idleSince() != 0)
                    idle.emplace_back(connection->idleSince(), std::move(connection));
                else if (connection->streamSince() != 0)
                    streaming.emplace_back(connection->streamSince(), std::move(connection));
            }
        }
        auto oldestEighth = [](auto& list) {
            std::size_t count = std::max<std::size_t>(1, list.size() / 8);
            std::ranges::nth_element(list, list.begin() + static_cast<std::ptrdiff_t>(count - 1), {},
                                     &std::decay_t<decltype(list)>::value_type::first);
            return count;
        };
        if (!idle.empty()) {
            std::size_t count = oldestEighth(idle);
            for (std::size_t i = 0; i < count; ++i) idle[i].second->shed();
            return {.idle = count, .streams = 0};
        }
        if (streaming.empty()) return {};
        std::size_t count = oldestEighth(streaming);
        for (std::size_t i = 0; i < count; ++i) streaming[i].second->shedStream();
        return {.idle = 0, .streams = count};
    }

    void addConnection(std::uint64_t id, std::weak_ptr<ConnectionBase> connection) {
        std::lock_guard lock(mutex);
        connections.emplace(id, std::move(connection));
    }

    // Counts a connection for as long as it lives, so stop() can wait for the last one.
    class Ticket {
    public:
        explicit Ticket(ServerCore& server) : server_(server) {
            std::lock_guard lock(server_.mutex);
            ++server_.liveConnections;
            id_ = server_.nextId++;
        }
        ~Ticket() {
            std::lock_guard lock(server_.mutex);
            server_.connections.erase(id_);
            --server_.liveConnections;
            server_.changed.notify_all();
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        std::uint64_t id() const { return id_; }

    private:
        ServerCore& server_;
        std::uint64_t id_ = 0;
    };
    void stop();
};
}  // namespace detail

namespace {

auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The longest header name or value taken: Beast keeps a field's sizes in 16 bits and throws
// out of the parser for anything longer, which would end the connection without an answer.
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// Beast's request parser, refusing an over-long field as a header over its limit (431).
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
public:
    bool fieldTooLarge() const { return fieldTooLarge_; }

private:
    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       error_code& ec) override {
        if (nameText.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes) {
            fieldTooLarge_ = true;
            ec = bhttp::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }

    bool fieldTooLarge_ = false;
};

// The methods HTTP defines, spelt as it does; anything else is no method of this server.
bool knownMethod(std::string_view method) {
    static constexpr std::string_view methods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "OPTIONS", "CONNECT", "TRACE", "PATCH"};
    return std::ranges::find(methods, method) != std::end(methods);
}

template <class Stream>
constexpr bool isTlsStream = !std::is_same_v<Stream, beast::tcp_stream>;

// The parser's word that the bytes are no HTTP, rather than that they stopped coming.
bool malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_buffer;
}

std::string bodyErrorText(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
        return "unexpected EOF";
    return lowerFirst(ec.message());
}

template <class Stream>
class Connection;

// One request in flight: what the worker running its handler shares with the I/O thread.
template <class Stream>
class Exchange final : public detail::RequestLink, public std::enable_shared_from_this<Exchange<Stream>> {
public:
    explicit Exchange(std::shared_ptr<Connection<Stream>> connection) : connection_(std::move(connection)) {}

    Result<std::size_t> readBody(std::span<char> out) override;

    std::shared_ptr<detail::StreamCore> openStream(std::size_t capacity) override {
        auto place = connection_->server().takeStreamPlace();
        if (!place) return nullptr;
        auto core = std::make_shared<detail::StreamCore>(capacity, connection_->stoppedFlag());
        core->holdPlace(std::move(place));
        std::weak_ptr<Connection<Stream>> weakConnection = connection_;
        core->setWake([weakConnection] {
            if (auto connection = weakConnection.lock()) connection->wakeSoon();
        });
        std::weak_ptr<Exchange> weakSelf = this->shared_from_this();
        core->setBeginHandler([weakSelf](HttpResponse head) {
            if (auto self = weakSelf.lock()) self->handOver(std::move(head));
        });
        std::lock_guard lock(mutex_);
        stream_ = core;
        return core;
    }

    void closeAfterReply() override { closeAfter_ = true; }

    // The socket is left alone (no read): only the kernel's word that the peer has shut its
    // side, or that the connection failed. The descriptor stays the connection's until the
    // handler has answered, so it can't have been reused meanwhile.
    bool clientGone() override {
        pollfd p{connection_->descriptor(), POLLRDHUP, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
        return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    // The handler's answer, or a stream's head; only the first counts.
    void handOver(HttpResponse head) {
        detail::applyResponseHeaders(responseHeaders, head);
        {
            std::lock_guard lock(mutex_);
            if (head_) return;
            head_ = std::move(head);
        }
        // The handler's own answer, between two turns of the lane it still carries: the
        // connection looks for it on the next turn.
        if (handlerBetweenTurns == this && Lane::carriesItsLane()) return;
        connection_->wakeSoon();
    }

    // I/O side.
    std::optional<HttpResponse> takeHead() {
        std::lock_guard lock(mutex_);
        if (!head_ || headTaken_) return std::nullopt;
        headTaken_ = true;
        return std::move(head_);
    }
    std::shared_ptr<detail::StreamCore> stream() {
        std::lock_guard lock(mutex_);
        return stream_;
    }
    bool closeAfter() const { return closeAfter_; }
    void markAnswerStarted() { answerStarted_ = true; }

    // I/O side, before the request goes to a worker: the body read whole, or cut at its limit.
    void setBufferedBody(std::string body, bool tooLarge) {
        buffered_ = true;
        body_ = std::move(body);
        bodyTooLarge_ = tooLarge;
    }
    bool bodyTooLarge() const { return bodyTooLarge_; }

private:
    const std::shared_ptr<Connection<Stream>> connection_;
    std::mutex mutex_;
    std::optional<HttpResponse> head_;
    bool headTaken_ = false;
    std::shared_ptr<detail::StreamCore> stream_;
    std::atomic<bool> closeAfter_{false};
    std::atomic<bool> answerStarted_{false};
    // Set before the request is handed to a worker, then read only by that worker.
    bool buffered_ = false;
    std::string body_;
    std::size_t bodyOffset_ = 0;
    bool bodyTooLarge_ = false;
    friend class Connection<Stream>;
};

template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(detail::ServerCore& server, Lane& lane, tcp::socket socket)
        : server_(server),
          lane_(lane),
          ticket_(server),
          remote_(endpointText(socket.remote_endpoint(ignored_))),
          descriptor_(socket.native_handle()),
          stream_(makeStream(server, std::move(socket))),
          wake_(stream_.get_executor()) {
        // Beast sizes each read by the buffer's free room, which stays at its first 512 bytes when
        // the parser hands every body byte on at once: a large body would come 512 bytes a read.
        buffer_.reserve(kReadChunk);
    }

    ~Connection() override {
        // Torn down with its io_context after the stop grace: the stream's owner still hears
        // that it is over.
        if (activeStream_) activeStream_->end();
    }

    void start() {
        server_.addConnection(ticket_.id(), this->weak_from_this());
        asio::co_spawn(stream_.get_executor(), run(this->shared_from_this()), asio::detached);
    }

    void notifyStop() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->stopRequested_ = true;
            if (self->state_ == State::waiting || self->state_ == State::readingBody) self->lowest().cancel();
            self->wake_.cancel();
        });
    }

    void shed() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->state_ == State::waiting) self->lowest().cancel();
        });
    }

    void shedStream() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->activeStream_) self->activeStream_->close();
        });
    }

    detail::ServerCore& server() { return server_; }

    // Any thread: wake the coroutine waiting for the handler or for stream bytes.
    void wakeSoon() {
        if (wakePending_.exchange(true)) return;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->wakePending_ = false;
            self->wake_.cancel();
        });
    }

    std::shared_ptr<const std::atomic<bool>> stoppedFlag() const { return server_.stopped; }
    auto executor() { return stream_.get_executor(); }
    int descriptor() const { return descriptor_; }

    // Runs on the connection's I/O thread, for a worker blocked in readBody.
    asio::awaitable<Result<std::size_t>> readBodyChunk(std::shared_ptr<Connection> self, std::span<char> out) {
        (void)self;
        if (answering_) co_return fail("http: body read after the answer began");
        if (!parser_ || parser_->is_done()) co_return std::size_t{0};
        error_code ec;
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream_, asio::buffer(line.data(), line.size()), token(ec));
            if (ec) co_return fail(bodyErrorText(ec));
        }
        auto& body = parser_->get().body();
        body.data = out.data();
        body.size = out.size();
        body.more = true;
        while (!parser_->is_done()) {
            lowest().expires_after(server_.options.bodyIdleTimeout);
            co_await bhttp::async_read_some(stream_, buffer_, *parser_, token(ec));
            lowest().expires_never();
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                body.data = nullptr;
                co_return fail(bodyErrorText(ec));
            }
            if (body.size < out.size()) break;
        }
        std::size_t got = out.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        co_return got;
    }

private:
    enum class State { waiting, readingBody, handling, streaming, closing };
    enum class Next { keepAlive, close };

    static Stream makeStream(detail::ServerCore& server, tcp::socket socket) {
        if constexpr (isTlsStream<Stream>)
            return Stream(beast::tcp_stream(std::move(socket)), *server.tlsContext);
        else
            return Stream(std::move(socket));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    asio::awaitable<void> run(std::shared_ptr<Connection> self) {
        (void)self;
        bool ok = true;
        if constexpr (isTlsStream<Stream>) ok = co_await handshake();
        while (ok && !stopRequested_ && !server_.stopping) {
            Next next = co_await serveOne();
            if (next == Next::close) break;
        }
        state_ = State::closing;
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

    asio::awaitable<bool> handshake() {
        error_code ec;
        state_ = State::waiting;
        lowest().expires_after(server_.options.headerTimeout);
        bool looksTls = co_await beast::async_detect_ssl(lowest(), buffer_, token(ec));
        if (ec) co_return false;
        if (!looksTls) {
            static constexpr std::string_view reply =
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            co_await asio::async_write(lowest(), asio::buffer(reply.data(), reply.size()), token(ec));
            co_return false;
        }
        if constexpr (isTlsStream<Stream>) {
            std::size_t used =
                co_await stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(), token(ec));
            if (ec) {
                if (ec != asio::error::operation_aborted && ec != beast::error::timeout)
                    logLine(fmt::format("http: TLS handshake error from {}: {}", remote_, lowerFirst(ec.message())));
                co_return false;
            }
            buffer_.consume(used);
        }
        lowest().expires_never();
        co_return true;
    }

    asio::awaitable<Next> serveOne() {
        error_code ec;
        state_ = State::waiting;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(server_.options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        // Our routes enforce their own limits while the handler reads.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest().expires_after(server_.options.headerTimeout);
        idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
        co_await bhttp::async_read_header(stream_, buffer_, *parser_, token(ec));
        idleSince_ = 0;
        lowest().expires_never();
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                if (parser_->fieldTooLarge() && server_.fieldLogDue())
                    logLine(fmt::format("http: a request header field of 64 KiB or more from {}; answered 431 "
                                        "(such requests are logged at most once a minute)",
                                        remote_));
                co_await writePlain(431, "431 Request Header Fields Too Large");
                co_await drainInput();
            } else if (malformed(ec)) {
                co_await writePlain(400, "400 Bad Request");
                co_await drainInput();
            }
            co_return Next::close;
        }
        state_ = State::handling;
        answering_ = false;

        auto& header = parser_->get();
        version_ = header.version();
        keepAlive_ = header.keep_alive();
        expectContinue_ = version_ >= 11 && iequals(header[bhttp::field::expect], "100-continue");
        continueSent_ = false;
        method_ = std::string(header.method_string());
        if (header.count(bhttp::field::host) > 1) {
            co_await writePlain(400, "400 Bad Request: too many Host headers");
            co_await drainInput();
            co_return Next::close;
        }
        if (!knownMethod(method_)) {
            HttpResponse refusal = HttpResponse::error(405, "Method Not Allowed");
            refusal.headers.set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
            co_await writeResponse(refusal, true, ec);
            co_await drainInput();
            co_return Next::close;
        }
        Headers headers;
        for (const auto& field : header) headers.add(field.name_string(), field.value());

        auto exchange = std::make_shared<Exchange<Stream>>(this->shared_from_this());
        auto request = detail::RequestAccess::make(method_, std::string(header.target()), std::move(headers),
                                                   remote_, isTlsStream<Stream>, exchange);
        if (!request) {
            co_await writePlain(400, "400 Bad Request");
            co_await drainInput();
            co_return Next::close;
        }

        BodyIntake intake = server_.options.bodyIntake ? server_.options.bodyIntake(*request) : BodyIntake{};
        std::shared_ptr<detail::ServerCore::StreamedPlace> place;
        if (intake.mode == BodyIntake::Mode::buffered) {
            // The handler gets the whole body or none: a client that stalls holds no thread.
            if (!co_await takeBody(intake.limit, *exchange)) co_return Next::close;
        } else if (!parser_->is_done()) {
            place = co_await waitForStreamedPlace();
            if (!place) co_return Next::close;
        } else {
            // No body to read: nothing for the handler to wait for.
            exchange->setBufferedBody({}, false);
        }
        state_ = State::handling;

        // A handler that reads its body from the socket waits for this thread: it runs on a
        // worker. Any other runs on this thread right after this turn, and hands the lane on if
        // it takes long.
        const bool readsSocket = place != nullptr;
        auto job = [this, exchange, place = std::move(place), request = std::move(*request)]() mutable {
            answer(*exchange, std::move(place), std::move(request));
        };
        if (readsSocket) {
            server_.pool->submit(std::move(job));
        } else {
            lane_.runAfterTurn([exchange, job = std::move(job)]() mutable {
                handlerBetweenTurns = exchange.get();
                job();
                handlerBetweenTurns = nullptr;
            });
            // Resumed on the next turn, after the job: a short handler has answered by then.
            co_await asio::post(stream_.get_executor(), token(ec));
        }

        std::optional<HttpResponse> head;
        while (!(head = exchange->takeHead())) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(token(ec));
        }
        exchange->markAnswerStarted();
        answering_ = true;

        if (auto stream = exchange->stream()) {
            co_await runStream(std::move(*head), std::move(stream));
            co_return Next::close;
        }

        bool close = !keepAlive_ || stopRequested_ || server_.stopping || exchange->closeAfter() ||
                     exchange->bodyTooLarge();
        bool drain = exchange->closeAfter() || exchange->bodyTooLarge();
        if (!close && !parser_->is_done()) {
            // The handler left body bytes unread: read a little to keep the connection, but a
            // client still waiting for "100 Continue" or sending much more is cut off.
            auto remaining = parser_->content_length_remaining();
            bool keep = !(expectContinue_ && !continueSent_) && !(remaining && *remaining > kDiscardLimit);
            if (keep) keep = co_await discardBody();
            if (!keep) {
                close = true;
                drain = true;
            }
        }
        if (!parser_->is_done()) drain = true;
        co_await writeResponse(*head, close, ec);
        if (ec) co_return Next::close;
        if (close) {
            if (drain) co_await drainInput();
            co_return Next::close;
        }
        co_return Next::keepAlive;
    }

    // Runs the handler and hands its answer to the connection; on a worker or between two turns
    // of the lane.
    void answer(Exchange<Stream>& exchange, std::shared_ptr<detail::ServerCore::StreamedPlace> place,
                HttpRequest request) {
        HttpResponse response;
        try {
            response = server_.handler(request);
        } catch (const std::exception& e) {
            logLine(fmt::format("http: panic serving {}: {}", remote_, e.what()));
            response = HttpResponse::error(500, "Internal Server Error");
            exchange.closeAfterReply();
        } catch (...) {
            logLine(fmt::format("http: panic serving {}", remote_));
            response = HttpResponse::error(500, "Internal Server Error");
            exchange.closeAfterReply();
        }
        { HttpRequest done = std::move(request); }
        place.reset();
        exchange.handOver(std::move(response));
    }

    // Reads the body into the exchange on this thread, each read bounded by the idle deadline;
    // a chunked body is read up to one byte past the limit. A declared length over the limit
    // is refused without keeping a byte: at once when the client waits for "100 Continue"
    // (which it then never gets), else after the first `limit` bytes are read away, so that a
    // client which sends its whole body before it reads still gets the answer (the drain after
    // it takes the rest). False when the client stalled or left: the connection closes
    // unanswered; or when the body is malformed: it closes after a 400.
    asio::awaitable<bool> takeBody(std::uint64_t limit, Exchange<Stream>& exchange) {
        if (parser_->is_done()) co_return true;
        auto declared = parser_->content_length();
        state_ = State::readingBody;
        error_code ec;
        if (declared && *declared > limit) {
            if (!expectContinue_) {
                std::vector<char> scratch(kReadChunk);
                std::uint64_t dropped = 0;
                auto& body = parser_->get().body();
                while (!parser_->is_done() && dropped < limit && !stopRequested_) {
                    body.data = scratch.data();
                    body.size = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), limit - dropped));
                    std::size_t room = body.size;
                    body.more = true;
                    lowest().expires_after(server_.options.bodyIdleTimeout);
                    co_await bhttp::async_read_some(stream_, buffer_, *parser_, token(ec));
                    lowest().expires_never();
                    if (ec == bhttp::error::need_buffer) ec = {};
                    dropped += room - body.size;
                    if (ec) break;
                }
                body.data = nullptr;
                body.size = 0;
                if (ec || stopRequested_) co_return false;
            }
            exchange.setBufferedBody({}, true);
            co_return true;
        }
        if (expectContinue_ && !continueSent_) {
            continueSent_ = true;
            static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream_, asio::buffer(line.data(), line.size()), token(ec));
            if (ec) co_return false;
        }
        std::string bytes;
        if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
        std::uint64_t used = 0;
        auto& body = parser_->get().body();
        while (!parser_->is_done() && used <= limit) {
            std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit + 1 - used));
            bytes.resize(static_cast<std::size_t>(used) + room);
            body.data = bytes.data() + used;
            body.size = room;
            body.more = true;
            lowest().expires_after(server_.options.bodyIdleTimeout);
            co_await bhttp::async_read_some(stream_, buffer_, *parser_, token(ec));
            lowest().expires_never();
            if (ec == bhttp::error::need_buffer) ec = {};
            used += room - body.size;
            if (ec || stopRequested_) break;
        }
        body.data = nullptr;
        body.size = 0;
        if (ec && malformed(ec)) {
            // A chunk size that is no number, or chunks that are not what their sizes say.
            co_await writePlain(400, "400 Bad Request");
            co_await drainInput();
            co_return false;
        }
        if (ec || stopRequested_) co_return false;
        bool tooLarge = used > limit;
        bytes.resize(static_cast<std::size_t>(std::min(used, limit)));
        exchange.setBufferedBody(std::move(bytes), tooLarge);
        co_return true;
    }

    // A place for a body the handler reads itself; none when the server stops meanwhile.
    asio::awaitable<std::shared_ptr<detail::ServerCore::StreamedPlace>> waitForStreamedPlace() {
        std::weak_ptr<Connection> weakSelf = this->shared_from_this();
        for (;;) {
            if (stopRequested_ || server_.stopping) {
                server_.leaveStreamedQueue(ticket_.id());
                co_return nullptr;
            }
            auto place = server_.takeStreamedPlace(ticket_.id(), [weakSelf] {
                if (auto self = weakSelf.lock()) self->wakeSoon();
            });
            if (place) co_return place;
            error_code ec;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(token(ec));
        }
    }

    asio::awaitable<bool> discardBody() {
        error_code ec;
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        lowest().expires_after(server_.options.headerTimeout);
        auto& body = parser_->get().body();
        while (!parser_->is_done() && total <= kDiscardLimit) {
            body.data = scratch.data();
            body.size = scratch.size();
            body.more = true;
            co_await bhttp::async_read_some(stream_, buffer_, *parser_, token(ec));
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) break;
            total += scratch.size() - body.size;
        }
        body.data = nullptr;
        body.size = 0;
        lowest().expires_never();
        co_return !ec && parser_->is_done();
    }

    // Stops sending, then reads and drops what the client still sends for a short while, so
    // closing does not reset the connection under the answer the client has yet to read.
    asio::awaitable<void> drainInput() {
        state_ = State::closing;
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest().expires_after(server_.options.drainTime);
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        while (total < server_.options.drainBytes) {
            std::size_t got = co_await lowest().async_read_some(asio::buffer(scratch), token(ec));
            if (ec) break;
            total += got;
        }
        lowest().expires_never();
    }

    std::string serializeHead(HttpResponse& response, bool close, bool chunked, bool bodyAllowed,
                              std::optional<std::size_t> length) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, statusText(response.status));
        std::string_view handlerLength = response.headers.get("Content-Length");
        for (const auto& [name, value] : response.headers) {
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
                continue;
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        if (!response.headers.has("Date")) head += "Date: " + httpDate() + "\r\n";
        if (bodyAllowed) {
            if (chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else if (length) {
                // A HEAD handler may name the length of a body it did not make.
                if (method_ == "HEAD" && *length == 0 && !handlerLength.empty())
                    head += fmt::format("Content-Length: {}\r\n", handlerLength);
                else
                    head += fmt::format("Content-Length: {}\r\n", *length);
            }
        }
        if (close)
            head += "Connection: close\r\n";
        else if (version_ < 11)
            head += "Connection: keep-alive\r\n";
        head += "\r\n";
        return head;
    }

    static bool bodyAllowedFor(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

    asio::awaitable<void> writeResponse(HttpResponse& response, bool close, error_code& ec) {
        bool bodyAllowed = bodyAllowedFor(response.status);
        std::string_view bytes = bodyAllowed ? response.bytes() : std::string_view();
        std::string head = serializeHead(response, close, false, bodyAllowed, bytes.size());
        if (method_ == "HEAD") bytes = {};
        if constexpr (isTlsStream<Stream>) {
            // Through TLS the head and the body go as two writes: a gather write of both lost
            // every byte of a body past the first record (16 KiB) without reporting an error.
            co_await asio::async_write(stream_, asio::buffer(head), token(ec));
            if (!ec && !bytes.empty()) co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), token(ec));
        } else {
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(bytes.data(), bytes.size())};
            co_await asio::async_write(stream_, buffers, token(ec));
        }
    }

    asio::awaitable<void> writePlain(int status, std::string_view text) {
        HttpResponse response = HttpResponse::text(status, std::string(text));
        error_code ec;
        co_await writeResponse(response, true, ec);
    }

    asio::awaitable<void> runStream(HttpResponse head, std::shared_ptr<detail::StreamCore> core) {
        state_ = State::streaming;
        activeStream_ = core;
        streamSince_ = steadyTicks();
        error_code ec;
        bool chunked = version_ >= 11;
        bool bodyAllowed = bodyAllowedFor(head.status);
        std::string headBytes = serializeHead(head, true, chunked, bodyAllowed, std::nullopt);
        std::string first = method_ == "HEAD" || !bodyAllowed ? std::string() : frame(head.bytes(), chunked);
        if constexpr (isTlsStream<Stream>) {
            // Two writes through TLS, as in writeResponse: the first frame (a snapshot, say)
            // may be larger than one record.
            co_await asio::async_write(stream_, asio::buffer(headBytes), token(ec));
            if (!ec && !first.empty()) co_await asio::async_write(stream_, asio::buffer(first), token(ec));
        } else {
            std::array<asio::const_buffer, 2> buffers{asio::buffer(headBytes), asio::buffer(first)};
            co_await asio::async_write(stream_, buffers, token(ec));
        }

        if (!ec && method_ != "HEAD" && bodyAllowed) {
            if (parser_->is_done()) {
                watching_ = true;
                asio::co_spawn(stream_.get_executor(), watch(this->shared_from_this()), asio::detached);
            }
            for (;;) {
                auto batch = core->take();
                if (batch.aborted) {
                    // A reset, not a clean end: no last chunk, and no orderly close either.
                    lowest().socket().set_option(tcp::socket::linger(true, 0), ec);
                    clientGone_ = true;
                    break;
                }
                std::string out;
                for (const auto& item : batch.items) out += frame(item, chunked);
                if (!out.empty()) {
                    co_await asio::async_write(stream_, asio::buffer(out), token(ec));
                    if (ec) break;
                    continue;
                }
                if (batch.closed) {
                    if (chunked) {
                        static constexpr std::string_view last = "0\r\n\r\n";
                        co_await asio::async_write(stream_, asio::buffer(last.data(), last.size()), token(ec));
                    }
                    break;
                }
                if (clientGone_ || stopRequested_ || server_.stopping) break;
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(token(ec));
            }
        }
        core->end();
        activeStream_.reset();
        streamSince_ = 0;
        // The pending read refers to the stream, so it must be over before the connection is.
        if (watching_) {
            lowest().socket().cancel(ec);
            while (watching_) {
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(token(ec));
            }
        }
    }

    static std::string frame(std::string_view bytes, bool chunked) {
        if (bytes.empty()) return {};
        if (!chunked) return std::string(bytes);
        std::string out = fmt::format("{:x}\r\n", bytes.size());
        out += bytes;
        out += "\r\n";
        return out;
    }

    asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
        (void)self;
        std::array<char, 512> scratch;
        for (;;) {
            error_code ec;
            co_await stream_.async_read_some(asio::buffer(scratch), token(ec));
            if (ec) break;
        }
        clientGone_ = true;
        watching_ = false;
        wake_.cancel();
    }

    detail::ServerCore& server_;
    Lane& lane_;
    detail::ServerCore::Ticket ticket_;
    error_code ignored_;
    const std::string remote_;
    const int descriptor_;  // the socket's, for clientGone(); the stream owns it
    Stream stream_;
    asio::steady_timer wake_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<detail::StreamCore> activeStream_;
    std::atomic<bool> wakePending_{false};
    State state_ = State::waiting;
    bool stopRequested_ = false;
    bool keepAlive_ = true;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool clientGone_ = false;
    bool watching_ = false;
    bool answering_ = false;
    unsigned version_ = 11;
    std::string method_;
};

template <class Stream>
Result<std::size_t> Exchange<Stream>::readBody(std::span<char> out) {
    if (answerStarted_) return fail("http: body read after the answer began");
    if (buffered_) {
        std::size_t count = std::min(out.size(), body_.size() - bodyOffset_);
        if (count > 0) {
            std::memcpy(out.data(), body_.data() + bodyOffset_, count);
            bodyOffset_ += count;
            return count;
        }
        if (bodyTooLarge_) return fail("http: request body too large", ErrorCode::tooLarge);
        return std::size_t{0};
    }
    Lane::beforeBlocking();
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::size_t>> result;
    };
    auto wait = std::make_shared<Wait>();
    auto connection = connection_;
    asio::co_spawn(connection->executor(), connection->readBodyChunk(connection, out),
                   [wait](std::exception_ptr error, Result<std::size_t> result) {
                       std::lock_guard lock(wait->mutex);
                       wait->result = error ? Result<std::size_t>(fail("http: body read failed")) : std::move(result);
                       wait->done.notify_all();
                   });
    std::unique_lock lock(wait->mutex);
    while (!wait->result) {
        wait->done.wait_for(lock, 50ms);
        if (!wait->result && connection->stoppedFlag()->load()) return fail("http: Server closed");
    }
    return std::move(*wait->result);
}

asio::awaitable<void> acceptLoop(detail::ServerCore& server) {
    std::chrono::milliseconds backoff{0};
    for (;;) {
        error_code ec;
        Lane& lane = *server.lanes[server.nextLane++ % server.lanes.size()];
        tcp::socket socket = co_await server.acceptor->async_accept(lane.context(), token(ec));
        if (ec) {
            if (server.stopping || !server.acceptor->is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                // The connections that only wait make room for the one knocking; the others
                // are served on.
                if (auto shed = server.shedIdle(); shed.idle > 0 || shed.streams > 0) {
                    if (shed.idle > 0)
                        logLine(fmt::format("http: Accept error: {}; closed the {} longest idle connections",
                                            lowerFirst(ec.message()), shed.idle));
                    else
                        logLine(fmt::format("http: Accept error: {}; ended the {} longest open streams",
                                            lowerFirst(ec.message()), shed.streams));
                    asio::steady_timer timer(server.acceptContext(), 10ms);
                    co_await timer.async_wait(token(ec));
                    continue;
                }
            }
            // Out of descriptors or similar: wait a little as Go does, then accept again.
            backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
            logLine(fmt::format("http: Accept error: {}; retrying in {}ms", lowerFirst(ec.message()), backoff.count()));
            asio::steady_timer timer(server.acceptContext(), backoff);
            co_await timer.async_wait(token(ec));
            continue;
        }
        backoff = 0ms;
        if (server.stopping) continue;
        closeOnExec(socket.native_handle());
        socket.set_option(tcp::no_delay(true), ec);
        try {
            if (server.tlsContext)
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(server, lane, std::move(socket))->start();
            else
                std::make_shared<Connection<beast::tcp_stream>>(server, lane, std::move(socket))->start();
        } catch (const std::exception& e) {
            logLine(fmt::format("http: connection: {}", e.what()));
        }
    }
}

Result<tcp::endpoint> resolveListenAddress(std::string_view address, asio::io_context& ioc) {
    std::string_view host, port;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string_view::npos) return failf("listen tcp: address {}: missing ']' in address", address);
        host = address.substr(1, close - 1);
        if (close + 1 >= address.size() || address[close + 1] != ':')
            return failf("listen tcp: address {}: missing port in address", address);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return failf("listen tcp: address {}: missing port in address", address);
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return failf("listen tcp: address {}: too many colons in address", address);
    }
    unsigned number = 0;
    auto [end, errc] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || errc != std::errc() || end != port.data() + port.size() || number > 65535)
        return failf("listen tcp: address {}: invalid port", address);
    auto portNumber = static_cast<std::uint16_t>(number);

    if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), portNumber);
    error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) return tcp::endpoint(ip, portNumber);

    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(std::string(host), std::string(port), ec);
    if (ec || results.empty()) return failf("listen tcp: lookup {}: {}", host, ec ? lowerFirst(ec.message()) : "no such host");
    // Like Go, a name that has an IPv4 address listens there.
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    return results.begin()->endpoint();
}

}  // namespace

detail::ServerCore::~ServerCore() {
    stop();
    // Connections die with the handlers the io_context still holds; they use this object's
    // members, so the io_context goes first, and nothing bound to it may outlive it.
    acceptor.reset();
    work.clear();
    // The first lane's pending accept holds a socket of another lane: it goes first.
    for (auto& lane : lanes) lane.reset();
    lanes.clear();
}

void detail::ServerCore::stop() {
    {
        std::unique_lock lock(mutex);
        if (!started) return;
        if (stopCalled) {
            changed.wait(lock, [&] { return finished; });
            return;
        }
        stopCalled = true;
    }
    stopping = true;
    asio::post(acceptContext(), [this] {
        error_code ec;
        if (acceptor) acceptor->close(ec);
    });
    std::vector<std::shared_ptr<ConnectionBase>> live;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, weak] : connections)
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    for (auto& connection : live) connection->notifyStop();
    live.clear();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, options.stopGrace, [&] { return liveConnections == 0; });
    }
    work.clear();
    for (auto& lane : lanes) lane->context().stop();
    for (auto& thread : ioThreads) thread.join();
    ioThreads.clear();
    if (watch) watch->stop();
    stopped->store(true);
    if (pool) pool->stop();
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
}

void detail::beforeBlocking() { Lane::beforeBlocking(); }

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        logLine(fmt::format("http: raising the open file limit: {}", std::strerror(errno)));
}

HttpServer::HttpServer(std::unique_ptr<detail::ServerCore> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address, HttpServerOptions options) {
    auto impl = std::make_unique<detail::ServerCore>(std::move(options));
    VELKIN_TRY(endpoint, resolveListenAddress(address, impl->acceptContext()));

    auto open = [&](const tcp::endpoint& at) -> Result<void> {
        error_code ec;
        impl->acceptor.emplace(impl->acceptContext());
        impl->acceptor->open(at.protocol(), ec);
        if (ec) return failf("listen tcp {}: socket: {}", address, lowerFirst(ec.message()));
        closeOnExec(impl->acceptor->native_handle());
        impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (at.address().is_v6() && at.address().is_unspecified())
            impl->acceptor->set_option(asio::ip::v6_only(false), ec);
        impl->acceptor->bind(at, ec);
        if (ec) return failf("listen tcp {}: bind: {}", address, lowerFirst(ec.message()));
        impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return failf("listen tcp {}: listen: {}", address, lowerFirst(ec.message()));
        impl->bound = impl->acceptor->local_endpoint(ec);
        return {};
    };
    auto opened = open(endpoint);
    if (!opened && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        // No IPv6 on this machine: every IPv4 address then.
        opened = open(tcp::endpoint(asio::ip::address_v4::any(), endpoint.port()));
    }
    VELKIN_TRY_VOID(std::move(opened));
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const { return endpointText(impl_->bound); }
std::uint16_t HttpServer::port() const { return impl_->bound.port(); }
bool HttpServer::tls() const { return !impl_->options.tlsCertFile.empty() && !impl_->options.tlsKeyFile.empty(); }

Result<void> HttpServer::start(HttpHandler handler) {
    detail::ServerCore& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.started) return fail("http: server already started");
    }
    if (!handler) return fail("http: no handler");
    if (tls()) {
        error_code ec;
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                            ec);
        context.use_certificate_chain_file(impl.options.tlsCertFile, ec);
        if (ec) return failf("tls: certificate {}: {}", impl.options.tlsCertFile, lowerFirst(ec.message()));
        context.use_private_key_file(impl.options.tlsKeyFile, asio::ssl::context::pem, ec);
        if (ec) return failf("tls: private key {}: {}", impl.options.tlsKeyFile, lowerFirst(ec.message()));
        if (SSL_CTX_check_private_key(context.native_handle()) != 1)
            return fail("tls: private key does not match public key");
        impl.tlsContext.emplace(std::move(context));
    }
    impl.handler = std::move(handler);
    impl.pool = std::make_unique<WorkerPool>(impl.options.maxWorkers, impl.options.workerIdleTime);
    impl.watch = std::make_unique<LaneWatch>(impl.options.inlineHandlerTime);
    std::vector<Lane*> watched;
    for (auto& lane : impl.lanes) {
        lane->setup(*impl.watch, [&impl](Lane& moved) {
            impl.pool->submit([&moved] { moved.run(); }, WorkerPool::Room::always);
        });
        watched.push_back(lane.get());
    }
    impl.watch->start(std::move(watched));
    for (auto& lane : impl.lanes) impl.work.push_back(asio::make_work_guard(lane->context()));
    asio::co_spawn(impl.acceptContext(), acceptLoop(impl), asio::detached);
    for (auto& lane : impl.lanes) impl.ioThreads.emplace_back([&lane = *lane] { lane.run(); });
    std::lock_guard lock(impl.mutex);
    impl.started = true;
    return {};
}

Result<void> HttpServer::serve(HttpHandler handler) {
    if (auto started = start(std::move(handler)); !started) return started;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->finished; });
    return fail("http: Server closed");
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace velkin
