// DNS look-ups on c-ares, under a deadline and an interrupt like every other network wait:
// SRV records in the order RFC 2782 gives them, and host names to socket addresses.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/result.h"

namespace velkin {

struct SrvRecord {
    std::string target;
    uint16_t port = 0;
    uint16_t priority = 0;
    uint16_t weight = 0;
};

// Which servers to ask: empty for the system's (resolv.conf); otherwise "host:port" entries
// separated by commas, as tests use to point at their own server.
struct DnsConfig {
    std::string servers;
};

// The SRV records of _service._proto.name: by priority, and by weighted random choice within
// one priority. No records, or a single "." target ("no such service here"), give an empty list.
[[nodiscard]] Result<std::vector<SrvRecord>> lookupSrv(std::string_view service, std::string_view proto, std::string_view name,
                                         Deadline deadline, const Interrupt* interrupt, const DnsConfig& config = {});

// The addresses of a host name or address literal (the hosts file first, as the system does).
[[nodiscard]] Result<std::vector<SocketAddress>> resolveHost(std::string_view host, uint16_t port, Deadline deadline,
                                               const Interrupt* interrupt, const DnsConfig& config = {});

// RFC 2782 ordering of records as they came; `random` gives a number in [0, bound].
std::vector<SrvRecord> orderSrv(std::vector<SrvRecord> records, const std::function<uint32_t(uint32_t)>& random);

}  // namespace velkin
