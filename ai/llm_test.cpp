// The five kinds of AI service against stand-ins on 127.0.0.1 that keep every request: the
// exact requests of each kind, the reading of answers and error answers, the retry chain of the
// OpenAI-compatible kinds, where redirects may lead and that a key never shows in a message.
#include "ai/llm.h"

#include <cstdlib>
#include <deque>

#include <gtest/gtest.h>

#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::standInAnswer;
using testing::standInRedirect;

StandInReply json(int status, const std::string& body) {
    return standInAnswer(status, body, "Content-Type: application/json\r\n");
}

// A service that answers with the given replies in turn (the last one again once they run out).
class Service {
public:
    // There must be at least one reply, because next() reads the front of the queue without
    // checking.
    explicit Service(std::vector<StandInReply> replies)
        : replies_(replies.begin(), replies.end()), server_([this](const StandInRequest&) { return next(); }) {}
    std::string url() const { return server_.url(""); }
    std::vector<StandInRequest> requests() const { return server_.requests(); }
    int connections() const { return server_.connectionCount(); }
    std::uint16_t port() const { return server_.port(); }

private:
    StandInReply next() {
        // The handler is called by the server, so requests that overlap must not take replies from
        // the queue at the same time.
        std::lock_guard lock(mu_);
        // The last reply is never removed, which lets a service with a single reply answer any
        // number of requests.
        if (replies_.size() > 1) {
            StandInReply r = replies_.front();
            replies_.pop_front();
            return r;
        }
        return replies_.front();
    }
    std::mutex mu_;
    std::deque<StandInReply> replies_;
    // Declared last on purpose: the handler uses the mutex and the queue, so they must be built
    // before the server starts and outlive it when it stops.
    HttpStandIn server_;
};

// The endpoint always ends in "/", so each test that uses it unchanged also proves that the slash
// isn't doubled in the request. Remote keeps its default, which is why the OpenAI-compatible
// bodies carry the local server's template switch.
LLMModel modelAt(const Service& service, std::string kind, std::string model, std::string key = {}) {
    LLMModel m;
    m.Endpoint = service.url() + "/";
    m.Kind = std::move(kind);
    m.Model = std::move(model);
    m.Key = std::move(key);
    return m;
}

// The second system turn stands in the middle on purpose: Ollama and OpenAI keep it in its place,
// while Anthropic and Gemini take both out and join them with an empty line.
const std::vector<ChatTurn> conversation = {
    {"system", "Be brief."}, {"user", "hi"}, {"assistant", "hello"}, {"system", "Use English."}, {"user", "and?"}};

// Temperature 0.2 and 150 tokens are fixed here and appear in the expected bodies. The kind must
// be a known one, since an unknown kind has no protocol to call.
Result<std::string> chat(const LLMModel& model, const std::vector<ChatTurn>& turns = conversation,
                         LLMContext context = {}) {
    return llmProtocol(model.Kind)->chat(context, model, turns, 0.2, 150);
}

// ---- the requests of each kind ----

struct RequestCase {
    std::string name;
    std::string kind;
    std::string model;
    std::string key;
    // Chooses between the protocol's list and chat; the turns are used only for a chat.
    bool list;
    std::vector<ChatTurn> turns;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // "" = must be absent
    // An empty text means that the body isn't compared, as for the lists and for Azure without a
    // key.
    std::string body;
};

// The model name goes into the body as it is, space and slash included; escaping applies only
// where a name becomes part of the path.
const std::string openAIBody =
    R"({"model":"m/x y","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
    R"({"role":"assistant","content":"hello"},{"role":"system","content":"Use English."},)"
    R"({"role":"user","content":"and?"}],"max_tokens":150,"temperature":0.2,)"
    R"("chat_template_kwargs":{"enable_thinking":false}})";

// Azure and Gemini put the model into the path, so "dep/1?#" becomes "dep%2F1%3F%23" there and
// can't start a new segment, query or fragment. Anthropic gets an opening user turn when the
// conversation would begin with the assistant or hold no turn but system ones. Gemini's 2.5 Flash
// keeps its 150 tokens with a thinking budget of 0, while 2.5 Pro gets 8 × 150 = 1200. Names are
// matched without regard to case, as the GPT-OSS and Gemini-2.5-Pro cases show.
const std::vector<RequestCase> requestCases = {
    {"ollama list without key", "ollama", "", "", true, {}, "/api/tags", {{"Authorization", ""}}, ""},
    {"ollama list with key", "ollama", "", "k1", true, {}, "/api/tags", {{"Authorization", "Bearer k1"}}, ""},
    {"ollama chat", "ollama", "llama3", "", false, conversation, "/api/chat",
     {{"Authorization", ""}, {"Content-Type", "application/json"}},
     R"({"model":"llama3","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"},)"
     R"({"role":"assistant","content":"hello"},{"role":"system","content":"Use English."},)"
     R"({"role":"user","content":"and?"}],"stream":false,"think":false,"keep_alive":"30m",)"
     R"("options":{"temperature":0.2,"num_ctx":8192,"num_predict":150}})"},
    {"ollama gpt-oss in capitals thinks low", "ollama", "GPT-OSS:20b", "", false, {{"user", "x"}}, "/api/chat", {},
     R"({"model":"GPT-OSS:20b","messages":[{"role":"user","content":"x"}],"stream":false,"think":"low",)"
     R"("keep_alive":"30m","options":{"temperature":0.2,"num_ctx":8192,"num_predict":150}})"},
    {"openai list", "openai", "", "sk-1", true, {}, "/v1/models", {{"Authorization", "Bearer sk-1"}}, ""},
    {"openai chat", "openai", "m/x y", "sk-1", false, conversation, "/v1/chat/completions",
     {{"Authorization", "Bearer sk-1"}, {"X-Title", ""}}, openAIBody},
    {"azure chat", "azure", "dep/1?#", "az", false, {{"user", "x"}},
     "/openai/deployments/dep%2F1%3F%23/chat/completions?api-version=2024-10-21",
     {{"api-key", "az"}, {"Authorization", ""}, {"X-Title", ""}},
     R"({"model":"dep/1?#","messages":[{"role":"user","content":"x"}],"max_tokens":150,"temperature":0.2,)"
     R"("chat_template_kwargs":{"enable_thinking":false}})"},
    {"azure without key", "azure", "d", "", false, {{"user", "x"}},
     "/openai/deployments/d/chat/completions?api-version=2024-10-21", {{"api-key", ""}}, ""},
    {"anthropic list", "anthropic", "", "ak", true, {}, "/v1/models?limit=100",
     {{"x-api-key", "ak"}, {"anthropic-version", "2023-06-01"}, {"Authorization", ""}}, ""},
    {"anthropic chat splits the system turns", "anthropic", "claude", "ak", false, conversation, "/v1/messages",
     {{"x-api-key", "ak"}, {"anthropic-version", "2023-06-01"}},
     R"({"model":"claude","max_tokens":150,"temperature":0.2,"messages":[{"role":"user","content":"hi"},)"
     R"({"role":"assistant","content":"hello"},{"role":"user","content":"and?"}],)"
     R"("system":"Be brief.\n\nUse English."})"},
    {"anthropic opening turn before an assistant turn", "anthropic", "claude", "", false,
     {{"assistant", "earlier"}, {"user", "now"}}, "/v1/messages", {{"x-api-key", ""}},
     R"({"model":"claude","max_tokens":150,"temperature":0.2,"messages":[{"role":"user",)"
     R"j("content":"(start of the conversation)"},{"role":"assistant","content":"earlier"},)j"
     R"({"role":"user","content":"now"}]})"},
    {"anthropic opening turn with only system turns", "anthropic", "c", "", false, {{"system", "s"}}, "/v1/messages", {},
     R"({"model":"c","max_tokens":150,"temperature":0.2,"messages":[{"role":"user",)"
     R"j("content":"(start of the conversation)"}],"system":"s"})j"},
    {"gemini list", "gemini", "", "gk", true, {}, "/v1beta/models?pageSize=100",
     {{"x-goog-api-key", "gk"}, {"Authorization", ""}}, ""},
    {"gemini chat, 2.5 flash keeps the tokens", "gemini", "gemini-2.5-flash", "gk", false, conversation,
     "/v1beta/models/gemini-2.5-flash:generateContent", {{"x-goog-api-key", "gk"}},
     R"({"systemInstruction":{"parts":[{"text":"Be brief.\n\nUse English."}]},"contents":[{"role":"user",)"
     R"("parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"hello"}]},{"role":"user","parts":[)"
     R"({"text":"and?"}]}],"generationConfig":{"temperature":0.2,"maxOutputTokens":150,)"
     R"("thinkingConfig":{"thinkingBudget":0}}})"},
    {"gemini 2.5 pro: eight times the tokens", "gemini", "Gemini-2.5-Pro", "", false, {{"user", "x"}},
     "/v1beta/models/Gemini-2.5-Pro:generateContent", {{"x-goog-api-key", ""}},
     R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generationConfig":{"temperature":0.2,)"
     R"("maxOutputTokens":1200}})"},
    {"gemini model name escaped", "gemini", "a b/c", "", false, {{"user", "x"}},
     "/v1beta/models/a%20b%2Fc:generateContent", {},
     R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generationConfig":{"temperature":0.2,)"
     R"("maxOutputTokens":150}})"},
};

TEST(LLMRequests, EachKindSendsExactlyItsRequest) {
    for (const auto& c : requestCases) {
        SCOPED_TRACE(c.name);
        // Each kind reads "{}" as an empty list or an empty text, not as an error, so a failure
        // here comes from the request.
        Service service({json(200, "{}")});
        LLMModel model = modelAt(service, c.kind, c.model, c.key);
        const LLMProtocol* protocol = llmProtocol(c.kind);
        ASSERT_NE(protocol, nullptr);
        if (c.list) {
            ASSERT_TRUE(protocol->list(LLMContext{}, model));
        } else {
            auto answer = protocol->chat(LLMContext{}, model, c.turns, 0.2, 150);
            ASSERT_TRUE(answer) << answer.error().message();
        }
        auto requests = service.requests();
        // Exactly one request: an accepted answer must not set off a retry.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].line, (c.list ? "GET " : "POST ") + c.target + " HTTP/1.1");
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(requests[0].header(name), value) << name;
            if (value.empty()) {
                // A missing header and an empty one both read as "", so absence is checked in the
                // raw head. The line break before the name and the colon after it keep "api-key"
                // from being found inside "x-api-key"; lower case on both sides covers any
                // spelling.
                EXPECT_EQ(StandInRequest::lowerCase(requests[0].head).find("\r\n" + StandInRequest::lowerCase(name) + ":"),
                          std::string::npos)
                    << name;
            }
        }
        if (!c.body.empty()) {
            EXPECT_EQ(requests[0].body, c.body);
        }
        // A list request has no body and so must not announce a type for one.
        if (c.list) {
            EXPECT_EQ(requests[0].header("Content-Type"), "");
        }
    }
}

TEST(LLMRequests, AnEndpointGivenWithItsVersionIsNotGivenItTwice) {
    struct Case {
        std::string kind;
        bool list;
        std::string basePath;  // after the stand-in's address
        std::string target;
    };
    // The base path is left alone unless its last segment is the very one the kind would add.
    // "/apiv1" therefore still gets "/v1", and so does Gemini at "/v1", whose own segment is
    // "v1beta". For Ollama and Azure the segment in question is "api" or "openai".
    const Case cases[] = {
        {"openai", true, "/v1", "/v1/models"},
        {"openai", true, "/v1/", "/v1/models"},
        {"openai", false, "/v1", "/v1/chat/completions"},
        {"openai", true, "/proxy", "/proxy/v1/models"},
        {"openai", true, "/proxy/v1", "/proxy/v1/models"},
        {"openai", true, "/apiv1", "/apiv1/v1/models"},  // a whole segment only
        {"anthropic", true, "/v1", "/v1/models?limit=100"},
        {"anthropic", false, "/v1", "/v1/messages"},
        {"gemini", true, "/v1beta", "/v1beta/models?pageSize=100"},
        {"gemini", true, "/v1", "/v1/v1beta/models?pageSize=100"},
        {"ollama", true, "/api", "/api/tags"},
        {"azure", false, "/openai", "/openai/deployments/d/chat/completions?api-version=2024-10-21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " at " + c.basePath);
        Service service({json(200, "{}")});
        LLMModel model = modelAt(service, c.kind, "d");
        // Replaces the endpoint of modelAt, whose added slash would hide the difference between
        // "/v1" and "/v1/".
        model.Endpoint = service.url() + c.basePath;
        if (c.list) {
            ASSERT_TRUE(llmProtocol(c.kind)->list(LLMContext{}, model));
        } else {
            ASSERT_TRUE(chat(model, {{"user", "x"}}));
        }
        auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].line, (c.list ? "GET " : "POST ") + c.target + " HTTP/1.1");
    }
}

TEST(LLMRequests, GeminiTokenFloorAndOpenRouterTitle) {
    Service service({json(200, "{}")});
    LLMModel pro = modelAt(service, "gemini", "gemini-pro");
    ASSERT_TRUE(llmProtocol("gemini")->chat(LLMContext{}, pro, {{"user", "x"}}, 0, 100));
    // Eight times 100 tokens would be 800, so the floor of 1024 applies. The closing brace in the
    // search text shows that no thinking settings follow the limit.
    EXPECT_NE(service.requests()[0].body.find(R"("maxOutputTokens":1024})"), std::string::npos);

    // The title goes with any address naming the OpenRouter host; a remote one also leaves out
    // the local server's template switch.
    LLMModel routed = modelAt(service, "openai", "m", "k");
    routed.Endpoint = service.url() + "/openrouter.ai";
    routed.Remote = true;
    ASSERT_TRUE(chat(routed, {{"user", "x"}}));
    // The second request, because the same service has already served the Gemini chat.
    auto request = service.requests()[1];
    EXPECT_EQ(request.line, "POST /openrouter.ai/v1/chat/completions HTTP/1.1");
    EXPECT_EQ(request.header("X-Title"), "Velkin");
    EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":150,"temperature":0.2})");
}

// ---- answers ----

struct AnswerCase {
    std::string name;
    std::string kind;
    bool list;
    StandInReply reply;
    std::string want;   // the answer text, the names joined by ",", or the error text
    bool wantError;
};

// Builds an answer of exactly the given size. The frame takes 23 + 3 = 26 bytes, which is why the
// expected text is 26 shorter than the limit; a smaller size would wrap around in the subtraction.
std::string bigAnswer(std::size_t size) {
    std::string head = R"({"message":{"content":")";
    std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Names are expected in the order received, here "b,a": the protocols don't sort, listModelNames
// does. Member names match in any case, so "NAME" is read as well. Only 200 counts as success, so
// 204 is an error. An answer one byte over the limit loses its final brace and fails as incomplete
// JSON instead of passing as a shortened text.
const std::vector<AnswerCase> answerCases = {
    {"ollama names", "ollama", true, json(200, R"({"models":[{"name":"b"},{"NAME":"a"}]})"), "b,a", false},
    {"ollama chat", "ollama", false, json(200, R"({"message":{"role":"assistant","content":"hi <b>"}})"), "hi <b>", false},
    {"ollama answer lacking members", "ollama", false, json(200, R"({"done":true})"), "", false},
    {"openai ids", "openai", true, json(200, R"({"data":[{"id":"gpt-b"},{"id":"gpt-a"}]})"), "gpt-b,gpt-a", false},
    {"openai first choice", "openai", false,
     json(200, R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})"), "one", false},
    {"openai without choices", "openai", false, json(200, R"({"choices":[]})"), "", false},
    {"openai content parts are no text", "openai", false,
     json(200, R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})"),
     R"(json: cannot unmarshal list into field "choices[0].message.content" of type string)", true},
    {"anthropic text parts only", "anthropic", false,
     json(200, R"({"content":[{"type":"thinking","text":"hmm"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})"),
     "ab", false},
    {"anthropic ids", "anthropic", true, json(200, R"({"data":[{"id":"claude-x"}]})"), "claude-x", false},
    {"gemini parts joined", "gemini", false,
     json(200, R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},{"content":{"parts":[{"text":"c"}]}}]})"),
     "ab", false},
    {"gemini without candidates", "gemini", false, json(200, R"({})"), "", false},
    {"gemini lists generating models without their prefix", "gemini", true,
     json(200, R"({"models":[{"name":"models/gemini-a","supportedGenerationMethods":["generateContent"]},)"
               R"({"name":"models/embed","supportedGenerationMethods":["embedContent"]},)"
               R"({"name":"plain","supportedGenerationMethods":["countTokens","generateContent"]}]})"),
     "gemini-a,plain", false},
    {"401 error object", "openai", false, json(401, R"({"error":{"message":"Incorrect API key","type":"x"}})"),
     "the service refused the API key (Incorrect API key)", true},
    {"403 text error", "gemini", true, json(403, R"({"error":"forbidden here"})"),
     "the service refused the API key (forbidden here)", true},
    {"429 with its body", "anthropic", false, json(429, R"({"type":"error","message":"slow down"})"),
     "the service says you've reached a limit: slow down", true},
    {"500 plain text cut at 200", "ollama", false, standInAnswer(500, "  " + std::string(250, 'x') + "\n"),
     "the AI service returned HTTP 500: " + std::string(200, 'x') + "…", true},
    {"500 empty body", "ollama", false, standInAnswer(500, ""), "the AI service returned HTTP 500: ", true},
    {"other 2xx", "ollama", true, json(204, ""), "the AI service returned HTTP 204: ", true},
    {"error object without a message", "openai", true, json(400, R"({"error":{"code":5},"message":"top"})"),
     "the AI service returned HTTP 400: top", true},
    {"not JSON", "ollama", false, standInAnswer(200, "<html>oops</html>"), "invalid character '<' at offset 0", true},
    {"exactly 4 MiB decodes", "ollama", false, json(200, bigAnswer(llmAnswerLimit)),
     std::string(llmAnswerLimit - 26, 'a'), false},
    {"4 MiB and one byte is cut", "ollama", false, json(200, bigAnswer(llmAnswerLimit + 1)), "unexpected EOF", true},
};

TEST(LLMAnswers, ReadOrRefusedWithTheirTexts) {
    for (const auto& c : answerCases) {
        SCOPED_TRACE(c.name);
        Service service({c.reply});
        LLMModel model = modelAt(service, c.kind, "m");
        std::string got;
        // Lists and chats have different result types; both are brought down to one text or one
        // error, so the table can be checked in one place.
        std::optional<Error> error;
        if (c.list) {
            auto names = llmProtocol(c.kind)->list(LLMContext{}, model);
            if (names) {
                // Joined without sorting, so the order in which the protocol returned the names
                // stays visible.
                for (const auto& n : *names) got += (got.empty() ? "" : ",") + n;
            } else {
                error = names.error();
            }
        } else {
            auto text = chat(model, {{"user", "x"}});
            if (text) {
                got = *text;
            } else {
                error = text.error();
            }
        }
        if (c.wantError) {
            // Only the beginning is printed, because an answer can be as long as the limit.
            ASSERT_TRUE(error) << got.substr(0, 100);
            EXPECT_EQ(error->message(), c.want);
        } else {
            ASSERT_FALSE(error) << error->message();
            EXPECT_EQ(got.size(), c.want.size());
            // Compared outside the macro, since EXPECT_EQ would print both texts in full on a
            // failure, megabytes in the largest case.
            EXPECT_TRUE(got == c.want) << got.substr(0, 100);
        }
    }
}

TEST(LLMAnswers, TransportFailuresAndDeadlines) {
    // Nothing listens: the transport's own message, unchanged by an empty key.
    std::uint16_t closedPort = 0;
    {
        // The service is gone at the end of the block, so its port refuses connections. The number
        // has to be taken while it still exists.
        Service gone({json(200, "{}")});
        closedPort = gone.port();
    }
    LLMModel nowhere{.Endpoint = "http://127.0.0.1:" + std::to_string(closedPort), .Kind = "ollama", .Model = "m"};
    auto refused = chat(nowhere);
    ASSERT_FALSE(refused);
    // Only the address is looked for, as the rest of the wording belongs to the transport.
    EXPECT_NE(refused.error().message().find("127.0.0.1"), std::string::npos) << refused.error().message();

    // A service that stalls or trickles past the caller's deadline ends with the context's error.
    StandInReply stall = json(200, R"({"message":{"content":"late"}})");
    // Nothing arrives before the deadline here, while the other reply sends its head at once and
    // then only 6 of the 100 bytes it announced. The deadline must therefore end both the wait for
    // an answer and the reading of its body.
    stall.delay = 3s;
    StandInReply trickle{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"mess", 0ms, std::string::npos, 3s};
    for (const StandInReply& reply : {stall, trickle}) {
        Service slow({reply});
        // Made anew for each service, because the 400 ms run from this point and a shared deadline
        // would already have passed for the second one.
        LLMContext context{Deadline::after(400ms)};
        auto answer = chat(modelAt(slow, "ollama", "m"), conversation, context);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "context deadline exceeded");
        // Callers can tell a timeout by its code, so the code is checked beside the text.
        EXPECT_TRUE(answer.error().is(ErrorCode::timeout));
    }
}

TEST(LLMAnswers, OpenAICompatibleRetryChain) {
    // Each refusal names what the service objects to, and the next request changes just that:
    // first the token member gets its other name, then the temperature is left out. The name is
    // found in capitals too. The third refusal names neither, so it is returned as the result.
    Service service({json(400, R"({"error":{"message":"Use MAX_COMPLETION_TOKENS instead"}})"),
                     json(400, R"({"error":{"message":"Unsupported value: 'temperature'"}})"),
                     json(400, R"({"error":{"message":"still wrong"}})")});
    auto answer = chat(modelAt(service, "openai", "o1"), {{"user", "x"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the AI service returned HTTP 400: still wrong");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string start = R"({"model":"o1","messages":[{"role":"user","content":"x"}],)";
    const std::string local = R"("chat_template_kwargs":{"enable_thinking":false}})";
    // The changes add up. The third body keeps max_completion_tokens from the first retry and also
    // lacks the temperature; going back to the original body for each retry would bring the first
    // refusal again.
    EXPECT_EQ(requests[0].body, start + R"("max_tokens":150,"temperature":0.2,)" + local);
    EXPECT_EQ(requests[1].body, start + R"("max_completion_tokens":150,"temperature":0.2,)" + local);
    EXPECT_EQ(requests[2].body, start + R"("max_completion_tokens":150,)" + local);

    // Azure goes through the same loop; an error of another kind ends it at once.
    Service azure({json(400, R"({"error":{"message":"temperature is not supported"}})"),
                   json(200, R"({"choices":[{"message":{"content":"ok"}}]})")});
    auto azureAnswer = chat(modelAt(azure, "azure", "d", "k"), {{"user", "x"}});
    ASSERT_TRUE(azureAnswer) << azureAnswer.error().message();
    EXPECT_EQ(*azureAnswer, "ok");
    // The first refusal is about the temperature alone, so one retry is enough; the steps depend
    // on the message and not on a fixed order.
    EXPECT_EQ(azure.requests().size(), 2u);
    // The text speaks of the temperature, but the status is 500: only a 400 is answered with a
    // changed request.
    Service once({json(500, "temperature too high")});
    EXPECT_FALSE(chat(modelAt(once, "openai", "m"), {{"user", "x"}}));
    EXPECT_EQ(once.requests().size(), 1u);
}

// ---- keys stay with the configured address ----

TEST(LLMKeys, RedirectsOnlyWithinTheOrigin) {
    // Stands for another address that would gladly answer. It lives through the whole test, so its
    // connection count at the end covers every redirect.
    Service other({json(200, R"({"data":[{"id":"stolen"}]})")});
    // A redirect without a host stays with the same origin and is followed.
    Service service({standInRedirect(307, "/moved/v1/models"), json(200, R"({"data":[{"id":"m1"}]})")});
    auto names = llmProtocol("openai")->list(LLMContext{}, modelAt(service, "openai", "", "sk-secret"));
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, std::vector<std::string>{"m1"});
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line, "GET /moved/v1/models HTTP/1.1");
    // The key goes along to the new path, since the origin is the one it was configured for.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-secret");

    // Another port is another origin: the key goes nowhere. A shared server follows none at all.
    const std::string refusal =
        "the AI service redirected to another address; set that address in Settings → AI assistant";
    // These kinds send the key in different headers, so the refusal has to happen before any
    // request to the new address is built, whichever header is used.
    for (std::string kind : {"anthropic", "gemini", "azure", "openai"}) {
        SCOPED_TRACE(kind);
        Service away({standInRedirect(302, other.url() + "/v1/x")});
        auto answer = chat(modelAt(away, kind, "m", "sk-secret"), {{"user", "x"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), refusal);
    }
    // This redirect stays within the origin and would be followed by default, so only the
    // context's rule can be the reason for the refusal.
    Service inside({standInRedirect(308, "/again")});
    auto answer = chat(modelAt(inside, "ollama", "m", "k"), {{"user", "x"}},
                       LLMContext{.redirects = LLMRedirects::none});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), refusal);
    EXPECT_EQ(inside.requests().size(), 1u);
    // Connections are counted instead of requests: not even an opened connection without a request
    // is allowed.
    EXPECT_EQ(other.connections(), 0);
}

TEST(LLMKeys, EchoedKeyIsMaskedInEveryText) {
    const std::string key = "sk-echoed-123";
    // The three statuses lead to three different texts, the refused key, the limit and the general
    // HTTP error, and each of them quotes the service's message.
    for (int status : {401, 429, 500}) {
        SCOPED_TRACE(status);
        // The body must repeat the key exactly as the model has it, since the masking looks for
        // that very text.
        Service service({json(status, R"({"error":{"message":"Invalid key sk-echoed-123 given"}})")});
        auto answer = chat(modelAt(service, "openai", "m", key), {{"user", "x"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message().find(key), std::string::npos) << answer.error().message();
        EXPECT_NE(answer.error().message().find("Invalid key … given"), std::string::npos) << answer.error().message();
    }
    // Each occurrence gets its own mark, so two keys in a row give two. An empty key must be left
    // out of the search, because an empty text would be found at every position.
    EXPECT_EQ(maskKey("a KEY b KEYKEY", "KEY"), "a … b ……");
    EXPECT_EQ(maskKey("unchanged", ""), "unchanged");
}

// A service on this computer is reached directly; one on another computer through the
// environment's proxy for its scheme.
TEST(LLMKeys, ProxyOnlyForOtherComputers) {
    Service proxy({json(200, R"({"models":[{"name":"via-proxy"}]})")});
    Service local({json(200, R"({"models":[{"name":"direct"}]})")});
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    auto direct = llmProtocol("ollama")->list(LLMContext{}, modelAt(local, "ollama", ""));
    LLMModel localhost = modelAt(local, "ollama", "");
    // The same server by name, because "localhost" must bypass the proxy just as the numeric
    // address does.
    localhost.Endpoint = "http://localhost:" + std::to_string(local.port());
    auto named = llmProtocol("ollama")->list(LLMContext{}, localhost);
    // The host needn't exist or resolve, as the proxy receives the whole address and answers in
    // its place.
    LLMModel remote{.Endpoint = "http://ai.example.net:11434", .Kind = "ollama", .Remote = true};
    auto proxied = llmProtocol("ollama")->list(LLMContext{}, remote);
    ::setenv("NO_PROXY", "localhost, 192.0.2.1", 1);
    LLMModel excluded{.Endpoint = "http://192.0.2.1:11434", .Kind = "ollama", .Remote = true};
    // The address is from a range reserved for documentation, so nobody should answer a direct
    // connection; the short deadline keeps the attempt from holding up the test.
    auto excepted = llmProtocol("ollama")->list(LLMContext{.deadline = Deadline::after(300ms)}, excluded);
    ::unsetenv("NO_PROXY");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("HTTPS_PROXY");
    // The checks wait until the variables are unset: a failing ASSERT leaves the test at once and
    // would otherwise leave the proxy in place for the tests after it.
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(*direct, std::vector<std::string>{"direct"});
    ASSERT_TRUE(named) << named.error().message();
    ASSERT_TRUE(proxied) << proxied.error().message();
    EXPECT_EQ(*proxied, std::vector<std::string>{"via-proxy"});
    EXPECT_FALSE(excepted);
    // One request in all: the two local services and the excluded one didn't pass through the
    // proxy.
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy gets the full address in the request line, where a direct request has only the path.
    EXPECT_EQ(proxy.requests()[0].line, "GET http://ai.example.net:11434/api/tags HTTP/1.1");
}

// ---- helpers ----

TEST(LLMHelpers, ApiMessageAndPathSegments) {
    // The order of choice is the message inside the error object, the error as plain text, the
    // top-level message, then the whole body. An empty or non-text value counts as missing, so
    // {"message":7} comes back as it is. The cut applies only beyond 200 characters: 200 stay
    // whole, 201 lose one and gain the ellipsis.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {R"({"error":{"message":"nested"},"message":"top"})", "nested"},
        {R"({"error":"plain","message":"top"})", "plain"},
        {R"({"error":"","message":"top"})", "top"},
        {R"({"error":{"message":""},"message":"top"})", "top"},
        {R"({"error":[1]})", R"({"error":[1]})"},
        {R"(["list"])", R"(["list"])"},
        {R"({"message":7})", R"({"message":7})"},
        {"  Bad Gateway \n", "Bad Gateway"},
        {"", ""},
        {std::string(201, 'e'), std::string(200, 'e') + "…"},
        {std::string(200, 'e'), std::string(200, 'e')},
    };
    for (const auto& [body, want] : messages) EXPECT_EQ(apiMessage(body), want) << body;

    EXPECT_EQ(escapePathSegment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(escapePathSegment("llama3.1:8b-q4_K~x@y"), "llama3.1:8b-q4_K~x@y");
    // Escaping works on bytes, so the two UTF-8 bytes of "é" give two escapes. The percent sign is
    // escaped as well, otherwise a name containing one could be read as an escape.
    EXPECT_EQ(escapePathSegment("é%"), "%C3%A9%25");

    EXPECT_EQ(llmKindNames(), (std::vector<std::string_view>{"ollama", "openai", "azure", "anthropic", "gemini"}));
    // A kind without a list has a null function here, so a caller must check it before calling;
    // Azure is the one in the table that lacks it.
    EXPECT_EQ(llmProtocol("azure")->list, nullptr);
    EXPECT_TRUE(llmProtocol("openai")->needsKey);
    EXPECT_FALSE(llmProtocol("ollama")->needsKey);
    // Kinds are matched exactly, capitals included, unlike the model names.
    EXPECT_EQ(llmProtocol("OpenAI"), nullptr);
    LLMModel model{.Endpoint = "http://x", .Kind = "ollama", .Model = "m", .Key = "secret", .Remote = true};
    // Neither the key nor the Remote flag is written, so a model can be turned into JSON without
    // giving its key away.
    EXPECT_EQ(toJsonText(model), R"({"endpoint":"http://x","kind":"ollama","model":"m"})");
}

}  // namespace
}  // namespace velkin
