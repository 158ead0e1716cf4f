/*
 * Talks to chat AI services of several kinds through one table, which gives for a kind name the
 * function that lists models and the one that sends a chat. Those functions build the address with
 * endpointPath and the body in the service's own shape, then hand both to llmDo. It adds headers
 * and proxy, keeps to the caller's deadline, follows redirects within one origin and turns any
 * status but 200 into an error with the key masked. The body that comes back is decoded into small
 * structs and reduced to model names or one text. Calls share no state beyond constant tables.
 */
#include "ai/llm.h"

#include <algorithm>
#include <cstdlib>

#include <boost/url.hpp>

#include "platform/http_client.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

std::string lowered(std::string_view text) { return toLower(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string trimRightSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string endpointPath(const LLMModel& model, std::string_view path) {
    const std::string base = trimRightSlashes(model.Endpoint);
    // A service address copied with the version in it ("http://host/v1") already holds the
    // path's first segment, which must not be added a second time.
    std::string_view basePath = base;
    if (const auto scheme = basePath.find("://"); scheme != std::string_view::npos) {
        const auto slash = basePath.find('/', scheme + 3);
        basePath = slash == std::string_view::npos ? std::string_view() : basePath.substr(slash);
    }
    // The search starts after the leading slash and stops at a slash or a query. A whole segment
    // is compared, so "/v1beta/models" keeps its "/v1beta" behind an address ending in "/v1".
    const std::string_view first = path.substr(0, path.find_first_of("/?", 1));
    if (first.size() > 1 && basePath.ends_with(first)) path.remove_prefix(first.size());
    return base + std::string(path);
}

// Judges the text of the host and looks up no name, so a name that merely resolves to this
// computer counts as another one.
bool loopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->is_loopback();
    if (auto v6 = boost::urls::parse_ipv6_address(host)) {
        return v6->is_loopback() || (v6->is_v4_mapped() && v6->to_bytes()[12] == 127);
    }
    return false;
}

// Unset and empty look the same to the caller, which is what lets proxyFor fall back to the
// lower-case name in both cases.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The environment's proxy for a request to a service on another computer: HTTPS_PROXY for https
// and HTTP_PROXY for http (either in lower case too), unless NO_PROXY names the host ("*" names
// every host, "example.org" and ".example.org" the domain and its subdomains). A service on this
// computer is always reached directly: chat text that stays here never crosses a proxy.
std::string proxyFor(const ParsedAddress& address) {
    if (loopbackHost(address.host)) return {};
    std::string proxy = address.scheme == "https" ? envValue("HTTPS_PROXY") : envValue("HTTP_PROXY");
    if (proxy.empty()) proxy = address.scheme == "https" ? envValue("https_proxy") : envValue("http_proxy");
    if (proxy.empty()) return {};
    std::string noProxy = envValue("NO_PROXY");
    if (noProxy.empty()) noProxy = envValue("no_proxy");
    std::string host = lowered(address.host);
    std::string_view rest = noProxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = lowered(trimSpace(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return {};
        // A port is split off when there is exactly one colon and no bracket; "::1" has more
        // colons and stays whole. "example.org:8443" lifts the proxy for port 8443 and no other.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                           entry.find(':') == colon) {
            if (entry.substr(colon + 1) != std::to_string(address.port)) continue;
            entry.resize(colon);
        }
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        // The dot is part of the comparison, so "example.org" covers "chat.example.org" but not
        // "myexample.org".
        if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return {};
    }
    // A bare "proxy:3128" is a common way to set the variable and is taken as an http proxy.
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

// Go's canonical header form: the first letter and every letter after "-" upper case.
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        // toupper and tolower are undefined for negative values, which a plain char can hold.
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
        upper = c == '-';
    }
    return out;
}

// All three must match: a move from http to https on the same host is already another origin.
bool sameOrigin(const ParsedAddress& a, const ParsedAddress& b) {
    return a.scheme == b.scheme && lowered(a.host) == lowered(b.host) && a.port == b.port;
}

constexpr int redirectLimit = 10;
constexpr std::string_view otherOrigin =
    "the AI service redirected to another address; set that address in Settings → AI assistant";

// ---- answers ----

struct NamedItem {
    // Ollama and Gemini name a model here, OpenAI-compatible services and Anthropic in id.
    std::string name;
    std::string id;
    // Read for Gemini alone, to leave out models that cannot chat.
    std::vector<std::string> supportedGenerationMethods;
};
Result<void> fromJson(const JsonObjectReader& in, NamedItem& v) {
    return in.fields(jsonField("name", v.name), jsonField("id", v.id),
                     jsonField("supportedGenerationMethods", v.supportedGenerationMethods));
}

// One struct for both shapes of list: "models" from Ollama and Gemini, "data" from
// OpenAI-compatible services and Anthropic. The list functions read the one that fits.
struct ModelList {
    std::vector<NamedItem> models;
    std::vector<NamedItem> data;
};
Result<void> fromJson(const JsonObjectReader& in, ModelList& v) {
    return in.fields(jsonField("models", v.models), jsonField("data", v.data));
}

struct MessageContent {
    std::string content;
};
Result<void> fromJson(const JsonObjectReader& in, MessageContent& v) { return in.fields(jsonField("content", v.content)); }

struct OllamaAnswer {
    MessageContent message;
};
Result<void> fromJson(const JsonObjectReader& in, OllamaAnswer& v) { return in.fields(jsonField("message", v.message)); }

struct OpenAIChoice {
    MessageContent message;
};
Result<void> fromJson(const JsonObjectReader& in, OpenAIChoice& v) { return in.fields(jsonField("message", v.message)); }

struct OpenAIAnswer {
    std::vector<OpenAIChoice> choices;
};
Result<void> fromJson(const JsonObjectReader& in, OpenAIAnswer& v) { return in.fields(jsonField("choices", v.choices)); }

struct TextPart {
    // Tells Anthropic's text parts from its other ones; chatGemini does not look at it.
    std::string type;
    std::string text;
};
Result<void> fromJson(const JsonObjectReader& in, TextPart& v) {
    return in.fields(jsonField("type", v.type), jsonField("text", v.text));
}

struct AnthropicAnswer {
    std::vector<TextPart> content;
};
Result<void> fromJson(const JsonObjectReader& in, AnthropicAnswer& v) { return in.fields(jsonField("content", v.content)); }

struct GeminiContent {
    std::vector<TextPart> parts;
};
Result<void> fromJson(const JsonObjectReader& in, GeminiContent& v) { return in.fields(jsonField("parts", v.parts)); }

struct GeminiCandidate {
    GeminiContent content;
};
Result<void> fromJson(const JsonObjectReader& in, GeminiCandidate& v) { return in.fields(jsonField("content", v.content)); }

struct GeminiAnswer {
    std::vector<GeminiCandidate> candidates;
};
Result<void> fromJson(const JsonObjectReader& in, GeminiAnswer& v) {
    return in.fields(jsonField("candidates", v.candidates));
}

struct ErrorBody {
    // Kept as a raw value because services send either an object with a message or a plain string;
    // apiMessage tries both.
    std::optional<boost::json::value> error;
    std::string message;
};
Result<void> fromJson(const JsonObjectReader& in, ErrorBody& v) {
    return in.fields(jsonField("error", v.error), jsonField("message", v.message));
}

struct ErrorObject {
    std::string message;
};
Result<void> fromJson(const JsonObjectReader& in, ErrorObject& v) { return in.fields(jsonField("message", v.message)); }

template <class T>
Result<T> decodeAnswer(const std::string& body) {
    T answer{};
    if (auto ok = decodeJson(body, answer); !ok) return std::unexpected(ok.error());
    return answer;
}

// Drops the status and keeps error or body. openAIChat does without it, since it needs the status
// and body of a refusal to decide on another try.
Result<std::string> answerOf(LLMAnswer answer) {
    if (answer.error) return std::unexpected(std::move(*answer.error));
    return std::move(answer.body);
}

// ---- request bodies ----

std::vector<LLMHeader> bearer(const LLMModel& model) {
    // Without a key the value is empty, and llmDo leaves out headers with an empty value, so a
    // local service gets no Authorization header at all.
    return {{"Authorization", model.Key.empty() ? std::string() : "Bearer " + model.Key}};
}

// Must be called inside an open object. Roles are written unchanged, so a service that takes no
// "system" role among its messages needs splitSystem first.
void writeMessages(JsonWriter& w, const std::vector<ChatTurn>& turns) {
    w.key("messages").array([&] {
        for (const auto& turn : turns) {
            w.object([&] {
                w.member("role", turn.Role);
                w.member("content", turn.Content);
            });
        }
    });
}

// ---- Ollama ----

Result<std::vector<std::string>> listOllama(const LLMContext& context, const LLMModel& model) {
    VELKIN_TRY(body, answerOf(llmDo(context, "GET", endpointPath(model, "/api/tags"), std::nullopt, model, bearer(model))));
    VELKIN_TRY(list, decodeAnswer<ModelList>(body));
    std::vector<std::string> names;
    for (auto& m : list.models) names.push_back(std::move(m.name));
    return names;
}

Result<std::string> chatOllama(const LLMContext& context, const LLMModel& model, const std::vector<ChatTurn>& turns,
                               double temperature, int maxTokens) {
    JsonWriter w;
    w.object([&] {
        w.member("model", model.Model);
        writeMessages(w, turns);
        // The answer has to be one JSON object, as it is decoded in one go; a stream would be a
        // series of them.
        w.member("stream", false);
        // The gpt-oss models take a level of thinking and not a switch, so they get the lowest
        // one; for the others thinking is turned off.
        w.key("think");
        if (contains(lowered(model.Model), "gpt-oss")) {
            w.string("low");
        } else {
            w.boolean(false);
        }
        w.member("keep_alive", "30m");
        w.key("options").object([&] {
            w.member("temperature", temperature);
            // The context window holds the prompt and the answer together; num_predict limits the
            // answer alone.
            w.member("num_ctx", 8192);
            w.member("num_predict", maxTokens);
        });
    });
    VELKIN_TRY(body, answerOf(llmDo(context, "POST", endpointPath(model, "/api/chat"), w.take(), model, bearer(model))));
    VELKIN_TRY(answer, decodeAnswer<OllamaAnswer>(body));
    return std::move(answer.message.content);
}

// ---- OpenAI-compatible and Azure ----

Result<std::vector<std::string>> listOpenAI(const LLMContext& context, const LLMModel& model) {
    VELKIN_TRY(body, answerOf(llmDo(context, "GET", endpointPath(model, "/v1/models"), std::nullopt, model, bearer(model))));
    VELKIN_TRY(list, decodeAnswer<ModelList>(body));
    std::vector<std::string> names;
    for (auto& m : list.data) names.push_back(std::move(m.id));
    return names;
}

// At most three requests: a 400 naming "max_completion_tokens" renames the token-limit member,
// then a 400 naming "temperature" stops sending the temperature.
Result<std::string> openAIChat(const LLMContext& context, const std::string& url, const std::vector<LLMHeader>& headers,
                               int maxTokens, double temperature, const LLMModel& model,
                               const std::vector<ChatTurn>& turns) {
    // These two carry what was learnt from a refusal into the next try. Either change can be made
    // once, so a service that refuses both members succeeds at the third request, and a refusal
    // that neither change answers is returned at once.
    std::string_view limitMember = "max_tokens";
    bool sendTemperature = true;
    Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        JsonWriter w;
        w.object([&] {
            w.member("model", model.Model);
            writeMessages(w, turns);
            w.member(limitMember, maxTokens);
            if (sendTemperature) w.member("temperature", temperature);
            // Meant for local servers that pass it to the model's chat template; a hosted service
            // could reject a member it does not know.
            if (!model.Remote) w.key("chat_template_kwargs").object([&] { w.member("enable_thinking", false); });
        });
        LLMAnswer answer = llmDo(context, "POST", url, w.take(), model, headers);
        if (!answer.error) {
            VELKIN_TRY(decoded, decodeAnswer<OpenAIAnswer>(answer.body));
            // An answer without choices is an empty text and no error.
            if (decoded.choices.empty()) return std::string();
            return std::move(decoded.choices.front().message.content);
        }
        last = std::move(*answer.error);
        // The raw body is searched, because the error's text is cut to 200 characters and could
        // have lost the member's name. When one refusal names both members, the limit is renamed
        // first and the temperature goes only if the next answer complains again.
        std::string body = lowered(answer.body);
        if (answer.status == 400 && limitMember == "max_tokens" && contains(body, "max_completion_tokens")) {
            limitMember = "max_completion_tokens";
        } else if (answer.status == 400 && sendTemperature && contains(body, "temperature")) {
            sendTemperature = false;
        } else {
            return std::unexpected(std::move(last));
        }
    }
    return std::unexpected(std::move(last));
}

Result<std::string> chatOpenAI(const LLMContext& context, const LLMModel& model, const std::vector<ChatTurn>& turns,
                               double temperature, int maxTokens) {
    std::vector<LLMHeader> headers = bearer(model);
    // OpenRouter shows this title as the name of the calling app.
    if (contains(model.Endpoint, "openrouter.ai")) headers.push_back({"X-Title", "Velkin"});
    return openAIChat(context, endpointPath(model, "/v1/chat/completions"), headers, maxTokens, temperature, model, turns);
}

Result<std::string> chatAzure(const LLMContext& context, const LLMModel& model, const std::vector<ChatTurn>& turns,
                              double temperature, int maxTokens) {
    // Azure takes the deployment's name in the path, so it is escaped: a slash in it would
    // otherwise start a new segment. The key goes in its own header and not as a bearer token.
    std::string url = endpointPath(model, "/openai/deployments/" + escapePathSegment(model.Model) +
                                              "/chat/completions?api-version=2024-10-21");
    return openAIChat(context, url, {{"api-key", model.Key}}, maxTokens, temperature, model, turns);
}

// ---- Anthropic ----

std::vector<LLMHeader> anthropicHeaders(const LLMModel& model) {
    return {{"x-api-key", model.Key}, {"anthropic-version", "2023-06-01"}};
}

Result<std::vector<std::string>> listAnthropic(const LLMContext& context, const LLMModel& model) {
    // One page of up to 100 models is asked for, and the list holds no more than that.
    VELKIN_TRY(body, answerOf(llmDo(context, "GET", endpointPath(model, "/v1/models?limit=100"), std::nullopt, model,
                                    anthropicHeaders(model))));
    VELKIN_TRY(list, decodeAnswer<ModelList>(body));
    std::vector<std::string> names;
    for (auto& m : list.data) names.push_back(std::move(m.id));
    return names;
}

// The system turns joined by a blank line, and the others in order.
std::pair<std::string, std::vector<ChatTurn>> splitSystem(const std::vector<ChatTurn>& turns, bool& hadSystem) {
    std::string system;
    std::vector<ChatTurn> rest;
    // Told apart from an empty text: a system turn without content still sets it, and the callers
    // then send an empty system text.
    hadSystem = false;
    for (const auto& turn : turns) {
        if (turn.Role == "system") {
            // The blank line goes between two system turns, never before the first: "A" and "B"
            // become "A", a blank line, "B".
            if (hadSystem) system += "\n\n";
            system += turn.Content;
            hadSystem = true;
        } else {
            rest.push_back(turn);
        }
    }
    return {std::move(system), std::move(rest)};
}

Result<std::string> chatAnthropic(const LLMContext& context, const LLMModel& model, const std::vector<ChatTurn>& turns,
                                  double temperature, int maxTokens) {
    bool hadSystem = false;
    auto [system, messages] = splitSystem(turns, hadSystem);
    // Anthropic wants the conversation to open with the user. A list that starts with the
    // assistant's turn, or is empty once the system turns are out, gets a placeholder in front.
    if (messages.empty() || messages.front().Role != "user") {
        messages.insert(messages.begin(), ChatTurn{"user", "(start of the conversation)"});
    }
    JsonWriter w;
    w.object([&] {
        w.member("model", model.Model);
        w.member("max_tokens", maxTokens);
        w.member("temperature", temperature);
        writeMessages(w, messages);
        if (hadSystem) w.member("system", system);
    });
    VELKIN_TRY(body, answerOf(llmDo(context, "POST", endpointPath(model, "/v1/messages"), w.take(), model,
                                    anthropicHeaders(model))));
    VELKIN_TRY(answer, decodeAnswer<AnthropicAnswer>(body));
    std::string text;
    for (const auto& part : answer.content) {
        // Other kinds of parts, such as thinking, are passed over; the texts are joined without
        // anything between them.
        if (part.type == "text") text += part.text;
    }
    return text;
}

// ---- Gemini ----

std::vector<LLMHeader> geminiHeaders(const LLMModel& model) { return {{"x-goog-api-key", model.Key}}; }

Result<std::vector<std::string>> listGemini(const LLMContext& context, const LLMModel& model) {
    VELKIN_TRY(body, answerOf(llmDo(context, "GET", endpointPath(model, "/v1beta/models?pageSize=100"), std::nullopt, model,
                                    geminiHeaders(model))));
    VELKIN_TRY(list, decodeAnswer<ModelList>(body));
    std::vector<std::string> names;
    for (auto& m : list.models) {
        // Models for embeddings and the like do not offer generateContent and would fail in
        // chatGemini.
        if (std::ranges::find(m.supportedGenerationMethods, "generateContent") == m.supportedGenerationMethods.end()) {
            continue;
        }
        std::string name = std::move(m.name);
        // Gemini lists "models/name", and chatGemini puts "models/" in the path itself, so the
        // seven characters must go or they would be there twice, with the slash escaped.
        if (name.starts_with("models/")) name.erase(0, 7);
        names.push_back(std::move(name));
    }
    return names;
}

Result<std::string> chatGemini(const LLMContext& context, const LLMModel& model, const std::vector<ChatTurn>& turns,
                               double temperature, int maxTokens) {
    bool hadSystem = false;
    auto [system, contents] = splitSystem(turns, hadSystem);
    std::string name = lowered(model.Model);
    bool flash = contains(name, "flash");
    int outputTokens = maxTokens;
    // Thinking tokens count toward Gemini's output limit, so a model that keeps thinking needs
    // room beyond the answer. For "gemini-2.5-pro" a limit of 300 becomes 2400, and 100 becomes
    // 1024 because 800 is under the floor. A flash model keeps the caller's limit and has thinking
    // switched off below.
    if (!flash && (contains(name, "2.5") || contains(name, "pro"))) outputTokens = std::max(maxTokens * 8, 1024);
    JsonWriter w;
    w.object([&] {
        if (hadSystem) {
            w.key("systemInstruction").object([&] {
                w.key("parts").array([&] { w.object([&] { w.member("text", system); }); });
            });
        }
        w.key("contents").array([&] {
            for (const auto& turn : contents) {
                w.object([&] {
                    // Gemini knows "user" and "model"; any role but the assistant's is sent as the
                    // user's.
                    w.member("role", turn.Role == "assistant" ? "model" : "user");
                    w.key("parts").array([&] { w.object([&] { w.member("text", turn.Content); }); });
                });
            }
        });
        w.key("generationConfig").object([&] {
            w.member("temperature", temperature);
            w.member("maxOutputTokens", outputTokens);
            if (flash) w.key("thinkingConfig").object([&] { w.member("thinkingBudget", 0); });
        });
    });
    std::string url = endpointPath(model, "/v1beta/models/" + escapePathSegment(model.Model) + ":generateContent");
    VELKIN_TRY(body, answerOf(llmDo(context, "POST", url, w.take(), model, geminiHeaders(model))));
    VELKIN_TRY(answer, decodeAnswer<GeminiAnswer>(body));
    std::string text;
    // No candidates, as when the prompt was blocked, gives an empty text; of several, the first is
    // used.
    if (!answer.candidates.empty()) {
        for (const auto& part : answer.candidates.front().content.parts) text += part.text;
    }
    return text;
}

struct KindRow {
    std::string_view kind;
    LLMProtocol protocol;
};

// Built at the first call and never changed, so pointers into it stay good for the rest of the
// program. Azure has no list function: a caller must test for null before listing. The order here
// is the order of llmKindNames.
const std::vector<KindRow>& table() {
    static const std::vector<KindRow> rows = {
        {"ollama", {"Ollama", false, listOllama, chatOllama}},
        {"openai",
         {"OpenAI and compatible (OpenRouter, Groq, Mistral, Together, DeepSeek, LM Studio…)", true, listOpenAI,
          chatOpenAI}},
        {"azure", {"Azure OpenAI", true, nullptr, chatAzure}},
        {"anthropic", {"Anthropic (Claude)", true, listAnthropic, chatAnthropic}},
        {"gemini", {"Google Gemini", true, listGemini, chatGemini}},
    };
    return rows;
}

}  // namespace

// The key is left out on purpose of this form, so it does not travel with the model's description.
void toJson(JsonWriter& w, const LLMModel& model) {
    w.object([&] {
        w.member("endpoint", model.Endpoint);
        w.member("kind", model.Kind);
        w.member("model", model.Model);
    });
}

// Meant for a context that has ended: whatever was not cancelled is reported as a time-out, and a
// cancellation wins when both are true.
Error LLMContext::error() const {
    if (cancelled && cancelled()) return Error("context canceled", ErrorCode::canceled);
    return Error("context deadline exceeded", ErrorCode::timeout);
}

std::string maskKey(std::string text, std::string_view key) {
    // An empty key would be found at every position without moving on, and the loop would never
    // end.
    if (key.empty()) return text;
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = text.find(key, at);
        if (next == std::string::npos) break;
        out.append(text, at, next - at).append("…");
        // The search goes on behind the key, so repeated keys are all replaced and the inserted
        // mark is not searched again.
        at = next + key.size();
    }
    out.append(text, at);
    return out;
}

std::string escapePathSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The characters kept are the ones that may stand in a path segment as they are. Slash,
        // question mark, percent sign and space are not among them: "a b/c" becomes "a%20b%2Fc",
        // where the slash, 0x2F, gives the digits 2 and F.
        bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                    c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Looks for the service's own words in four places, in this order: the message inside an error
// object, an error that is a plain string, a message at the top level, and at last the whole body.
// A proxy's plain "Bad gateway" is thus still shown.
std::string apiMessage(std::string_view body) {
    std::string text;
    ErrorBody decoded;
    if (auto ok = decodeJson(body, decoded); ok) {
        if (decoded.error) {
            ErrorObject object;
            std::string plain;
            if (decoded.error->is_object() && readJson(*decoded.error, object) && !object.message.empty()) {
                text = object.message;
            } else if (decoded.error->is_string() && readJson(*decoded.error, plain) && !plain.empty()) {
                text = plain;
            }
        }
        if (text.empty()) text = decoded.message;
    }
    // The body can be any bytes, or cut inside a character by the answer limit, so it is made
    // valid before it goes into a message.
    if (text.empty()) text = std::string(trimSpace(toValidUtf8(body)));
    return cutRunes(text, 200);
}

// One request with its redirects. On a refusal the status and body stay in the answer beside the
// error, which openAIChat relies on. Without an error the status was 200.
LLMAnswer llmDo(const LLMContext& context, std::string_view method, const std::string& url,
                const std::optional<std::string>& body, const LLMModel& model, const std::vector<LLMHeader>& headers) {
    LLMAnswer answer;
    auto failWith = [&](std::string text, ErrorCode code = ErrorCode::unspecified) {
        // Addresses and the service's own messages can repeat the key, so every text passes
        // through the mask here.
        answer.error = Error(maskKey(std::move(text), model.Key), code);
        return answer;
    };
    HttpClientRequest request;
    request.method = std::string(method);
    request.url = url;
    if (body) {
        request.body = *body;
        request.headers.set("Content-Type", "application/json");
    }
    for (const auto& header : headers) {
        if (!header.value.empty()) request.headers.set(canonicalHeader(header.name), header.value);
    }
    // Redirects are compared with this first address and not with the previous hop, so a chain
    // cannot drift away step by step.
    auto first = parseAddress(url);
    if (!first) return failWith("the AI service's address is not a web address: " + url);
    for (int redirects = 0;; ++redirects) {
        auto address = parseAddress(request.url);
        if (!address) return failWith("the AI service's address is not a web address: " + request.url);
        request.proxy = proxyFor(*address);
        // Worked out anew for each hop, so redirects share the caller's deadline instead of
        // getting a fresh one. Less than a millisecond left rounds down to zero and counts as
        // over.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline.at -
                                                                               std::chrono::steady_clock::now());
        // A context without a deadline still gets the time-out of a single request.
        if (context.deadline.at == SteadyTime::max()) remaining = llmRequestTimeout;
        // When the caller's deadline comes first, the exchange's own time-out is that deadline.
        bool boundByCaller = remaining < llmRequestTimeout;
        if (remaining <= std::chrono::milliseconds(0)) {
            answer.error = context.error();
            return answer;
        }
        request.totalTimeout = std::min<std::chrono::milliseconds>(remaining, llmRequestTimeout);
        request.cancelled = context.cancelled;
        // The text of a redirect is dropped, so the size limit and the error message concern the
        // last answer alone.
        answer.body.clear();
        HttpClientSink sink;
        sink.data = [&](std::string_view bytes) {
            // Cannot go below zero, as no more than the room left is ever appended. Returning
            // false at the limit stops the transfer.
            std::size_t room = llmAnswerLimit - answer.body.size();
            answer.body.append(bytes.substr(0, room));
            return answer.body.size() < llmAnswerLimit;
        };
        HttpClientResult result = httpExchange(request, sink);
        // A transfer stopped by the sink has its head and counts as an answer, though its body is
        // cut at the limit.
        if (!result.gotHead || (result.error && !result.stopped)) {
            // Separates the caller's end from the service's failure. A caller's deadline or
            // cancellation keeps its own error code; the request's own time-out becomes an
            // ordinary error.
            if (context.ended() || (boundByCaller && result.error && result.error->is(ErrorCode::timeout))) {
                answer.error = context.error();
                return answer;
            }
            answer.status = result.head.status;
            return failWith(result.error ? result.error->message() : "the AI service sent no answer");
        }
        answer.status = result.head.status;
        int status = answer.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        std::string_view location = result.head.headers.get("Location");
        // A redirect without a location cannot be followed and ends below as an unexpected status.
        if (redirect && !location.empty()) {
            if (context.redirects == LLMRedirects::none) return failWith(std::string(otherOrigin));
            auto next = resolveReference(request.url, location);
            auto target = next ? parseAddress(*next) : std::nullopt;
            // The request carries the key and the chat text, so neither may reach an address the
            // user did not set.
            if (!target || !sameOrigin(*first, *target)) return failWith(std::string(otherOrigin));
            // At the tenth redirect the counter is 9, and 9 + 1 reaches the limit: nine are
            // followed, ten requests are sent at most.
            if (redirects + 1 >= redirectLimit) return failWith("stopped after 10 redirects");
            request.url = *next;
            // These three turn a POST into a GET without a body, as web clients commonly do. 307
            // and 308 repeat the method and the body unchanged.
            if (status == 301 || status == 302 || status == 303) {
                if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
                request.body.clear();
                request.headers.remove("Content-Type");
            }
            continue;
        }
        break;
    }
    int status = answer.status;
    if (status == 401 || status == 403) return failWith("the service refused the API key (" + apiMessage(answer.body) + ")");
    if (status == 429) return failWith("the service says you've reached a limit: " + apiMessage(answer.body));
    // Other success codes such as 204 are errors too, since the callers expect a JSON body.
    if (status != 200) return failWith(fmt::format("the AI service returned HTTP {}: {}", status, apiMessage(answer.body)));
    return answer;
}

// The kind must match exactly, case included. Null means an unknown kind; otherwise the pointer
// leads into the constant table and is not the caller's to free.
const LLMProtocol* llmProtocol(std::string_view kind) {
    for (const auto& row : table()) {
        if (row.kind == kind) return &row.protocol;
    }
    return nullptr;
}

const std::vector<std::string_view>& llmKindNames() {
    // The names are views of the table's string literals, so they stay valid without a copy.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& row : table()) out.push_back(row.kind);
        return out;
    }();
    return names;
}

}  // namespace velkin
