#include "api/conv_routes.h"

#include "accounts/conn.h"
#include "core/app.h"

namespace velkin {

Result<void> fromJson(const JsonObjectReader& in, convReq& v) {
    return in.fields(jsonField("client_message_id", v.ClientMessageID), jsonField("account", v.Account),
                     jsonField("jid", v.JID), jsonField("kind", v.Kind), jsonField("body", v.Body),
                     jsonField("nick", v.Nick), jsonField("password", v.Password), jsonField("save", v.Save),
                     jsonField("notify", v.Notify), jsonField("name", v.Name), jsonField("group", v.Group),
                     jsonField("groups", v.Groups), jsonField("to", v.To), jsonField("accept", v.Accept),
                     jsonField("focused", v.Focused), jsonField("md", v.MD), jsonField("upload", v.Upload));
}

Result<std::shared_ptr<App>> callerApp(Host& host, const HttpRequest& request) {
    auto app = host.App(request);
    if (!app) return fail("login required");
    return app;
}

Result<std::shared_ptr<Conn>> mustLiveConn(App& app, std::string_view accountID) {
    auto conn = std::dynamic_pointer_cast<Conn>(app.conn(accountID));
    if (!conn) return fail(std::string(unknownAccountText));
    return conn;
}

ApiValue objectValue(const std::function<void(JsonWriter&)>& members) {
    JsonWriter w;
    w.object([&] { members(w); });
    return ApiValue::raw(w.take());
}

handler convRoute(std::shared_ptr<Host> host, convOperation operation) {
    return [host = std::move(host), operation = std::move(operation)](HttpRequest& request) -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(app.error());
        auto req = body<convReq>(request);
        if (!req) return std::unexpected(req.error());
        auto conn = mustLiveConn(**app, req->Account);
        if (!conn) return std::unexpected(conn.error());
        if (auto done = operation(**app, **conn, *req); !done) return std::unexpected(done.error());
        return ApiValue();
    };
}

}  // namespace velkin
