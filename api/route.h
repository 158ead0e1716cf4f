// The one way a JSON route reaches the engine: the caller's App ("login required" without
// one), the request's body record (an address in its `JID` member must be one an XMPP address
// may be: "invalid address"), and for an account's route its live connection ("unknown
// account"), in that order, each refusal answered before the next step runs.
//
//     router.handle("POST /api/read", accountRoute<AccountJID>(host, [](App&, Conn& c, const AccountJID& r) {
//         c.conversations().markRead(r.JID);
//         return Result<void>{};
//     }));
//
// The work returns Result<void> (answered {"ok":true}) or Result<ApiValue>. It may also take the
// HttpRequest as its last parameter, for routes that read more than the body.
#pragma once
#include <memory>
#include <type_traits>
#include <utility>

#include "accounts/conn.h"
#include "api/frame.h"
#include "core/app.h"
#include "platform/utf8.h"
#include "server/host.h"
#include "xmpp/jid.h"

namespace velkin {

// The caller's App; behind the request guard there always is one, but a route reached without
// one answers what the guard would.
Result<std::shared_ptr<App>> callerApp(Host& host, const HttpRequest& request);

namespace route_detail {

inline Result<ApiValue> answerOf(Result<void> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return ApiValue();
}
inline Result<ApiValue> answerOf(Result<ApiValue> value) { return value; }

// A record's address, when it has one, is checked before anything is saved or opened under
// it; blanks around it are the routes' to trim. No address is no refusal: routes that take
// one say themselves what is missing.
template <class Request>
[[nodiscard]] Result<void> checkedAddress(const Request& record) {
    if constexpr (requires { std::string_view(record.JID); }) {
        std::string_view address = trimSpace(record.JID);
        if (!address.empty()) return xmpp::checkAddress(address);
    }
    return {};
}

template <class Work, class... Args>
Result<ApiValue> run(Work& work, HttpRequest& request, Args&... args) {
    if constexpr (std::is_invocable_v<Work&, Args&..., HttpRequest&>) {
        return answerOf(work(args..., request));
    } else {
        return answerOf(work(args...));
    }
}

}  // namespace route_detail

// A route of the caller's App that reads one body record.
template <class Request, class Work>
HttpHandler appRoute(std::shared_ptr<Host> host, Work work) {
    return wrap([host = std::move(host), work = std::move(work)](HttpRequest& request) mutable -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(std::move(app.error()));
        auto req = body<Request>(request);
        if (!req) return std::unexpected(std::move(req.error()));
        if (auto checked = route_detail::checkedAddress(*req); !checked) return std::unexpected(std::move(checked.error()));
        const Request& record = *req;
        return route_detail::run(work, request, **app, record);
    });
}

// A route of one account: the body record names it in its `Account` member.
template <class Request, class Work>
HttpHandler accountRoute(std::shared_ptr<Host> host, Work work) {
    return wrap([host = std::move(host), work = std::move(work)](HttpRequest& request) mutable -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(std::move(app.error()));
        auto req = body<Request>(request);
        if (!req) return std::unexpected(std::move(req.error()));
        if (auto checked = route_detail::checkedAddress(*req); !checked) return std::unexpected(std::move(checked.error()));
        auto conn = (*app)->liveConn(req->Account);
        if (!conn) return std::unexpected(std::move(conn.error()));
        const Request& record = *req;
        return route_detail::run(work, request, **app, **conn, record);
    });
}

}  // namespace velkin
