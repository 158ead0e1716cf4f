#include "api/conv_routes.h"

#include "accounts/conn.h"
#include "api/file_routes.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/typing.h"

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

void reloadAllHistory(App& app) {
    for (const auto& c : app.connections()) {
        if (auto conn = std::dynamic_pointer_cast<Conn>(c)) conn->reloadHistory();
    }
}

namespace {

struct AccountJID {
    std::string Account;
    std::string JID;
};
Result<void> fromJson(const JsonObjectReader& in, AccountJID& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID));
}

struct TypingRequest {
    std::string Account;
    std::string JID;
    std::string Kind;
    std::string State;
};
Result<void> fromJson(const JsonObjectReader& in, TypingRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("kind", v.Kind),
                     jsonField("state", v.State));
}

struct SpellRequest {
    std::string Word;
    bool Add = false;
};
Result<void> fromJson(const JsonObjectReader& in, SpellRequest& v) {
    return in.fields(jsonField("word", v.Word), jsonField("add", v.Add));
}

struct LookupRequest {
    std::string Kind;
    std::string Value;
};
Result<void> fromJson(const JsonObjectReader& in, LookupRequest& v) {
    return in.fields(jsonField("kind", v.Kind), jsonField("value", v.Value));
}

}  // namespace

void registerConvRoutes(Router& router, std::shared_ptr<Host> host) {
    // The bare part is matched without regard to case; a room occupant's nick keeps its
    // letters, since the room tells two nicks apart by case.
    router.handle("POST /api/chat/open", wrap(convRoute(host, [](App&, Conn& c, const convReq& r) -> Result<void> {
                      c.OpenChat(r.JID);
                      return {};
                  })));
    router.handle("POST /api/chat/close", wrap(convRoute(host, [](App&, Conn& c, const convReq& r) -> Result<void> {
                      c.CloseConv(r.JID);
                      return {};
                  })));
    router.handle("POST /api/read", wrap(convRoute(host, [](App&, Conn& c, const convReq& r) -> Result<void> {
                      c.MarkRead(r.JID);
                      return {};
                  })));
    router.handle("POST /api/send", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<convReq>(request);
                      if (!req) return std::unexpected(req.error());
                      auto conn = mustLiveConn(**app, req->Account);
                      if (!conn) return std::unexpected(conn.error());
                      Result<void> sent = req->Upload.empty()
                                              ? (*conn)->sendWith(req->JID, req->Kind, req->Body,
                                                                  req->MD ? Markdown::yes : Markdown::no, "")
                                              : sendStoredPicture(**app, **conn, *req, request);
                      if (!sent) return std::unexpected(sent.error());
                      return ApiValue();
                  }));
    router.handle("POST /api/typing", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<TypingRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto conn = mustLiveConn(**app, req->Account);
                      if (!conn) return std::unexpected(conn.error());
                      if (auto sent = (*conn)->typing().send(req->JID, req->Kind, req->State); !sent)
                          return std::unexpected(sent.error());
                      return ApiValue();
                  }));
    router.handle("POST /api/conv/messages", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<AccountJID>(request);
                      if (!req) return std::unexpected(req.error());
                      auto conn = mustLiveConn(**app, req->Account);
                      if (!conn) return std::unexpected(conn.error());
                      auto msgs = (*conn)->Messages(req->JID);
                      if (msgs && msgs->empty()) msgs.reset();
                      return objectValue([&](JsonWriter& w) { w.member("msgs", msgs); });
                  }));
    router.handle("POST /api/lookup", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<LookupRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto card = (*app)->Lookup(req->Kind, req->Value);
                      if (!card) return std::unexpected(card.error());
                      return ApiValue(*card);
                  }));
    router.handle("POST /api/spell/word", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      auto app = callerApp(*host, request);
                      if (!app) return std::unexpected(app.error());
                      auto req = body<SpellRequest>(request);
                      if (!req) return std::unexpected(req.error());
                      auto words = SpellWord(**app, req->Word, req->Add);
                      if (!words) return std::unexpected(words.error());
                      return objectValue([&](JsonWriter& w) { w.member("words", *words); });
                  }));
}

}  // namespace velkin
