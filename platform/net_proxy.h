// Tunnels for a TCP stream through a proxy: SOCKS5 without authentication (the host name goes
// to the proxy unresolved) and HTTP CONNECT. Both work on a socket already connected to the proxy.
#pragma once
#include <string_view>

#include "platform/net.h"
#include "platform/result.h"

namespace velkin {

[[nodiscard]] Result<void> socks5Connect(TcpSocket& proxy, const HostPort& target, Deadline deadline,
                                         const Interrupt* interrupt);

// Writes "CONNECT <target> HTTP/1.1", "Host: <target>" and the blank line as three writes, then
// reads exactly the response head (never a byte of what follows it). A status other than 200
// fails with the status line's reason phrase, or the code when there is none.
[[nodiscard]] Result<void> httpConnect(TcpSocket& proxy, std::string_view target, Deadline deadline,
                                       const Interrupt* interrupt);

}  // namespace velkin
