/*
 * Binds the chat, sending, typing, lookup and dictionary routes, and defines callerApp and
 * objectValue, helpers declared in the header for other route code. A request body is decoded into
 * a small record by the fromJson for its type; accountRoute then calls the handler with the App, a
 * Conn and the record, while appRoute leaves out the Conn. The handlers keep no state between
 * calls and pass the work on to the App or to parts of the Conn. Where that work returns a Result,
 * its failure is handed back as the route's own.
 */
#include "api/conv_routes.h"

#include "accounts/conn.h"
#include "api/file_routes.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/send.h"
#include "messages/typing.h"

namespace velkin {

// A request can fill a member only if it is paired with its key here, so a member added to convReq
// needs a pair in this list too.
Result<void> fromJson(const JsonObjectReader& in, convReq& v) {
    return in.fields(jsonField("client_message_id", v.ClientMessageID), jsonField("account", v.Account),
                     jsonField("jid", v.JID), jsonField("kind", v.Kind), jsonField("body", v.Body),
                     jsonField("nick", v.Nick), jsonField("password", v.Password), jsonField("save", v.Save),
                     jsonField("notify", v.Notify), jsonField("name", v.Name), jsonField("group", v.Group),
                     jsonField("groups", v.Groups), jsonField("to", v.To), jsonField("accept", v.Accept),
                     jsonField("focused", v.Focused), jsonField("md", v.MD), jsonField("upload", v.Upload));
}

// The App comes back as a shared_ptr, so a caller that holds the result keeps the App alive while
// it works. When the Host has no App for the request, the caller gets an error instead of a null
// pointer.
Result<std::shared_ptr<App>> callerApp(Host& host, const HttpRequest& request) {
    auto app = host.App(request);
    if (!app) return fail("login required");
    return app;
}

// The callback runs between the braces that object() writes and before the text is taken, so
// callers may capture their locals by reference. It should write members only, since the enclosing
// object is already open.
ApiValue objectValue(const std::function<void(JsonWriter&)>& members) {
    JsonWriter w;
    w.object([&] { members(w); });
    return ApiValue::raw(w.take());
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
    router.handle("POST /api/chat/open", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      c.conversations().open(r.JID);
                      return Result<void>{};
                  }));
    router.handle("POST /api/chat/close", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      c.conversations().close(r.JID);
                      return Result<void>{};
                  }));
    router.handle("POST /api/read", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      c.conversations().markRead(r.JID);
                      return Result<void>{};
                  }));
    // A stored picture's answer names the address it went out as, so that the page can show
    // the own message whose text is that address as the picture it keeps.
    router.handle("POST /api/send", accountRoute<convReq>(host, [host](App& app, Conn& c, const convReq& r,
                                                                       HttpRequest& request) -> Result<ApiValue> {
                      // This test has to come before the plain Upload test below, which would
                      // otherwise catch these requests as well. An upload from an App with a
                      // profileID is sent by sendHostedAttachment, and its answer carries no
                      // address.
                      if (!r.Upload.empty() && !app.profileID.empty()) {
                          VELKIN_TRY_VOID(sendHostedAttachment(*host, app, c, r, request));
                          return ApiValue();
                      }
                      if (!r.Upload.empty()) {
                          VELKIN_TRY(sent, sendStoredPicture(app, c, r, request));
                          return objectValue([&](JsonWriter& w) {
                              w.member("ok", true);
                              w.member("url", sent);
                          });
                      }
                      // Reached only when Upload is empty, since both branches above return; an
                      // upload request therefore never also goes out as a plain text message.
                      VELKIN_TRY_VOID(c.sender().sendWith(r.JID, r.Kind, r.Body, r.MD ? Markdown::yes : Markdown::no, ""));
                      return ApiValue();
                  }));
    router.handle("POST /api/typing", accountRoute<TypingRequest>(host, [](App&, Conn& c, const TypingRequest& r) {
                      // The Result of send is the route's answer, so a refused chat state reaches
                      // the page as an error, unlike open, close and read above, which report
                      // success whatever happens.
                      return c.typing().send(r.JID, r.Kind, r.State);
                  }));
    router.handle("POST /api/conv/messages", accountRoute<AccountJID>(host, [](App&, Conn& c, const AccountJID& r) {
                      auto msgs = c.conversations().messages(r.JID);
                      // An empty list is turned into null, so a chat with no list and a chat with
                      // an empty one give the page the same answer. The null test comes first
                      // because the list can't be asked for its size without it.
                      if (msgs && msgs->empty()) msgs.reset();
                      return Result<ApiValue>(objectValue([&](JsonWriter& w) { w.member("msgs", msgs); }));
                  }));
    router.handle("POST /api/lookup", appRoute<LookupRequest>(host, [](App& app, const LookupRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(card, app.Lookup(r.Kind, r.Value));
                      return ApiValue(card);
                  }));
    router.handle("POST /api/spell/word", appRoute<SpellRequest>(host, [](App& app, const SpellRequest& r) -> Result<ApiValue> {
                      // The answer is the word list as SpellWord returns it, so the page can
                      // replace its copy instead of working out the change itself.
                      VELKIN_TRY(words, SpellWord(app, r.Word, r.Add));
                      return objectValue([&](JsonWriter& w) { w.member("words", words); });
                  }));
}

}  // namespace velkin
