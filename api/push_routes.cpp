/*
 * Answers the web push calls of a signed-in user. Each handler first gets the caller's PushStore
 * through callerPush, then reads its body if it takes one, and acts on the store. The answer is
 * the number of subscriptions, with the public key added for the key route, or a plain ok for the
 * test. A failed VELKIN_TRY ends the handler with that error, so no later step runs.
 */
#include "api/push_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"

namespace velkin {

namespace {

struct SubscriptionKeys {
    std::string P256dh;
    std::string Auth;
};
Result<void> fromJson(const JsonObjectReader& in, SubscriptionKeys& v) {
    return in.fields(jsonField("p256dh", v.P256dh), jsonField("auth", v.Auth));
}

struct SubscribeRequest {
    std::string Endpoint;
    SubscriptionKeys Keys;
    std::string Label;
};
Result<void> fromJson(const JsonObjectReader& in, SubscribeRequest& v) {
    return in.fields(jsonField("endpoint", v.Endpoint), jsonField("keys", v.Keys), jsonField("label", v.Label));
}

struct UnsubscribeRequest {
    std::string Endpoint;
};
Result<void> fromJson(const JsonObjectReader& in, UnsubscribeRequest& v) {
    return in.fields(jsonField("endpoint", v.Endpoint));
}

// The caller's push store; these routes name a missing App as the page words it.
Result<PushStore*> callerPush(Host& host, const HttpRequest& request, std::shared_ptr<App>& app) {
    // Handed back through the parameter so that the handler holds the App, and with it the store
    // behind the raw pointer returned below, until it has answered.
    app = host.App(request);
    if (!app) return fail("not signed in");
    if (!app->push) return fail("phone notifications aren't available here");
    return app->push.get();
}

ApiValue countValue(PushStore& push) {
    // Counted after the caller's change: subscribing a known endpoint again leaves 1 at 1.
    const std::size_t count = push.Count();
    return objectValue([&](JsonWriter& w) { w.member("subscriptions", count); });
}

Result<ApiValue> key(Host& host, HttpRequest& request) {
    std::shared_ptr<App> app;
    VELKIN_TRY(push, callerPush(host, request, app));
    VELKIN_TRY(publicKey, push->PublicKey());
    const std::size_t count = push->Count();
    return objectValue([&](JsonWriter& w) {
        w.member("key", publicKey);
        w.member("subscriptions", count);
    });
}

Result<ApiValue> subscribe(Host& host, HttpRequest& request) {
    std::shared_ptr<App> app;
    VELKIN_TRY(push, callerPush(host, request, app));
    VELKIN_TRY(req, body<SubscribeRequest>(request));
    // Only an https page's origin is a contact the push services can be shown.
    const std::string_view origin = request.header("Origin");
    // The endpoint and keys are checked by the store, so a body without keys gets this far with
    // empty strings. A page that isn't https passes an empty origin and is still subscribed.
    VELKIN_TRY_VOID(push->Subscribe(origin.starts_with("https://") ? origin : std::string_view(), req.Endpoint,
                                    req.Keys.P256dh, req.Keys.Auth, req.Label, app->clock().now()));
    return countValue(*push);
}

Result<ApiValue> unsubscribe(Host& host, HttpRequest& request) {
    std::shared_ptr<App> app;
    VELKIN_TRY(push, callerPush(host, request, app));
    VELKIN_TRY(req, body<UnsubscribeRequest>(request));
    // An endpoint nobody subscribed is no error; the answer is then the unchanged count.
    push->Unsubscribe(req.Endpoint);
    return countValue(*push);
}

Result<ApiValue> test(Host& host, HttpRequest& request) {
    std::shared_ptr<App> app;
    VELKIN_TRY(push, callerPush(host, request, app));
    // Without this check the page would read ok although no phone could get anything. The ok below
    // means handed over, not delivered.
    if (push->Count() == 0) return fail("no phone is subscribed yet");
    app->pushAlert("Velkin", "Phone notifications are working.", "", "test", App::AlertTest::yes);
    return ApiValue();
}

}  // namespace

void registerPushRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/push/key", wrap([host](HttpRequest& r) { return key(*host, r); }));
    router.handle("POST /api/push/subscribe", wrap([host](HttpRequest& r) { return subscribe(*host, r); }));
    router.handle("POST /api/push/unsubscribe", wrap([host](HttpRequest& r) { return unsubscribe(*host, r); }));
    router.handle("POST /api/push/test", wrap([host](HttpRequest& r) { return test(*host, r); }));
}

}  // namespace velkin
