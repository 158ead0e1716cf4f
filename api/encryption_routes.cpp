/*
 * Serves the encryption panel: reading a contact's facts and the account's log, clearing that log,
 * and setting trust and a chat's mode. The two GET routes go through accountQueryRoute, which
 * takes the account from the query, while the POST routes decode a body record through
 * accountRoute; both end with a handler that has the App and a Conn. Trust changes and facts go
 * through the Conn's e2eControl, whereas the log lives in the App and is kept apart by account ID.
 * Only the mode route publishes an event itself.
 */
#include "api/encryption_routes.h"

#include "accounts/conn.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "messages/e2e_hooks.h"

namespace velkin {

namespace {

struct AccountOnly {
    std::string Account;
};
Result<void> fromJson(const JsonObjectReader& in, AccountOnly& v) { return in.fields(jsonField("account", v.Account)); }

struct OmemoTrustRequest {
    std::string Account;
    std::string JID;
    std::string Level;
    std::string Proto;
    std::uint32_t Device = 0;
};
Result<void> fromJson(const JsonObjectReader& in, OmemoTrustRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("level", v.Level),
                     jsonField("proto", v.Proto), jsonField("device", v.Device));
}

struct PgpTrustRequest {
    std::string Account;
    std::string JID;
    std::string FP;
    std::string Level;
};
Result<void> fromJson(const JsonObjectReader& in, PgpTrustRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("fp", v.FP),
                     jsonField("level", v.Level));
}

struct ModeRequest {
    std::string Account;
    std::string JID;
    std::string Mode;
};
Result<void> fromJson(const JsonObjectReader& in, ModeRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("mode", v.Mode));
}

// A GET route of one account, named by the `account` query value.
template <class Work>
HttpHandler accountQueryRoute(std::shared_ptr<Host> host, Work work) {
    // The steps build on each other: the login gives the App, and only that App is asked for the
    // live connection, so a caller can't reach an account through somebody else's App. A failure
    // at either step returns before work runs, which therefore gets valid references.
    return wrap([host = std::move(host), work = std::move(work)](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(app, callerApp(*host, request));
        VELKIN_TRY(conn, app->liveConn(request.query().get("account")));
        return work(*app, *conn, request);
    });
}

}  // namespace

void registerEncryptionRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/omemo", accountQueryRoute(host, [](App&, Conn& c, HttpRequest& request) -> Result<ApiValue> {
                      const std::string_view jid = request.query().get("jid");
                      // An empty jid skips the address check and is passed to info() as it is; a
                      // jid that is present but malformed ends the request here.
                      if (!jid.empty()) VELKIN_TRY_VOID(xmpp::checkAddress(jid));
                      return ApiValue(c.e2eControl().info(jid));
                  }));
    router.handle("GET /api/encryption/log",
                  accountQueryRoute(host, [](App& app, Conn& c, HttpRequest&) -> Result<ApiValue> {
                      return ApiValue(app.enclog.list(c.accountID()));
                  }));
    router.handle("POST /api/encryption/log/clear", accountRoute<AccountOnly>(host, [](App& app, Conn& c, const AccountOnly&) {
                      app.enclog.clear(c.accountID());
                      return Result<void>{};
                  }));
    router.handle("POST /api/omemo/trust", accountRoute<OmemoTrustRequest>(host, [](App&, Conn& c, const OmemoTrustRequest& r) {
                      // The argument order differs from the record's: the device comes second and
                      // the level before the protocol. Level and Proto are both strings, so
                      // swapping them would still compile.
                      return c.e2eControl().setOmemoTrust(r.JID, r.Device, r.Level, r.Proto);
                  }));
    router.handle("POST /api/openpgp/trust", accountRoute<PgpTrustRequest>(host, [](App&, Conn& c, const PgpTrustRequest& r) {
                      return c.e2eControl().setPgpTrust(r.JID, r.FP, r.Level);
                  }));
    router.handle("POST /api/omemo/mode", accountRoute<ModeRequest>(host, [](App& app, Conn& c, const ModeRequest& r) -> Result<void> {
                      // The mode is set before anything is published, so a refused change returns
                      // here and pages hear nothing of it.
                      VELKIN_TRY_VOID(SetEncryptionMode(app, c.accountID(), r.JID, r.Mode));
                      const std::string jid = toLower(std::string_view(r.JID).substr(0, r.JID.find('/')));
                      // The event says which chat changed but not the new mode, so a page that
                      // needs the mode has to ask for it.
                      app.hub.Publish("omemo", [&](JsonWriter& w) {
                          w.object([&] {
                              w.member("account", c.accountID());
                              w.member("jid", jid);
                          });
                      });
                      return {};
                  }));
}

}  // namespace velkin
