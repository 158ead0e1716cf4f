/*
 * Answers the page's requests to the AI assistant: finding local servers, testing a service entry,
 * asking about a conversation, suggesting a reply, dismissing the digest and warming the model.
 * Each route first resolves the caller's App, then hands over to the functions in ai/ and turns
 * their result into JSON. The test route does the most itself, since it must check the address and
 * settle the key before it contacts a service. Asking and suggesting run with no deadline but stop
 * when the browser leaves, whereas a test has a fixed time limit.
 */
#include "api/llm_routes.h"

#include <thread>

#include "ai/digest.h"
#include "ai/llm.h"
#include "ai/llm_choice.h"
#include "ai/suggest.h"
#include "ai/summary.h"
#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_json.h"
#include "core/store.h"
#include "platform/http_client.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Bounds the whole test, as the deadline is made once and handed on in the context.
constexpr auto testTimeout = std::chrono::seconds(20);

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// An empty key passes, because testService then looks for a stored one or accepts that none is
// needed. Whitespace inside a key is refused; testService has already trimmed the ends.
bool keyLooksRight(std::string_view key) {
    return key.size() <= 4096 && key.find_first_of(" \t\r\n") == std::string_view::npos;
}

// The stored key of the entry being tested, only while the request names the address and kind
// it was saved with: a stored key never goes to an address the user did not save it for.
std::string storedKeyFor(App& app, const LLMProvider& request, std::string_view endpoint) {
    Settings settings = app.store().Settings();
    if (!settings.LLM.Providers) return {};
    for (const auto& saved : *settings.LLM.Providers) {
        if (saved.ID != request.ID) continue;
        // The id alone is not enough: a changed address or kind gives an empty key, and the search
        // ends there. The comparison is exact, against an address already trimmed of spaces and
        // trailing slashes.
        if (saved.Endpoint != endpoint || saved.Kind != request.Kind) return {};
        return app.secrets().Get(llmKeySecret(saved.ID));
    }
    return {};
}

Result<ApiValue> modelsAnswer(const std::vector<std::string>& names) {
    return objectValue([&](JsonWriter& w) { w.member("models", names); });
}

// Checks run from the cheapest to the one that goes over the network: kind, address form, where
// the service may be, key, and then a real call. On success the answer is a list of model names
// the page can offer.
Result<ApiValue> testService(App& app, const LLMProvider& request) {
    const LLMProtocol* protocol = llmProtocol(request.Kind);
    if (!protocol) return fail("unknown kind of AI service");
    std::string endpoint = withoutTrailingSlashes(trimSpace(request.Endpoint));
    auto address = parseAddress(endpoint);
    if (!address || address->host.empty() || (address->scheme != "http" && address->scheme != "https") ||
        address->hasUser || endpoint.find_first_of("?#") != std::string::npos) {
        return fail("the address must be a web address like https://api.example.com");
    }
    bool local = isLoopbackEndpoint(endpoint);
    // Plain http is accepted for a loopback address alone. In server mode a remote service is
    // refused even over https.
    if (!local && (app.server || address->scheme != "https")) {
        return fail("a service on another computer must use https (and a shared server only uses AI on its own computer)");
    }
    // In server mode "this computer" is the server, so a loopback address also needs the
    // operator's approval.
    if (local && app.server && !operatorApprovedEndpoint(endpoint)) return fail(std::string(notOperatorApprovedText));
    std::string key(trimSpace(request.Key));
    if (!keyLooksRight(key)) return fail("that API key doesn't look right");
    // A key typed into the request wins; the stored one is looked up just when the field was left
    // blank, so a saved entry can be tested without entering its key again.
    if (key.empty()) key = storedKeyFor(app, request, endpoint);
    if (protocol->needsKey && !local && key.empty()) return fail("this service needs an API key");
    LLMContext context = llmContextFor(app, Deadline::after(testTimeout));
    LLMModel model;
    model.Endpoint = endpoint;
    model.Kind = request.Kind;
    model.Model = std::string(trimSpace(request.Model));
    model.Key = key;
    model.Remote = !local;
    // Where the protocol can list models, the listing itself proves that address and key work, and
    // no model name is needed.
    if (protocol->list) {
        VELKIN_TRY(names, listModelNames(context, model));
        return modelsAnswer(names);
    }
    // Without a listing, the one way to test is to send a short chat, and that needs a model name.
    // The reply text is dropped; getting one is the proof, and the entered name goes back as a
    // list of one.
    if (model.Model.empty()) return fail("enter the deployment name as the model");
    VELKIN_TRY(answer, llmChatTurns(context, {{"user", "Say OK."}}, 8, 0, model));
    (void)answer;
    return modelsAnswer({model.Model});
}

struct AskRequest {
    std::string Account;
    std::string JID;
    std::int64_t Minutes = 0;
    std::string Question;
    bool FeedOnly = false;
};
Result<void> fromJson(const JsonObjectReader& in, AskRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("minutes", v.Minutes),
                     jsonField("question", v.Question), jsonField("feedOnly", v.FeedOnly));
}

constexpr std::int64_t longestWindowMinutes = 129600;  // 90 days

// A browser that has gone reads no answer: the service's request ends with it.
Cancelled whileAsked(const HttpRequest& request) {
    // Holds the request by reference, so the returned check must not outlive the handler that made
    // it.
    return [&request] { return request.clientGone(); };
}

Result<ApiValue> ask(App& app, const AskRequest& request, HttpRequest& http) {
    // Both ends are allowed: 1 and 129600 pass, 0 and 129601 fail. A request without minutes keeps
    // the default 0 and is refused here.
    if (request.Minutes < 1 || request.Minutes > longestWindowMinutes) {
        return fail("time window must be between 1 minute and 90 days");
    }
    VELKIN_TRY(answer, Summarize(app, Deadline::never(), request.Account, request.JID,
                                 std::chrono::minutes(request.Minutes), request.FeedOnly, request.Question,
                                 whileAsked(http)));
    return objectValue([&](JsonWriter& w) {
        w.member("count", answer.count);
        w.member("text", answer.text);
    });
}

struct SuggestRequest {
    std::string Account;
    std::string JID;
    std::string UID;
};
Result<void> fromJson(const JsonObjectReader& in, SuggestRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("uid", v.UID));
}

}  // namespace

void registerLLMRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("GET /api/llm/detect", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      // The App isn't used further, but a caller without one is turned away before
                      // the search for servers starts.
                      VELKIN_TRY(app, callerApp(*host, request));
                      (void)app;
                      std::vector<LLMModel> found = DetectLLMs();
                      // Finding nothing is answered as JSON null and not as an empty list, so the
                      // page must handle both shapes.
                      if (found.empty()) return ApiValue::raw("null");
                      return ApiValue(found);
                  }));
    router.handle("POST /api/llm/test", appRoute<LLMProvider>(host, [](App& app, const LLMProvider& request) {
                      return testService(app, request);
                  }));
    router.handle("POST /api/llm/ask", appRoute<AskRequest>(host, ask));
    router.handle("POST /api/llm/suggest", appRoute<SuggestRequest>(host, [](App& app, const SuggestRequest& r, HttpRequest& http) -> Result<ApiValue> {
                      VELKIN_TRY(result, SuggestReply(app, Deadline::never(), r.Account, r.JID, r.UID, whileAsked(http)));
                      return ApiValue(result);
                  }));
    router.handle("POST /api/digest/dismiss", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      DismissDigest(*app);
                      return ApiValue();
                  }));
    // Loading runs on a detached thread whose result is dropped, so the answer says that warming
    // began, not that it worked. The thread captures app by value because the handler's own
    // variable is gone once it returns.
    router.handle("POST /api/llm/warm", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      // Its own deadline, not the request's: the answer goes at once.
                      std::thread([app] { (void)WarmLLM(*app); }).detach();
                      return ApiValue();
                  }));
}

}  // namespace velkin
