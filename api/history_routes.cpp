/*
 * Turns the page's history requests into calls on the App's history store and on a connection's
 * conversations. Routes that change the store's state call it first and publish afterwards, so
 * that the page is told what really holds; unlocking and converting then reload all histories as
 * well. Most bodies arrive decoded through appRoute or accountRoute, while lock and reset go
 * through wrap and look up the App themselves.
 */
#include "api/history_routes.h"

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/route.h"
#include "api/frame.h"
#include "core/app.h"
#include "core/secrets.h"
#include "history/retention.h"

namespace velkin {

namespace {

// Serves five routes, which use different fields: setup and mode take Mode, Pass and Remember,
// unlock takes Pass and Remember, enabled and remember take On alone. What a body leaves out stays
// empty or false.
struct histReq {
    std::string Mode;
    std::string Pass;
    bool Remember = false;
    bool On = false;
};
Result<void> fromJson(const JsonObjectReader& in, histReq& v) {
    return in.fields(jsonField("mode", v.Mode), jsonField("pass", v.Pass), jsonField("remember", v.Remember),
                     jsonField("on", v.On));
}

struct ConfirmRequest {
    std::string Confirm;
};
Result<void> fromJson(const JsonObjectReader& in, ConfirmRequest& v) {
    return in.fields(jsonField("confirm", v.Confirm));
}

struct KeepRequest {
    std::string Account;
    std::string JID;
    // Passed on as the text given, with no check here; the same goes for Older in ClearRequest.
    std::string Keep;
};
Result<void> fromJson(const JsonObjectReader& in, KeepRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("keep", v.Keep));
}

struct ClearRequest {
    std::string Account;
    std::string JID;
    std::string Older;
};
Result<void> fromJson(const JsonObjectReader& in, ClearRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("older", v.Older));
}

Result<void> setup(App& app, const histReq& r) {
    Result<void> done;
    // An empty mode means encrypted in a setup only; convert refuses it.
    if (r.Mode == "encrypted" || r.Mode.empty()) done = app.hist->Setup(app.historyPassphraseFor(r.Pass),
                                                                      r.Remember ? Remembering::allowed : Remembering::notAllowed);
    else if (r.Mode == "plaintext") done = app.hist->SetupPlain();
    else return fail("unknown history mode");
    // A failed setup publishes nothing, unlike a failed conversion.
    if (!done) return done;
    app.publishHistory();
    return {};
}

Result<void> convert(App& app, const histReq& r) {
    // Checked first, so that an unknown or empty mode leaves the store untouched.
    if (r.Mode != "plaintext" && r.Mode != "encrypted") return fail("unknown history mode");
    // A server-mode Jabber user's store is sealed with the sign-in password, never with what
    // the page typed.
    std::string passphrase = app.servesJabberUser() ? historyPassphrase(app.store().secrets().Get(mainSecret)) : r.Pass;
    auto done = app.hist->Convert(r.Mode == "encrypted" ? StorageMode::encrypted : StorageMode::plain, passphrase,
                                  r.Remember ? Remembering::allowed : Remembering::notAllowed);
    // The page shows what remains, also after a failed conversion.
    app.publishHistory();
    if (!done) return done;
    // Reached only after a successful conversion, and after the page has been told the new state.
    app.reloadAllHistory();
    return {};
}

Result<void> unlock(App& app, const histReq& r) {
    if (auto done = app.hist->Unlock(app.historyPassphrasesFor(r.Pass)); !done) return done;
    // A failure to remember is dropped, since the store is open by now and the unlocking itself
    // worked. Without the flag nothing is changed, so unlocking does not switch remembering off.
    if (r.Remember) (void)app.hist->Remember(true);
    app.publishHistory();
    app.reloadAllHistory();
    return {};
}

Result<void> reset(App& app, const ConfirmRequest& r) {
    // Compared exactly, so "reset" in small letters is refused before the store is touched.
    if (r.Confirm != "RESET") return fail("type RESET to confirm");
    if (auto done = app.hist->Reset(); !done) return done;
    // Runs before the publishing, so that the page learns the state this call leaves behind and
    // not the one in between.
    autoHistory(app);
    app.publishHistory();
    return {};
}

}  // namespace

void registerHistoryRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/history/setup", appRoute<histReq>(host, setup));
    router.handle("POST /api/history/mode", appRoute<histReq>(host, convert));
    router.handle("POST /api/history/unlock", appRoute<histReq>(host, unlock));
    // Needs no fields, so it goes through wrap and does not read the body.
    router.handle("POST /api/history/lock", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      app->hist->Lock();
                      app->publishHistory();
                      return ApiValue();
                  }));
    router.handle("POST /api/history/enabled", appRoute<histReq>(host, [](App& app, const histReq& r) -> Result<void> {
                      if (auto done = app.hist->SetEnabled(r.On); !done) return done;
                      app.publishHistory();
                      return {};
                  }));
    // Here a failure is the answer, unlike in unlock, because remembering is all that was asked
    // for.
    router.handle("POST /api/history/remember", appRoute<histReq>(host, [](App& app, const histReq& r) -> Result<void> {
                      if (auto done = app.hist->Remember(r.On); !done) return done;
                      app.publishHistory();
                      return {};
                  }));
    // A body that does not decode gets the confirmation sentence, not the reader's.
    router.handle("POST /api/history/reset", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      ConfirmRequest req;
                      // An empty body fails at this point, while {} decodes and is then refused by
                      // reset with the same sentence.
                      if (!body(request, req)) return fail("type RESET to confirm");
                      VELKIN_TRY_VOID(reset(*app, req));
                      return ApiValue();
                  }));
    router.handle("POST /api/history/keep", appRoute<KeepRequest>(host, [](App& app, const KeepRequest& r) {
                      return SetHistoryKeep(app, r.Account, r.JID, r.Keep);
                  }));
    // The open chat loses what the file loses: reloading it from the file would put back what
    // it showed, since a reload keeps the messages the file does not hold.
    router.handle("POST /api/history/clear", accountRoute<ClearRequest>(host, [](App&, Conn& c, const ClearRequest& r) -> Result<ApiValue> {
                      Removal removed = c.conversations().clearOlder(r.JID, r.Older);
                      // The count is answered only on success; with an error the page gets the
                      // sentence alone.
                      if (!removed.result) return std::unexpected(removed.result.error());
                      return objectValue([&](JsonWriter& w) { w.member("removed", removed.count); });
                  }));
}

}  // namespace velkin
