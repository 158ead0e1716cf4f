// For tests of the guarded fetch and what builds on it: names resolved through a table, and a
// list of the stand-ins' addresses ("ip:port") that count as public, so a stand-in on
// 127.0.0.1 can play a public site. Built in code only, as the fetch's AddressPolicy demands.
#pragma once
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/remote_fetch.h"

namespace velkin::testing {

inline SocketAddress literal(const std::string& ip, uint16_t port) {
    SocketAddress out;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr), 1) << ip;
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
}

// Names resolve through a table; the addresses in `publicOnes` ("ip:port") count as public.
struct TestNetwork {
    std::map<std::string, std::vector<std::string>> names;  // name -> ips
    std::set<std::string> publicOnes;
    std::map<std::string, uint16_t> ports;  // name -> the port it is always reached on
    std::atomic<int> lookups{0};

    AddressPolicy policy() {
        return {
            [this](std::string_view host, uint16_t port, Deadline) -> Result<std::vector<SocketAddress>> {
                ++lookups;
                auto found = names.find(std::string(host));
                if (found == names.end()) return failf("lookup {}: no such host", host);
                std::vector<SocketAddress> out;
                auto fixed = ports.find(std::string(host));
                for (const auto& ip : found->second) out.push_back(literal(ip, fixed == ports.end() ? port : fixed->second));
                return out;
            },
            [this](const SocketAddress& a) { return publicOnes.contains(a.text()); },
        };
    }
};

}  // namespace velkin::testing
