#include "api/room_routes.h"

#include <algorithm>

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "core/app.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// One "@" with something on both sides, and no blank or "/".
bool looksLikeRoom(std::string_view jid) {
    std::size_t at = jid.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == jid.size()) return false;
    if (jid.find('@', at + 1) != std::string_view::npos) return false;
    return std::none_of(jid.begin(), jid.end(), [](char c) { return blank(c) || c == '/'; });
}

Result<void> join(App& app, Conn& conn, const convReq& r) {
    const std::string room = toLower(trimSpace(r.JID));
    if (!looksLikeRoom(room)) return fail("room address must look like user@example.com");
    conn.JoinRoom(room, r.Nick, r.Password);
    if (!r.Save) return {};
    // The password goes to the secret store with the saved entry (never into config.json); an
    // empty one removes the password kept for the room.
    return app.store().UpdateRooms(conn.accountID(), [&](std::vector<RoomCfg> rooms) {
        bool found = false;
        for (auto& saved : rooms) {
            if (saved.JID != room) continue;
            found = true;
            saved.Nick = r.Nick;
            saved.AutoJoin = true;
            saved.Password = r.Password;
            saved.ClearPassword = r.Password.empty();
        }
        if (!found) {
            RoomCfg fresh;
            fresh.JID = room;
            fresh.Nick = r.Nick;
            fresh.AutoJoin = true;
            fresh.Notify = "mentions";
            fresh.Password = r.Password;
            fresh.ClearPassword = r.Password.empty();
            rooms.push_back(std::move(fresh));
        }
        return rooms;
    });
}

Result<void> notify(App& app, Conn& conn, const convReq& r) {
    if (r.Notify != "all" && r.Notify != "none" && r.Notify != "mentions") return fail("invalid level");
    conn.setConvNotify(r.JID, r.Notify);
    return app.store().UpdateRooms(conn.accountID(), [&](std::vector<RoomCfg> rooms) {
        for (auto& saved : rooms) {
            if (saved.JID == r.JID) saved.Notify = r.Notify;
        }
        return rooms;
    });
}

// The room stays joined and its conversation open; only the remembered entry and its
// password go.
Result<void> forget(App& app, Conn& conn, const convReq& r) {
    return app.store().UpdateRooms(conn.accountID(), [&](std::vector<RoomCfg> rooms) {
        std::erase_if(rooms, [&](const RoomCfg& saved) { return saved.JID == r.JID; });
        return rooms;
    });
}

}  // namespace

void registerRoomRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/rooms/join", wrap(convRoute(host, join)));
    router.handle("POST /api/rooms/notify", wrap(convRoute(host, notify)));
    router.handle("POST /api/rooms/forget", wrap(convRoute(host, forget)));
}

}  // namespace velkin
