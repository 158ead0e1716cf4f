/*
 * Decides which AI service and model a request uses, then sends chats to it through the protocol
 * table. Settings, secrets and place are gathered into one set of inputs; a configured active
 * provider is checked against the rules for remote and shared use, and without one a service on
 * this computer is used, either from a set address or by probing. The chosen model then goes to
 * the chat functions, which strip reasoning blocks and mask the key in errors. The list of
 * operator-approved addresses is shared by the whole process under a mutex, and warm-up is
 * rate-limited by a record that must be claimed before any request goes out.
 */
#include "ai/llm_choice.h"

#include <algorithm>
#include <cstdlib>

#include <boost/url.hpp>

#include "core/app.h"
#include "core/settings_check.h"
#include "core/store.h"
#include "platform/http_client.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

std::string trimRightSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// Decides from the text alone: no name is resolved, so a host name other than "localhost" counts
// as not loopback even if it points to this computer.
bool loopbackHostName(std::string_view host) {
    if (host == "localhost") return true;
    if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
    if (auto v6 = boost::urls::parse_ipv6_address(host)) {
        return v6->is_loopback() || (v6->is_v4_mapped() && v6->to_bytes()[12] == 127);
    }
    return false;
}

// Scheme, host and port of an address ("http://localhost:11434" → "http", "localhost", 11434).
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view address) {
    auto parsed = parseAddress(trimSpace(address));
    if (!parsed || parsed->host.empty()) return std::nullopt;
    return Origin{parsed->scheme, toLower(parsed->host), parsed->port};
}

std::mutex operatorMu;
std::vector<Origin> operatorList;  // guarded by operatorMu
bool operatorRead = false;         // guarded by operatorMu

// Call with operatorMu held. The list is rebuilt from nothing, so an address dropped from the
// environment variable is no longer approved after a reload.
void readOperatorList() {
    operatorList.clear();
    // Both spellings of each port are added because origins compare by host text: two ports times
    // two hosts give four built-in entries.
    for (std::string_view port : {"11434", "1234"}) {
        for (std::string_view host : {"127.0.0.1", "localhost"}) {
            operatorList.push_back(*originOf(fmt::format("http://{}:{}", host, port)));
        }
    }
    const char* listed = std::getenv("VELKIN_AI_ENDPOINTS");
    std::string_view rest = listed ? listed : "";
    while (!rest.empty()) {
        auto end = rest.find_first_of(", \t\n");
        std::string_view entry = rest.substr(0, end);
        // Without a further separator, end is npos and the rest becomes empty, which ends the
        // loop; end + 1 would wrap round to 0 there and read the same entry forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // An entry that doesn't parse or has no host is skipped, and the others still count.
        if (auto origin = originOf(entry)) operatorList.push_back(*origin);
    }
    operatorRead = true;
}

constexpr std::string_view noLocalLLM =
    "no local LLM found. Start Ollama (ollama.com) or LM Studio, or set an endpoint in Settings → AI assistant";

}  // namespace

// An address that doesn't parse gives false, so modelFor treats it as remote and applies the
// stricter checks.
bool isLoopbackEndpoint(std::string_view address) {
    auto parsed = parseAddress(address);
    return parsed && loopbackHostName(parsed->host);
}

// Only an explicit port 11434 gives "ollama"; another port, no port or an unparsable address gives
// "openai".
std::string kindFor(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (parsed && parsed->port() == "11434") return "ollama";
    return "openai";
}

// The list is read on first use and then kept, so a later change of the environment shows only
// after reloadOperatorEndpoints. Reading and searching happen under one lock, so a reload can't
// change the list during the search.
bool operatorApprovedEndpoint(std::string_view address) {
    auto origin = originOf(address);
    if (!origin) return false;
    std::lock_guard lock(operatorMu);
    if (!operatorRead) readOperatorList();
    return std::ranges::find(operatorList, *origin) != operatorList.end();
}

void reloadOperatorEndpoints() {
    std::lock_guard lock(operatorMu);
    readOperatorList();
}

Result<std::vector<std::string>> listModelNames(const LLMContext& context, const LLMModel& model) {
    const LLMProtocol* protocol = llmProtocol(model.Kind);
    if (!protocol || !protocol->list) return fail("this kind of service can't list its models");
    VELKIN_TRY(names, protocol->list(context, model));
    // Sorting makes the choice repeatable: callers that take the first name get the same one
    // whatever order the service answers in.
    std::ranges::sort(names);
    return names;
}

// Only endpoint, kind and name are carried over; the key, label and flags of the given model are
// left at their defaults in the results.
Result<std::vector<LLMModel>> listModelsFor(const LLMContext& context, const LLMModel& model) {
    VELKIN_TRY(names, listModelNames(context, model));
    std::vector<LLMModel> models;
    for (auto& name : names) {
        LLMModel m;
        m.Endpoint = trimRightSlashes(model.Endpoint);
        m.Kind = model.Kind;
        m.Model = std::move(name);
        models.push_back(std::move(m));
    }
    return models;
}

const std::vector<LLMProbe>& usualLocalServers() {
    static const std::vector<LLMProbe> probes = {{"http://127.0.0.1:11434", "ollama"}, {"http://127.0.0.1:1234", "openai"}};
    return probes;
}

// One deadline covers all probes together, so a slow first server leaves less time for the next. A
// probe that fails is passed over, and the result keeps probe order, with names sorted within each
// server.
std::vector<LLMModel> DetectLLMs(const std::vector<LLMProbe>& probes) {
    LLMContext context{Deadline::after(detectTimeout)};
    std::vector<LLMModel> found;
    for (const auto& probe : probes) {
        LLMModel model;
        model.Endpoint = probe.endpoint;
        model.Kind = probe.kind;
        if (auto models = listModelsFor(context, model)) found.insert(found.end(), models->begin(), models->end());
    }
    return found;
}

// Removes each closed block and trims the rest: "<think>hm</think> Hi" becomes "Hi". The 7 and 8
// are the lengths of the opening and closing tags. An opening tag without a closing one stays in
// the text along with what follows it.
std::string withoutReasoning(std::string_view text) {
    std::string out;
    for (;;) {
        auto open = text.find("<think>");
        if (open == std::string_view::npos) break;
        auto close = text.find("</think>", open + 7);
        if (close == std::string_view::npos) break;
        out.append(text.substr(0, open));
        text.remove_prefix(close + 8);
    }
    out.append(text);
    return std::string(trimSpace(out));
}

Result<std::string> llmChatTurns(const LLMContext& context, const std::vector<ChatTurn>& turns, int maxTokens,
                                 double temperature, const LLMModel& model) {
    const LLMProtocol* protocol = llmProtocol(model.Kind);
    if (!protocol) return failf("unknown kind of AI service {}", quote(model.Kind));
    auto answer = protocol->chat(context, model, turns, temperature, maxTokens);
    if (!answer) {
        // Checked first so that a cancelled or timed-out call reports the context's own error, by
        // which callers recognise their deadline, and not whatever transport error it caused.
        if (context.ended()) return std::unexpected(context.error());
        return fail(maskKey(answer.error().message(), model.Key), answer.error().code());
    }
    std::string text = withoutReasoning(*answer);
    // An answer made up only of reasoning is empty by now and counts as a failure, so callers
    // never get an empty text as success.
    if (text.empty()) {
        return fail(model.Remote ? "the AI service returned nothing; try another model"
                                 : "the local AI returned nothing; try a smaller non-thinking model");
    }
    return text;
}

Result<std::string> llmChatOpts(const LLMContext& context, std::string_view system, std::string_view user,
                                int maxTokens, double temperature, const LLMModel& model) {
    return llmChatTurns(context, {{"system", std::string(system)}, {"user", std::string(user)}}, maxTokens, temperature,
                        model);
}

LLMChoiceInputs choiceInputs(App& app) {
    LLMChoiceInputs inputs;
    inputs.settings = app.store().Settings().LLM;
    // Borrowed from the app, so the inputs must not outlive it.
    inputs.secrets = &app.secrets();
    inputs.place = app.server ? AIPlace::sharedServer : AIPlace::desktop;
    return inputs;
}

LLMContext llmContextFor(const App& app, Deadline deadline, Cancelled cancelled) {
    return LLMContext{deadline, app.server ? LLMRedirects::none : LLMRedirects::sameOrigin, std::move(cancelled)};
}

// The place, permission, https and key checks all come before the model list is requested, so a
// refused service is never contacted from here. Keep that order when adding checks.
Result<LLMModel> modelFor(const LLMContext& context, const LLMProvider& provider, Secrets& secrets, AIPlace place) {
    LLMModel model;
    model.Remote = !isLoopbackEndpoint(provider.Endpoint);
    // A service on this computer may read encrypted messages whatever the provider's setting says.
    model.AllowEncrypted = provider.AllowEncrypted || !model.Remote;
    model.Endpoint = provider.Endpoint;
    model.Kind = provider.Kind;
    model.Model = provider.Model;
    model.Label = provider.Label;
    model.Key = secrets.Get(llmKeySecret(provider.ID));
    if (model.Remote) {
        if (place == AIPlace::sharedServer) return fail("a shared server only uses AI on its own computer");
        if (!provider.AllowRemote) {
            return failf("{} hasn't been allowed to receive your chat text (Settings → AI assistant)", model.Label);
        }
        if (!provider.Endpoint.starts_with("https://")) return failf("{} isn't reached over https", model.Label);
    } else if (place == AIPlace::sharedServer && !operatorApprovedEndpoint(provider.Endpoint)) {
        return fail(std::string(notOperatorApprovedText));
    }
    const LLMProtocol* protocol = llmProtocol(model.Kind);
    // A missing key is an error only for a remote service; a local one is tried without it.
    if (protocol && protocol->needsKey && model.Key.empty() && model.Remote) {
        return failf("{} needs an API key (Settings → AI assistant)", model.Label);
    }
    if (model.Model.empty()) {
        auto names = listModelNames(context, model);
        if (!names || names->empty()) {
            return failf("couldn't find out which models {} offers; choose one in Settings → AI assistant", model.Label);
        }
        model.Model = names->front();
    }
    return model;
}

Result<LLMModel> pickLocalLLM(const LLMContext& context, const LLMSettings& settings, AIPlace place,
                              const std::vector<LLMProbe>& probes) {
    // A set endpoint is final: if it is refused or can't list its models, the error is returned
    // and no probing follows.
    if (!settings.Endpoint.empty()) {
        VELKIN_TRY_VOID(loopbackOnly(settings.Endpoint));
        if (place == AIPlace::sharedServer && !operatorApprovedEndpoint(settings.Endpoint)) {
            return fail(std::string(notOperatorApprovedText));
        }
        LLMModel model;
        model.Endpoint = trimRightSlashes(settings.Endpoint);
        model.Kind = kindFor(model.Endpoint);
        model.Model = settings.Model;
        if (model.Model.empty()) {
            auto models = listModelsFor(context, model);
            if (!models || models->empty()) return fail("could not list models at " + model.Endpoint);
            model.Model = models->front().Model;
        }
        return model;
    }
    std::vector<LLMModel> found = DetectLLMs(probes);
    if (found.empty()) return fail(std::string(noLocalLLM));
    // The wanted model wins on whichever server has it; if none does, the first model found is
    // used instead of failing.
    if (!settings.Model.empty()) {
        for (const auto& m : found) {
            if (m.Model == settings.Model) return m;
        }
    }
    return found.front();
}

Result<LLMModel> pickLLM(const LLMContext& context, const LLMChoiceInputs& inputs) {
    const LLMSettings& s = inputs.settings;
    if (!s.Active.empty() && s.Providers) {
        for (const auto& provider : *s.Providers) {
            // Once the active provider is found its result stands, errors included: there is no
            // silent switch to a local model. Only an active ID missing from the list falls
            // through to the local choice.
            if (provider.ID == s.Active) return modelFor(context, provider, *inputs.secrets, inputs.place);
        }
    }
    return pickLocalLLM(context, s, inputs.place, inputs.probes);
}

Result<LLMModel> pickLLM(App& app, const LLMContext& context) { return pickLLM(context, choiceInputs(app)); }

// Test and update happen under one lock, so of several simultaneous callers only one gets true. A
// refused claim leaves the time as it was and doesn't prolong the wait.
bool WarmUpRecord::claim(const Time& now) {
    std::lock_guard lock(mu_);
    if (last_ && now.since(*last_) < interval) return false;
    last_ = now;
    return true;
}

WarmUpRecord& processWarmUp() {
    static WarmUpRecord record;
    return record;
}

Result<void> warmWith(const LLMChoiceInputs& inputs, const LLMContext& context, const Time& now, WarmUpRecord& record) {
    // Claimed before the work, so a failed warm-up also uses up the interval and isn't retried at
    // once.
    if (!record.claim(now)) return {};
    VELKIN_TRY(model, pickLLM(context, inputs));
    // A remote service gets no warm-up chat; this counts as success.
    if (model.Remote) return {};
    // Limited to 4 tokens at temperature 0, since the answer is thrown away and only success or
    // failure matters.
    VELKIN_TRY(answer, llmChatOpts(context, "Say OK.", "ok", 4, 0, model));
    (void)answer;
    return {};
}

Result<void> WarmLLM(App& app, WarmUpRecord& record) {
    return warmWith(choiceInputs(app), llmContextFor(app, Deadline::after(std::chrono::seconds(90))), app.clock().now(),
                    record);
}

}  // namespace velkin
