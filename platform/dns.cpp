/*
 * Looks up SRV records and host addresses through c-ares, blocking the caller until an answer, the
 * deadline or an interrupt. Each lookup opens its own Channel, starts one query and lets
 * Channel::run poll the sockets. The c-ares callbacks run inside these calls and fill a query
 * struct on the lookup's stack, setting done to end the loop. That struct must be declared before
 * the Channel, so that it still exists when the channel is destroyed.
 */
#include "platform/dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <ares.h>
#include <fmt/format.h>

#include "platform/id.h"

namespace velkin {

namespace {

// ares_library_init isn't thread-safe, so call_once guards it when lookups start on several
// threads at once.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Owns one ares_channel; copying is off because both copies would destroy it. open has to succeed
// before run is used.
class Channel {
public:
    Channel() = default;
    ~Channel() {
        if (channel_) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    Result<void> open(const DnsConfig& config) {
        initLibrary();
        ares_options options{};
        // In milliseconds, because the mask below holds ARES_OPT_TIMEOUTMS; c-ares reads just the
        // fields whose bits are set there.
        options.timeout = 2000;
        options.tries = 3;
        // The name is asked for as given, without the system's search domains added.
        options.flags = ARES_FLAG_NOSEARCH;
        const int rc = ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
        if (rc != ARES_SUCCESS) return failf("dns: {}", ares_strerror(rc));
        if (!config.servers.empty()) {
            const int s = ares_set_servers_ports_csv(channel_, config.servers.c_str());
            if (s != ARES_SUCCESS) return failf("dns: servers {}: {}", config.servers, ares_strerror(s));
        }
        return {};
    }

    ares_channel get() const { return channel_; }

    // Runs the channel until `done` or the deadline or interrupt ends the wait; pending
    // queries are then cancelled (their callbacks run with ARES_ECANCELLED).
    Result<void> run(const bool& done, Deadline deadline, const Interrupt* interrupt) {
        using namespace std::chrono;
        // done refers to the flag the callback sets, so it can change during ares_process_fd. A
        // query that ended at once skips the loop.
        while (!done) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            // Asked again each round, since c-ares may open and close sockets as it works. Slots
            // without a bit set hold no socket and are skipped.
            const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            std::vector<pollfd> fds;
            for (int k = 0; k < ARES_GETSOCK_MAXNUM; ++k) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, k)) events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, k)) events |= POLLOUT;
                if (events) fds.push_back({socks[k], events, 0});
            }
            if (interrupt) fds.push_back({interrupt->fd(), POLLIN, 0});
            // ares_timeout gives the shorter of this one second and the next query time-out, so
            // expired queries are noticed and retried.
            timeval maxWait{1, 0}, tv{};
            const timeval* next = ares_timeout(channel_, &maxWait, &tv);
            auto waitMs = static_cast<long long>(next->tv_sec) * 1000 + next->tv_usec / 1000;
            if (deadline.at != SteadyTime::max()) {
                const auto left = duration_cast<milliseconds>(deadline.at - steady_clock::now()).count();
                if (left <= 0) {
                    ares_cancel(channel_);
                    return std::unexpected(timeoutError());
                }
                // left is rounded down, so 4.7 ms gives 4; the extra millisecond lets poll wake
                // after the deadline instead of just before it.
                waitMs = std::min<long long>(waitMs, left + 1);
            }
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
            // EINTR counts as a wake-up with nothing ready; the next round works out a fresh wait.
            if (n < 0 && errno != EINTR) return failf("dns: poll: {}", std::strerror(errno));
            if (interrupt && interrupt->triggered()) {
                ares_cancel(channel_);
                return std::unexpected(canceledError());
            }
            bool any = false;
            for (const auto& p : fds) {
                if (interrupt && p.fd == interrupt->fd()) continue;
                if (p.revents == 0) continue;
                any = true;
                // Errors and hang-ups are passed on as readable, so that c-ares meets them when it
                // reads.
                const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
                const bool writable = p.revents & POLLOUT;
                ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
            }
            if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        }
        return {};
    }

private:
    ares_channel channel_ = nullptr;
};

// Filled by the callback and read by lookupSrv after run returns. done is set on failure too, or
// run would wait on for a query that has ended.
struct SrvQuery {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<SrvRecord> records;
};

struct AddrQuery {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<SocketAddress> addresses;
};

}  // namespace

// random(total) is expected to return a number from 0 to total, both included.
std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records, const std::function<uint32_t(uint32_t)>& random) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
    std::vector<SrvRecord> out;
    out.reserve(records.size());
    std::size_t begin = 0;
    while (begin < records.size()) {
        std::size_t end = begin;
        while (end < records.size() && records[end].priority == records[begin].priority) ++end;
        // Within one priority: zero weights first, then pick by running sums of the weights.
        std::vector<SrvRecord> group(records.begin() + static_cast<long>(begin), records.begin() + static_cast<long>(end));
        // In front, a zero weight wins only when pick is 0, so it is seldom taken while others
        // have weight.
        std::stable_partition(group.begin(), group.end(), [](const SrvRecord& r) { return r.weight == 0; });
        while (!group.empty()) {
            uint32_t total = 0;
            for (const auto& r : group) total += r.weight;
            const uint32_t pick = total == 0 ? 0 : random(total);
            uint32_t running = 0;
            std::size_t chosen = 0;
            for (std::size_t k = 0; k < group.size(); ++k) {
                running += group[k].weight;
                // With weights 0, 10 and 30 the running sums are 0, 10 and 40: pick 0 takes the
                // first record, 1 to 10 the second and 11 to 40 the third. The total is summed
                // anew after each removal.
                if (running >= pick) {
                    chosen = k;
                    break;
                }
            }
            out.push_back(group[chosen]);
            group.erase(group.begin() + static_cast<long>(chosen));
        }
        begin = end;
    }
    return out;
}

Result<std::vector<SrvRecord>> lookupSrv(std::string_view service, std::string_view proto, std::string_view name,
                                         Deadline deadline, const Interrupt* interrupt, const DnsConfig& config) {
    SrvQuery query;  // outlives the channel, whose destruction may still call back
    Channel channel;
    VELKIN_TRY_VOID(channel.open(config));
    const std::string qname = fmt::format("_{}._{}.{}", service, proto, name);
    ares_query(
        channel.get(), qname.c_str(), ns_c_in, ns_t_srv,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
            auto* q = static_cast<SrvQuery*>(arg);
            q->done = true;
            q->status = status;
            if (status != ARES_SUCCESS) return;
            ares_srv_reply* reply = nullptr;
            // A malformed answer replaces the success status, so it is reported as a failed
            // lookup.
            q->status = ares_parse_srv_reply(abuf, alen, &reply);
            for (ares_srv_reply* r = reply; r; r = r->next) {
                q->records.push_back({r->host, r->port, r->priority, r->weight});
            }
            if (reply) ares_free_data(reply);
        },
        &query);
    // Cancelling also sets query.status, but the error from run returns first, so the caller sees
    // the time-out or the interrupt.
    VELKIN_TRY_VOID_PREFIX(channel.run(query.done, deadline, interrupt), "lookup " + qname);
    if (query.status != ARES_SUCCESS) return failf("lookup {}: {}", qname, ares_strerror(query.status));
    // A lone record with the root as its target means the service isn't offered there, which gives
    // an empty list, not an error.
    if (query.records.size() == 1 && (query.records[0].target.empty() || query.records[0].target == "."))
        return std::vector<SrvRecord>{};
    return orderSrv(std::move(query.records), [](uint32_t bound) {
        uint32_t v = 0;
        randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
        // Scales 32 random bits to 0 to bound, both included. With bound 40, v = 2^31 gives 2^31 ×
        // 41 / 2^32 = 20 and the largest v gives 40. The product fits 64 bits even for the largest
        // bound.
        return static_cast<uint32_t>(static_cast<uint64_t>(v) * (static_cast<uint64_t>(bound) + 1) >> 32);
    });
}

Result<std::vector<SocketAddress>> resolveHost(std::string_view host, uint16_t port, Deadline deadline,
                                               const Interrupt* interrupt, const DnsConfig& config) {
    AddrQuery query;
    Channel channel;
    VELKIN_TRY_VOID(channel.open(config));
    const std::string name(host);
    const std::string service = std::to_string(port);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service string is a port number, so no service name is looked up; c-ares puts the port
    // into each address.
    hints.ai_flags = ARES_AI_NUMERICSERV;
    ares_getaddrinfo(
        channel.get(), name.c_str(), service.c_str(), &hints,
        [](void* arg, int status, int, ares_addrinfo* result) {
            auto* q = static_cast<AddrQuery*>(arg);
            q->done = true;
            q->status = status;
            if (status != ARES_SUCCESS || !result) return;
            for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
                SocketAddress a;
                // An address larger than the storage is skipped, so the memcpy can't run past it.
                if (n->ai_addrlen > sizeof a.storage) continue;
                std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
                a.length = n->ai_addrlen;
                q->addresses.push_back(a);
            }
            ares_freeaddrinfo(result);
        },
        &query);
    VELKIN_TRY_VOID_PREFIX(channel.run(query.done, deadline, interrupt), "lookup " + name);
    if (query.status != ARES_SUCCESS) return failf("lookup {}: {}", name, ares_strerror(query.status));
    // A success thus holds at least one address, whereas lookupSrv may return an empty list.
    if (query.addresses.empty()) return failf("lookup {}: no such host", name);
    return query.addresses;
}

}  // namespace velkin
