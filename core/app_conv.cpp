// The App's side of conversations: finds the account's connection (outside the App's lock,
// as every call into a connection) and hands the request on.
#include "accounts/conn.h"
#include "core/app.h"

namespace velkin {

namespace {

Result<std::shared_ptr<Conn>> accountConn(const App& app, std::string_view accountID) {
    auto conn = std::dynamic_pointer_cast<Conn>(app.conn(accountID));
    if (!conn) return fail("unknown account");
    return conn;
}

}  // namespace

Result<void> App::OpenChat(std::string_view accountID, std::string_view jid) {
    auto conn = accountConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    (*conn)->OpenChat(jid);
    return {};
}

Result<void> App::CloseChat(std::string_view accountID, std::string_view jid) {
    auto conn = accountConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    (*conn)->CloseConv(jid);
    return {};
}

Result<void> App::MarkRead(std::string_view accountID, std::string_view jid) {
    auto conn = accountConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    (*conn)->MarkRead(jid);
    return {};
}

Result<std::vector<Msg>> App::ChatMessages(std::string_view accountID, std::string_view jid) {
    auto conn = accountConn(*this, accountID);
    if (!conn) return std::unexpected(conn.error());
    auto msgs = (*conn)->Messages(jid);
    if (!msgs) return fail("that conversation isn't open");
    return std::move(*msgs);
}

}  // namespace velkin
