// The engine's plain HTTP client for services the user or the operator configured (a link
// preview service, summary services, endpoints): no address filter, the environment's proxy
// (never for localhost and loopback addresses), redirects followed up to 10 times, and 30
// seconds for the whole exchange.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace velkin {

struct PlainAnswer {
    int status = 0;
    Headers headers;
    std::string body;        // at most the cap
    bool truncated = false;  // the body went on past the cap
    std::string finalURL;
};

inline constexpr std::chrono::seconds plainTimeout{30};
inline constexpr int plainRedirects = 10;

// The proxy the environment names for an address (https_proxy, http_proxy, all_proxy in either
// case, with no_proxy), or "" for none; never one for localhost and loopback addresses.
std::string environmentProxy(std::string_view address);

// One exchange through the plain client; the body is read up to `cap` bytes. Fails with the
// transport's error (the caller says what the user sees).
[[nodiscard]] Result<PlainAnswer> plainExchange(HttpClientRequest request, std::size_t cap,
                                                std::chrono::milliseconds timeout = plainTimeout);

}  // namespace velkin
