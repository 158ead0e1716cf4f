// Choosing the AI service and model: the consent and address rules, the legacy endpoint, local
// servers found on their ports, the answer's reasoning blocks and the process-wide warm-up.
#include "ai/llm_choice.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/http_stand_in.h"

// The cases name only the members they are about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;
using testing::StandInRequest;
using testing::standInAnswer;

// Each answer built here has status 200, so a case in this file fails by what the body says or
// because nothing listens, not by an error status.
testing::StandInReply json(const std::string& body) {
    return standInAnswer(200, body, "Content-Type: application/json\r\n");
}

// An Ollama-shaped and an OpenAI-shaped server whose lists are out of order.
struct LocalServers {
    // The target decides the answer: a chat gets a text that still carries a reasoning block,
    // anything else gets the model list. qwen3 stands before llama3, so a test that expects
    // "llama3" also proves the sorting.
    HttpStandIn ollama{[](const StandInRequest& r) {
        if (r.target() == "/api/chat") return json(R"({"message":{"content":"<think>hm</think> OK"}})");
        return json(R"({"models":[{"name":"qwen3"},{"name":"llama3"}]})");
    }};
    // Every request gets the list, a chat included, so this server can be listed and chosen but
    // gives no usable chat answer.
    HttpStandIn studio{[](const StandInRequest&) { return json(R"({"data":[{"id":"z-model"},{"id":"b-model"}]})"); }};
    // Ollama comes first, as in the usual probes. The order matters: with no model named, the
    // first model of the first server wins.
    std::vector<LLMProbe> probes() const { return {{ollama.url(""), "ollama"}, {studio.url(""), "openai"}}; }
};

std::vector<LLMProbe> nothingThere() {
    std::uint16_t port;
    {
        HttpStandIn gone([](const StandInRequest&) { return json("{}"); });
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    return {{url, "ollama"}, {url, "openai"}};
}

TEST(LLMChoice, AddressesAndKinds) {
    const std::vector<std::pair<std::string, bool>> loopback = {
        {"http://localhost:11434", true},    {"http://127.0.0.1", true},          {"https://127.8.9.1:1/x", true},
        {"http://[::1]:8080", true},         {"http://[::ffff:127.0.0.1]", true}, {"http://LOCALHOST", false},
        {"http://localhost.example.com", false}, {"https://api.example.com", false}, {"not an address", false},
        {"http://10.0.0.1:11434", false},
    };
    for (const auto& [address, want] : loopback) EXPECT_EQ(isLoopbackEndpoint(address), want) << address;
    // Only the port decides, with or without a trailing slash; an address without a port is
    // "openai".
    EXPECT_EQ(kindFor("http://127.0.0.1:11434"), "ollama");
    EXPECT_EQ(kindFor("http://localhost:11434/"), "ollama");
    EXPECT_EQ(kindFor("http://127.0.0.1:1234"), "openai");
    EXPECT_EQ(kindFor("http://127.0.0.1"), "openai");

    ::setenv("VELKIN_AI_ENDPOINTS", "http://127.0.0.1:8080/, https://localhost:9443", 1);
    // Setting the variable changes nothing by itself, because the list is kept after it was read.
    reloadOperatorEndpoints();
    const std::vector<std::pair<std::string, bool>> approved = {
        {"http://127.0.0.1:11434", true}, {"http://localhost:11434/", true}, {"http://127.0.0.1:1234", true},
        {"http://localhost:1234", true},  {"http://127.0.0.1:8080", true},   {"https://localhost:9443/v1", true},
        {"http://localhost:8080", false}, {"https://127.0.0.1:11434", false}, {"http://127.0.0.1:9999", false},
        {"http://127.0.0.2:11434", false},
    };
    for (const auto& [address, want] : approved) EXPECT_EQ(operatorApprovedEndpoint(address), want) << address;
    ::unsetenv("VELKIN_AI_ENDPOINTS");
    // Leaves the plain list for the tests that follow, and shows that a new reading replaces the
    // old entries instead of adding to them.
    reloadOperatorEndpoints();
    EXPECT_FALSE(operatorApprovedEndpoint("http://127.0.0.1:8080"));
}

TEST(LLMChoice, ConfiguredServices) {
    LocalServers local;
    auto secrets = memSecrets();
    // The secret is filed under the provider's ID, so the services called "keyed" find a key and
    // those called "x" have none.
    ASSERT_TRUE(secrets->Set(llmKeySecret("keyed"), "sk-1"));
    struct Case {
        std::string name;
        LLMProvider provider;
        AIPlace place;
        std::string want;  // the model chosen, or the error
        bool error;
    };
    // The model is always named here, so choosing one of these services needs no model list from
    // its address.
    auto remote = [](std::string id, std::string endpoint, bool allow) {
        return LLMProvider{.ID = std::move(id), .Label = "Cloud", .Kind = "openai", .Endpoint = std::move(endpoint),
                           .Model = "m", .AllowRemote = allow};
    };
    const std::string ollama = local.ollama.url("");
    // The errors also fix the order of the checks: the first two services have no key either, yet
    // consent and https are reported before the key is. The unapproved one is a live loopback
    // server, refused only because its port is neither usual nor listed.
    const std::vector<Case> cases = {
        {"remote not allowed", remote("x", "https://api.example.com", false), AIPlace::desktop,
         "Cloud hasn't been allowed to receive your chat text (Settings → AI assistant)", true},
        {"remote over http", remote("x", "http://api.example.com", true), AIPlace::desktop,
         "Cloud isn't reached over https", true},
        {"remote without key", remote("x", "https://api.example.com", true), AIPlace::desktop,
         "Cloud needs an API key (Settings → AI assistant)", true},
        {"remote with key", remote("keyed", "https://api.example.com", true), AIPlace::desktop, "m", false},
        {"remote on a shared server", remote("keyed", "https://api.example.com", true), AIPlace::sharedServer,
         "a shared server only uses AI on its own computer", true},
        {"unapproved port on a shared server",
         {.ID = "l", .Label = "Box", .Kind = "ollama", .Endpoint = ollama, .Model = "m"}, AIPlace::sharedServer,
         "a shared server only uses the AI services its operator set up", true},
        {"local without model takes the first sorted",
         {.ID = "l", .Label = "Box", .Kind = "ollama", .Endpoint = ollama}, AIPlace::desktop, "llama3", false},
        {"local kind without list and no model",
         {.ID = "l", .Label = "Box", .Kind = "azure", .Endpoint = ollama}, AIPlace::desktop,
         "couldn't find out which models Box offers; choose one in Settings → AI assistant", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no local server to detect, a fallback can't pass for the configured service.
        LLMChoiceInputs inputs{.settings = {}, .secrets = secrets.get(), .place = c.place, .probes = nothingThere()};
        inputs.settings.Providers = std::vector<LLMProvider>{c.provider};
        // Without a matching active ID the provider would be ignored and the choice would fall to
        // the probes.
        inputs.settings.Active = c.provider.ID;
        auto model = pickLLM(LLMContext{}, inputs);
        if (c.error) {
            ASSERT_FALSE(model) << model->Model;
            EXPECT_EQ(model.error().message(), c.want);
        } else {
            ASSERT_TRUE(model) << model.error().message();
            EXPECT_EQ(model->Model, c.want);
            EXPECT_EQ(model->Label, c.provider.Label);
            EXPECT_EQ(model->Remote, !isLoopbackEndpoint(c.provider.Endpoint));
            EXPECT_EQ(model->AllowEncrypted, !model->Remote);
        }
    }
    // The table doesn't look at the key, so this checks that the stored secret reaches the chosen
    // model.
    LLMChoiceInputs keyed{.settings = {}, .secrets = secrets.get()};
    keyed.settings.Providers = std::vector<LLMProvider>{remote("keyed", "https://api.example.com", true)};
    keyed.settings.Active = "keyed";
    EXPECT_EQ(pickLLM(LLMContext{}, keyed)->Key, "sk-1");
}

TEST(LLMChoice, LocalServers) {
    LocalServers local;
    auto found = DetectLLMs(local.probes());
    ASSERT_EQ(found.size(), 4u);
    // The servers keep the order of the probes and only the models within each are sorted; sorting
    // all four together would put b-model first. The text also shows that nothing beyond endpoint,
    // kind and model is written.
    EXPECT_EQ(toJsonText(found), "[{\"endpoint\":\"" + local.ollama.url("") + R"(","kind":"ollama","model":"llama3"},)" +
                                     "{\"endpoint\":\"" + local.ollama.url("") + R"(","kind":"ollama","model":"qwen3"},)" +
                                     "{\"endpoint\":\"" + local.studio.url("") + R"(","kind":"openai","model":"b-model"},)" +
                                     "{\"endpoint\":\"" + local.studio.url("") + R"(","kind":"openai","model":"z-model"}])");

    auto secrets = memSecrets();
    auto pick = [&](LLMSettings settings, std::vector<LLMProbe> probes, AIPlace place = AIPlace::desktop) {
        // The values go by position, so they must follow the member order of LLMChoiceInputs.
        return pickLLM(LLMContext{}, LLMChoiceInputs{std::move(settings), secrets.get(), place, std::move(probes)});
    };
    // No service configured: the first detected model, or the one named when a server has it.
    EXPECT_EQ(pick({}, local.probes())->Model, "llama3");
    // This model is on the second server, so the name is looked for among all detected models
    // before the first one is taken.
    EXPECT_EQ(pick({.Model = "z-model"}, local.probes())->Model, "z-model");
    EXPECT_EQ(pick({.Model = "gone"}, local.probes())->Model, "llama3");
    // An active id that names no service falls back to the local servers.
    EXPECT_EQ(pick({.Active = "nobody"}, local.probes())->Endpoint, local.ollama.url(""));
    auto none = pick({}, nothingThere());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "no local LLM found. Start Ollama (ollama.com) or LM Studio, or set an endpoint in Settings → AI assistant");

    // The legacy endpoint: its port chooses the protocol, its first model when none is set.
    auto legacy = pick({.Endpoint = local.studio.url("/")}, {});
    // The probes are empty, so the model can only come from the endpoint itself. Its port isn't
    // 11434, hence "openai"; b-model is the first after sorting, and the trailing slash is gone
    // from the result.
    ASSERT_TRUE(legacy) << legacy.error().message();
    EXPECT_EQ(legacy->Kind, "openai");
    EXPECT_EQ(legacy->Model, "b-model");
    EXPECT_EQ(legacy->Endpoint, local.studio.url(""));
    EXPECT_FALSE(legacy->Remote);
    // A model named for the endpoint is taken as it is, though the server doesn't list it; with
    // detected servers an unknown name gives way to the first model.
    EXPECT_EQ(pick({.Endpoint = local.studio.url(""), .Model = "mine"}, {})->Model, "mine");
    EXPECT_EQ(pick({.Endpoint = "http://127.0.0.1:1/"}, {}).error().message(),
              "could not list models at http://127.0.0.1:1");
    // The legacy endpoint has no consent setting, so a remote address is refused outright, even
    // over https.
    EXPECT_EQ(pick({.Endpoint = "https://api.example.com"}, {}).error().message(),
              "only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer");
    EXPECT_EQ(pick({.Endpoint = local.studio.url("")}, {}, AIPlace::sharedServer).error().message(),
              "a shared server only uses the AI services its operator set up");

    // A kind without a list and an unknown kind give the same text, although a server is ready to
    // answer at the address.
    EXPECT_EQ(listModelNames(LLMContext{}, {.Endpoint = local.ollama.url(""), .Kind = "azure"}).error().message(),
              "this kind of service can't list its models");
    EXPECT_EQ(listModelNames(LLMContext{}, {.Endpoint = local.ollama.url(""), .Kind = "nope"}).error().message(),
              "this kind of service can't list its models");
}

TEST(LLMChoice, AnswersWithoutReasoning) {
    // Each block ends at its nearest closing tag, otherwise "two" would be lost from the second
    // case. A block that never closes stays, and only the ends are trimmed, so the two spaces left
    // around a removed block remain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<think>a\nb</think>\n  Hello ", "Hello"},
        {"one <think>x</think>two<think>y</think> three", "one two three"},
        {"<think>never closed", "<think>never closed"},
        {"a <think>x</think> b <think>open", "a  b <think>open"},
        {"plain", "plain"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(withoutReasoning(in), want) << in;

    HttpStandIn service([](const StandInRequest& r) {
        if (r.body.find("only thinking") != std::string::npos) return json(R"({"message":{"content":"<think>x</think> "}})");
        return json(R"({"message":{"content":"<think>hm</think> fine"}})");
    });
    LLMModel model{.Endpoint = service.url(""), .Kind = "ollama", .Model = "m"};
    EXPECT_EQ(*llmChatOpts(LLMContext{}, "sys", "hi", 10, 0, model), "fine");
    EXPECT_NE(service.requests()[0].body.find(R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"),
              std::string::npos);
    // The answer isn't empty as received; it becomes so once the block is removed and the rest
    // trimmed, and the check has to come after both.
    auto empty = llmChatTurns(LLMContext{}, {{"user", "only thinking"}}, 10, 0, model);
    EXPECT_EQ(empty.error().message(), "the local AI returned nothing; try a smaller non-thinking model");
    model.Remote = true;
    empty = llmChatTurns(LLMContext{}, {{"user", "only thinking"}}, 10, 0, model);
    EXPECT_EQ(empty.error().message(), "the AI service returned nothing; try another model");
    model.Kind = "llama";
    EXPECT_EQ(llmChatTurns(LLMContext{}, {}, 10, 0, model).error().message(), "unknown kind of AI service \"llama\"");
}

TEST(LLMChoice, WarmUpOncePerTwentyMinutes) {
    LocalServers local;
    auto secrets = memSecrets();
    LLMChoiceInputs inputs{.settings = {}, .secrets = secrets.get()};
    inputs.settings.Providers =
        std::vector<LLMProvider>{{.ID = "box", .Label = "Box", .Kind = "ollama", .Endpoint = local.ollama.url("")}};
    inputs.settings.Active = "box";
    WarmUpRecord record;
    Time start = Time::unix(1'700'000'000);
    // The counts add up over the run. Minute 40 is skipped because it is 19 minutes after the
    // warm-up at 21, so the interval runs from the last warm-up and not from the first. Minute 41
    // is exactly 20 minutes after it and warms again.
    for (auto [minutes, requests] : std::vector<std::pair<int, std::size_t>>{{0, 2}, {10, 2}, {21, 4}, {40, 4}, {41, 6}}) {
        SCOPED_TRACE(minutes);
        // A skipped warm-up is a success too, so only the request count tells the two apart.
        ASSERT_TRUE(warmWith(inputs, LLMContext{}, start.add(std::chrono::minutes(minutes)), record));
        EXPECT_EQ(local.ollama.requests().size(), requests);  // the model list, then the chat
    }
    auto chat = local.ollama.requests()[1];
    EXPECT_EQ(chat.body,
              R"({"model":"llama3","messages":[{"role":"system","content":"Say OK."},{"role":"user","content":"ok"}],)"
              R"("stream":false,"think":false,"keep_alive":"30m","options":{"temperature":0,"num_ctx":8192,"num_predict":4}})");

    // A failed attempt counts too; a remote model is not warmed.
    WarmUpRecord other;
    LLMChoiceInputs nowhere{.settings = {.Endpoint = "http://127.0.0.1:1"}, .secrets = secrets.get()};
    EXPECT_FALSE(warmWith(nowhere, LLMContext{}, start, other));
    // The address still refuses connections, so success here can only mean that no second attempt
    // was made.
    EXPECT_TRUE(warmWith(nowhere, LLMContext{}, start.add(5min), other));
    ASSERT_TRUE(secrets->Set(llmKeySecret("cloud"), "sk"));
    LLMChoiceInputs cloud{.settings = {}, .secrets = secrets.get()};
    cloud.settings.Providers = std::vector<LLMProvider>{
        {.ID = "cloud", .Label = "C", .Kind = "openai", .Endpoint = "https://api.example.com", .Model = "m", .AllowRemote = true}};
    cloud.settings.Active = "cloud";
    // A fresh record, since a claimed one would let the call succeed without ever reaching the
    // rule for remote models.
    WarmUpRecord third;
    EXPECT_TRUE(warmWith(cloud, LLMContext{}, start, third));
}

}  // namespace
}  // namespace velkin
