/*
 * Connects the alert, saved-message, reminder and tab-order requests to the caller's App. Routes
 * with a body go through appRoute, which fills a request struct by its fromJson and refuses a body
 * that does not read; routes without one go through bareRoute. Marking an alert done fits neither,
 * because it accepts an unreadable body, so markDone does those steps by hand. Limits such as the
 * snooze range are left to the App, whose errors become the answer. The hook test runs the user's
 * own program or webhook on a fixed sample message.
 */
#include "api/alert_routes.h"

#include <string>
#include <vector>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_editors.h"
#include "core/settings_json.h"

namespace velkin {

namespace {

struct TabOrderRequest {
    std::vector<std::string> Order;
};
Result<void> fromJson(const JsonObjectReader& in, TabOrderRequest& v) { return in.fields(jsonField("order", v.Order)); }

struct DoneRequest {
    bool Done = false;
};
Result<void> fromJson(const JsonObjectReader& in, DoneRequest& v) { return in.fields(jsonField("done", v.Done)); }

struct FeedRequest {
    std::string Account;
    std::string JID;
};
Result<void> fromJson(const JsonObjectReader& in, FeedRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID));
}

// A saved message or reminder, or the message it names.
struct MsgRef {
    std::string ID;
    std::string Account;
    std::string JID;
    std::string UID;
};
// Three routes share this reader and use different parts: starring needs account, jid and uid,
// while the two delete routes use just the id. Fields missing from the body stay empty.
Result<void> fromJson(const JsonObjectReader& in, MsgRef& v) {
    return in.fields(jsonField("id", v.ID), jsonField("account", v.Account), jsonField("jid", v.JID),
                     jsonField("uid", v.UID));
}

struct ReminderRequest {
    std::string Account;
    std::string JID;
    std::string UID;
    Time Due;
};
Result<void> fromJson(const JsonObjectReader& in, ReminderRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("uid", v.UID),
                     jsonField("due", v.Due));
}

struct SnoozeRequest {
    std::string ID;
    // A body without minutes leaves 0, which SnoozeReminder refuses like other values outside 1 to
    // 10080 (7 days).
    std::int64_t Minutes = 0;
};
Result<void> fromJson(const JsonObjectReader& in, SnoozeRequest& v) {
    return in.fields(jsonField("id", v.ID), jsonField("minutes", v.Minutes));
}

struct ContextRequest {
    std::string Account;
    std::string JID;
    std::string UID;
    std::string Body;
    Time TS;
};
Result<void> fromJson(const JsonObjectReader& in, ContextRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("uid", v.UID),
                     jsonField("body", v.Body), jsonField("ts", v.TS));
}

// A route of the caller's App without a body.
template <class Work>
HttpHandler bareRoute(std::shared_ptr<Host> host, Work work) {
    // The handler outlives this call, so it owns both host and work. The lambda is not mutable, so
    // work is called as const and cannot change its own captures.
    return wrap([host = std::move(host), work = std::move(work)](HttpRequest& request) -> Result<ApiValue> {
        auto app = callerApp(*host, request);
        if (!app) return std::unexpected(std::move(app.error()));
        // The first * opens the Result, the second the pointer inside it. Whatever work returns is
        // dropped, so a call that can fail does not belong in a bareRoute.
        work(**app);
        return ApiValue();
    });
}

// Reads the body by hand instead of through appRoute, which would answer 400 to an empty or
// malformed one.
Result<ApiValue> markDone(Host& host, HttpRequest& request) {
    auto app = callerApp(host, request);
    if (!app) return std::unexpected(std::move(app.error()));
    // A body that does not read counts as not done.
    DoneRequest req;
    // Reset explicitly, because a read that fails partway may already have set Done to true.
    if (!body(request, req)) req.Done = false;
    const std::string id(request.param("id"));
    (*app)->MarkInbox(id, req.Done);
    (*app)->hub.Publish("inbox-done", [&](JsonWriter& w) {
        // Sent for an id that matches no alert too, as nothing here depends on what MarkInbox
        // found. Pages use it to show the new state.
        w.object([&] {
            w.member("done", req.Done);
            w.member("id", id);
        });
    });
    return ApiValue();
}

// The hook test's fixed sample: a room message as the rules would hand it over.
HookJob sampleHookJob(const RuleActions& actions) {
    // Just the program, its arguments and the webhook come from the request; the message fields
    // are constants. Absent arguments become an empty list.
    return HookJob{.Rule = "Test",
                   .Command = actions.Command,
                   .Args = actions.Args.value_or(std::vector<std::string>{}),
                   .Webhook = actions.Webhook,
                   .Account = "test",
                   .ConvJID = "room@conference.example.org",
                   .ConvName = "room",
                   .Kind = "muc",
                   .From = "alice",
                   .Body = "This is a test message from Velkin",
                   .Match = "test message"};
}

}  // namespace

void registerAlertRoutes(Router& router, std::shared_ptr<Host> host) {
    // Works on the store alone and publishes nothing here, so other open pages are not told of the
    // new order.
    router.handle("POST /api/tabs/order", appRoute<TabOrderRequest>(host, [](App& app, const TabOrderRequest& r) {
                      return SetTabOrder(app.store(), r.Order);
                  }));
    router.handle("POST /api/inbox/clear", bareRoute(host, [](App& app) {
                      app.ClearInbox();
                      // Published after the clearing, so a page that reacts by asking again finds
                      // the inbox already cleared.
                      app.hub.Publish("inbox-clear", [](JsonWriter& w) { w.null(); });
                  }));
    router.handle("POST /api/inbox/clear-done", bareRoute(host, [](App& app) { app.ClearDoneInbox(); }));
    router.handle("POST /api/inbox/{id}/done", wrap([host](HttpRequest& r) { return markDone(*host, r); }));
    router.handle("POST /api/feed/clear", appRoute<FeedRequest>(host, [](App& app, const FeedRequest& r) -> Result<ApiValue> {
                      // An unknown account or feed is no error: the count is then 0 and the answer
                      // is still 200.
                      const std::size_t cleared = app.ClearFeed(r.Account, r.JID);
                      return objectValue([&](JsonWriter& w) { w.member("cleared", cleared); });
                  }));
    router.handle("POST /api/test-alert", bareRoute(host, [](App& app) { app.TestAlert(); }));
    router.handle("POST /api/star", appRoute<MsgRef>(host, [](App& app, const MsgRef& r) -> Result<ApiValue> {
                      auto starred = app.ToggleStar(r.Account, r.JID, r.UID);
                      if (!starred) return std::unexpected(starred.error());
                      return objectValue([&](JsonWriter& w) { w.member("starred", *starred); });
                  }));
    router.handle("POST /api/star/delete",
                  appRoute<MsgRef>(host, [](App& app, const MsgRef& r) { return app.DeleteStar(r.ID); }));
    router.handle("POST /api/reminder", appRoute<ReminderRequest>(host, [](App& app, const ReminderRequest& r) {
                      return app.AddReminder(r.Account, r.JID, r.UID, r.Due);
                  }));
    router.handle("POST /api/reminder/snooze", appRoute<SnoozeRequest>(host, [](App& app, const SnoozeRequest& r) {
                      return app.SnoozeReminder(r.ID, r.Minutes);
                  }));
    router.handle("POST /api/reminder/delete",
                  appRoute<MsgRef>(host, [](App& app, const MsgRef& r) { return app.DeleteReminder(r.ID); }));
    router.handle("POST /api/context",
                  appRoute<ContextRequest>(host, [](App& app, const ContextRequest& r) -> Result<ApiValue> {
                      auto found = app.MessageContext(r.Account, r.JID, r.UID, r.Body, r.TS);
                      if (!found) return std::unexpected(found.error());
                      return objectValue([&](JsonWriter& w) { w.member("found", *found); });
                  }));
    router.handle("POST /api/hooks/test", appRoute<RuleActions>(host, [](App& app, const RuleActions& r) -> Result<ApiValue> {
                      // The order of the checks matters. validateHooks lets an empty request
                      // through, so the next line has to catch it. The limiter comes last, so a
                      // refused request does not use up one of the runs allowed per minute.
                      if (auto valid = app.validateHooks(r); !valid) return std::unexpected(valid.error());
                      if (r.Command.empty() && r.Webhook.empty()) return fail("enter a program or a webhook URL first");
                      if (!app.hookLim.allow(app.clock().now())) return fail("slow down: too many hook runs this minute");
                      // Runs within the request, so the answer waits for the program and the
                      // webhook. A failure while running is part of the result text and still
                      // comes with status 200; the error form is for requests refused before the
                      // run.
                      const std::string result = app.runHook(sampleHookJob(r));
                      return objectValue([&](JsonWriter& w) { w.member("result", result); });
                  }));
}

}  // namespace velkin
