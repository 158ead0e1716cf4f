// The App's way to the send road and chat states of one account's connection.
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/typing.h"

namespace velkin {

namespace {

Result<std::shared_ptr<Conn>> sendConn(const App& app, std::string_view accountID) {
    auto conn = app.conn(accountID);
    if (!conn) return fail("unknown account");
    // Only a Conn can send; another AppConn (a test's) cannot.
    auto live = std::dynamic_pointer_cast<Conn>(conn);
    if (!live) return fail(std::string(errNotConnected));
    return live;
}

}  // namespace

Result<void> App::Send(std::string_view accountID, std::string_view jid, std::string_view kind, std::string_view body,
                       Markdown markdown) {
    auto conn = sendConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->sendWith(jid, kind, body, markdown, "");
}

Result<void> App::SendTyping(std::string_view accountID, std::string_view jid, std::string_view kind,
                             std::string_view state) {
    auto conn = sendConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->typing().send(jid, kind, state);
}

}  // namespace velkin
