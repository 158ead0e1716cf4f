// The App's room operations: each finds the account's connection and hands the work to it.
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/rooms.h"

namespace velkin {

namespace {

// The account's live connection; a connection that is not a Conn (a test's) can do nothing
// with rooms.
Result<std::shared_ptr<Conn>> roomConn(const App& app, std::string_view accountID) {
    // Returns a shared pointer, so the connection stays alive for the whole operation even if the
    // App lets go of it meanwhile. An ID with no connection and a connection of the wrong type
    // fail with different errors.
    auto c = app.conn(accountID);
    if (!c) return fail("unknown account");
    auto conn = std::dynamic_pointer_cast<Conn>(c);
    if (!conn) return fail(std::string(errNotConnected));
    return conn;
}

}  // namespace

// Success means only that the join was handed to the connection: join() gives no result here, so a
// refusal by the room can't show in the return value.
Result<void> App::JoinRoom(std::string_view accountID, std::string_view room, std::string_view nick,
                           std::string_view password) {
    auto c = roomConn(*this, accountID);
    // The error has to be wrapped anew because the two Result types hold different values; the
    // operations below do the same.
    if (!c) return std::unexpected(std::move(c.error()));
    (*c)->rooms().join(room, nick, password);
    return {};
}

Result<std::vector<RoomService>> App::RoomServices(std::string_view accountID) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    // The result is passed on as it is, so a failure of the query itself reaches the caller beside
    // the account errors above.
    return (*c)->rooms().services();
}

Result<std::vector<RoomEntry>> App::RoomList(std::string_view accountID, std::string_view service) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    return (*c)->rooms().list(service);
}

Result<std::vector<RoomInfo>> App::RoomInfos(std::string_view accountID, std::stop_token cancel,
                                             const std::vector<std::string>& jids) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    // The moved token still shares its stop state with the caller's source, so a stop requested
    // during the call can be seen by infos().
    return (*c)->rooms().infos(std::move(cancel), jids);
}

Result<void> App::SetTopic(std::string_view accountID, std::string_view room, std::string_view subject) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    return (*c)->rooms().setTopic(room, subject);
}

Result<void> App::Invite(std::string_view accountID, std::string_view room, std::string_view invitee,
                         std::string_view reason) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    return (*c)->rooms().invite(room, invitee, reason);
}

Result<void> App::ChangeNick(std::string_view accountID, std::string_view room, std::string_view nick) {
    auto c = roomConn(*this, accountID);
    if (!c) return std::unexpected(std::move(c.error()));
    return (*c)->rooms().changeNick(room, nick);
}

}  // namespace velkin
