/*
 * Steers the interface's windows, mostly by publishing events on the hub of the caller's app for
 * the open pages. The dock and vertical routes save their setting first and publish after, so a
 * failed save is announced to nobody. Both keep one rule: they never switch the contacts window
 * off and leave the vertical chat list on. Opening a chat or a command either starts a window or
 * publishes to the pages already there.
 */
#include "api/window_routes.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/open_ui.h"

namespace velkin {

namespace {

constexpr std::size_t maxOpenAccountBytes = 100;
constexpr std::size_t maxOpenJIDBytes = 400;
constexpr std::size_t maxOpenArgBytes = 40;

// An unset variable and an empty one both count as no shell; it is read anew on each call.
bool underShell() {
    const char* shell = std::getenv("VELKIN_SHELL");
    return shell != nullptr && *shell != '\0';
}

struct OpenRequest {
    std::string Account;
    std::string JID;
    std::string Cmd;
    std::string Arg;
};
Result<void> fromJson(const JsonObjectReader& in, OpenRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("cmd", v.Cmd),
                     jsonField("arg", v.Arg));
}

struct OnRequest {
    bool On = false;
};
Result<void> fromJson(const JsonObjectReader& in, OnRequest& v) { return in.fields(jsonField("on", v.On)); }

struct FocusRequest {
    std::string Which;
};
Result<void> fromJson(const JsonObjectReader& in, FocusRequest& v) { return in.fields(jsonField("which", v.Which)); }

struct RenderedRequest {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string Image;
};
Result<void> fromJson(const JsonObjectReader& in, RenderedRequest& v) {
    return in.fields(jsonField("id", v.ID), jsonField("title", v.Title), jsonField("description", v.Description),
                     jsonField("image", v.Image));
}

// Compares exactly, case included: "openHelp" is known, "openhelp" is not.
bool knownCommand(std::string_view cmd) {
    return std::find(std::begin(uiOpenCommands), std::end(uiOpenCommands), cmd) != std::end(uiOpenCommands);
}

void publishOn(App& app, std::string_view name, bool on) {
    app.hub.Publish(name, [&](JsonWriter& w) { w.object([&] { w.member("on", on); }); });
}

Result<ApiValue> openInWindow(Host& host, HttpRequest& request) {
    auto req = body<OpenRequest>(request);
    // Account, address and command may each be empty, but what is sent must pass. The limits count
    // bytes: an address of 400 still fits, one of 401 does not. Every failure gets the same text,
    // and all of this comes before the caller's app is looked up.
    if (!req || req->Account.size() > maxOpenAccountBytes || req->JID.size() > maxOpenJIDBytes ||
        req->Arg.size() > maxOpenArgBytes || (!req->Cmd.empty() && !knownCommand(req->Cmd)) ||
        (!req->JID.empty() && !xmpp::checkAddress(req->JID)))
        return fail("bad request");
    VELKIN_TRY(app, callerApp(host, request));
    App& a = *app;
    // The answer tells the outcomes apart: empty when a window was launched, else the hub's count,
    // which can be 0.
    if (openInUI(a, req->Account, req->JID, req->Cmd, req->Arg) == UIOpened::launched) return ApiValue();
    std::size_t windows = a.hub.Count();
    return objectValue([&](JsonWriter& w) { w.member("windows", windows); });
}

Result<ApiValue> dock(Host& host, HttpRequest& request) {
    if (!underShell()) return fail("a separate contact window is only available in the desktop app");
    VELKIN_TRY(req, body<OnRequest>(request));
    VELKIN_TRY(app, callerApp(host, request));
    // Set inside the update and read after it, so the second event goes out only when this save
    // turned the list off.
    bool verticalOff = false;
    auto saved = app->store().UpdateSettings([&](Settings& s) -> Result<void> {
        s.DockContacts = req.On;
        // Switching the contacts window off takes the vertical list with it, since that list needs
        // the window. Switching it on leaves the list as it was.
        if (!req.On && s.VerticalChats) {
            s.VerticalChats = false;
            verticalOff = true;
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    publishOn(*app, "dock", req.On);
    if (verticalOff) publishOn(*app, "vertical", false);
    return ApiValue();
}

Result<ApiValue> vertical(Host& host, HttpRequest& request) {
    if (!underShell())
        return fail("the vertical chat list needs the desktop app, which keeps the contacts in a window of its own");
    VELKIN_TRY(req, body<OnRequest>(request));
    VELKIN_TRY(app, callerApp(host, request));
    auto saved = app->store().UpdateSettings([&](Settings& s) -> Result<void> {
        s.VerticalChats = req.On;
        // The contacts window follows the list both ways in the same save: with both on, sending
        // off leaves both false.
        s.DockContacts = req.On;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    publishOn(*app, "vertical", req.On);
    publishOn(*app, "dock", req.On);
    return ApiValue();
}

Result<ApiValue> focus(Host& host, HttpRequest& request) {
    auto req = body<FocusRequest>(request);
    if (!req || (req->Which != "chats" && req->Which != "contacts")) return fail("bad request");
    VELKIN_TRY(app, callerApp(host, request));
    app->hub.Publish("ui-focus", [&](JsonWriter& w) { w.object([&] { w.member("which", req->Which); }); });
    return ApiValue();
}

// The desktop shell's hidden renderer delivers a page; the body may be large, since the
// picture comes in base64 (the guard's limit for JSON bodies holds).
Result<void> rendered(App& app, const RenderedRequest& r) {
    return app.Rendered(r.ID, r.Title, r.Description, r.Image);
}

Result<ApiValue> ready(Host& host, HttpRequest& request) {
    VELKIN_TRY(app, callerApp(host, request));
    app->hub.PublishJSON("ui-ready", "null");
    return ApiValue();
}

Result<ApiValue> browserNotify(Host& host, HttpRequest& request) {
    VELKIN_TRY(req, body<OnRequest>(request));
    VELKIN_TRY(app, callerApp(host, request));
    // Kept on the app object: unlike dock and vertical, this route saves no setting and publishes
    // no event.
    app->browserNotify.store(req.On);
    return ApiValue();
}

}  // namespace

UIOpened openInUI(App& app, std::string_view account, std::string_view jid, std::string_view cmd,
                  std::string_view arg) {
    // A new window needs all three: nobody on the hub, a native app and a launcher. If nobody is
    // there but one of the others is missing, the event is still published and the result is
    // "published".
    if (app.hub.Count() == 0 && app.native && app.launchUI) {
        app.launchUI();
        return UIOpened::launched;
    }
    app.hub.Publish("ui-open", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", account);
            w.member("jid", jid);
            w.member("cmd", cmd);
            w.member("arg", arg);
        });
    });
    // The thread is detached and may outlive this call, so it takes its own copy of the address
    // and no reference to the app.
    if (app.native) {
        // Raising the window is the system's business and may take a while; the caller does
        // not wait for it.
        std::thread([address = app.baseURL] { (void)raiseUI(address); }).detach();
    }
    return UIOpened::published;
}

void registerWindowRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/ui/open", wrap([host](HttpRequest& r) { return openInWindow(*host, r); }));
    router.handle("POST /api/ui/dock", wrap([host](HttpRequest& r) { return dock(*host, r); }));
    router.handle("POST /api/ui/vertical", wrap([host](HttpRequest& r) { return vertical(*host, r); }));
    router.handle("POST /api/ui/focus", wrap([host](HttpRequest& r) { return focus(*host, r); }));
    router.handle("POST /api/ui/rendered", appRoute<RenderedRequest>(host, rendered));
    router.handle("POST /api/ui/ready", wrap([host](HttpRequest& r) { return ready(*host, r); }));
    router.handle("POST /api/notify/browser", wrap([host](HttpRequest& r) { return browserNotify(*host, r); }));
}

}  // namespace velkin
