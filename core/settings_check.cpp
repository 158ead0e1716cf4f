/*
 * Checks a settings record and cleans it in place: some bad values end the check with a message,
 * others are quietly replaced or dropped. normalizeSettings runs the steps in a fixed order and
 * stops at the first error, when earlier steps have already changed the record, so a record that
 * failed is only partly cleaned. The address, pattern and text helpers are shared by the steps,
 * which ask the host about things outside the record, such as server mode and system sounds. The
 * AI service step also moves API keys out of the record into the host's secret store.
 */
#include "core/settings_check.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include <boost/url.hpp>

#include "ai/llm.h"
#include "ai/llm_choice.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// ---- small text helpers ----

std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

std::string trimRightSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool hasBlankOrBreak(std::string_view text) { return text.find_first_of(" \t\n\r") != std::string_view::npos; }

bool hasAddressStop(std::string_view text) { return text.find_first_of(" \t<>&'\"") != std::string_view::npos; }

// A text shorter than the prefix yields a shorter piece and so compares unequal; no length test is
// needed.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

template <size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& names) {
    return std::ranges::find(names, value) != names.end();
}

// ---- fixed patterns, built once ----

RE2 compiled(const char* expression) {
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(expression, options);
}

// The fixed patterns, built once at first use.
struct FixedPatterns {
    // Needs at least one dot, so "example.com" and "*.example.com" pass and "localhost" doesn't.
    // No label may start or end with a dash. Only lower case is accepted, so callers lower-case
    // first.
    RE2 host = compiled(R"(^(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
    RE2 contact = compiled(R"(^[^@\s/<>&'"]+@[^@\s/<>&'"]+$)");
    RE2 preset = compiled(R"(^[a-z0-9]{1,30}$)");
    RE2 palette = compiled(R"(^[a-z]{1,20}$)");
    // The first character must be a letter or a combining mark: "mp3" passes, "3D" doesn't.
    RE2 word = compiled(R"(^[\p{L}\p{M}][\p{L}\p{M}\p{N}'’-]*$)");
    // "en", "pt-BR" and "zh-Hans" pass; "EN" fails because the first part must be lower case.
    RE2 language = compiled(R"(^[a-z]{2,3}(-[A-Za-z]{2,4})?$)");
};

// A function-local static is initialised once even when several threads get here together, and the
// patterns are only read afterwards.
const FixedPatterns& fixed() {
    static const FixedPatterns patterns;
    return patterns;
}

// PartialMatch looks for a match anywhere in the text. The whole text is tested only because each
// fixed pattern is anchored with ^ and $; a new one needs both anchors too.
bool matches(const RE2& re, std::string_view text) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

constexpr std::array<std::string_view, 6> linkSources = {"oembed", "wikipedia", "github", "stackexchange", "osm",
                                                        "hackernews"};
constexpr std::array<std::string_view, 14> builtInSounds = {"Basso", "Blow", "Bottle", "Frog",   "Funk",
                                                           "Glass", "Hero", "Morse",  "Ping",   "Pop",
                                                           "Purr",  "Sosumi", "Submarine", "Tink"};
// normalizeLLMProviders uses the result of llmProtocol without a null test for kinds in this list,
// so a name added here needs a protocol there as well.
constexpr std::array<std::string_view, 5> llmKinds = {"ollama", "openai", "azure", "anthropic", "gemini"};

// ---- addresses ----

struct Address {
    std::string scheme;  // lower case
    std::string host;    // without port or brackets
    bool hasUser = false;
    bool hasQuery = false;
    bool hasFragment = false;
};

// Text without a scheme, like "example.com", gives nullopt. "localhost:8080" does parse, with
// "localhost" as the scheme and no authority, and comes back with an empty host. Callers therefore
// have to test the host as well as the optional.
std::optional<Address> parseAbsolute(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (u.has_port() && !std::ranges::all_of(u.port(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Boost.URL reads "host:port" with a port that is no number as an empty port and a path
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
    Address a;
    // Schemes ignore case, so lowering it here lets callers compare "HTTPS" and "https" alike.
    a.scheme = toLower(u.scheme());
    // An IPv6 host comes out without its brackets, "[::1]" as "::1", which is the form
    // isLoopbackIP can parse.
    if (u.has_authority()) a.host = u.host_address();
    a.hasUser = u.has_userinfo();
    a.hasQuery = u.has_query();
    a.hasFragment = u.has_fragment();
    return a;
}

bool isLoopbackIP(std::string_view host) {
    auto v4 = boost::urls::parse_ipv4_address(host);
    if (v4) return v4->is_loopback();
    auto v6 = boost::urls::parse_ipv6_address(host);
    if (!v6) return false;
    if (v6->is_loopback()) return true;
    // The IPv6 loopback test above knows only ::1. In a mapped address the IPv4 part fills bytes
    // 12 to 15, so byte 12 holds its first number.
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;  // ::ffff:127.x.y.z
}

bool onThisComputer(std::string_view host) { return host == "localhost" || isLoopbackIP(host); }

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// ---- regular expressions in Go's words ----

std::string describe(RE2::ErrorCode code) {
    switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "invalid regular expression";
    }
}

// ---- the steps ----

Result<void> checkRules(SettingsCheckHost& host, Settings& s) {
    // Hooks are checked for disabled rules too, so a rule can be switched on later without having
    // slipped past the check. The pattern is compiled only when the rule says it is a regex; plain
    // text may hold something like "(".
    if (!s.Rules) return {};
    for (auto& rule : *s.Rules) {
        if (rule.ID.empty()) rule.ID = newID();
        if (auto hooks = host.validateHooks(rule.Actions); !hooks) {
            return failf("rule {}: {}", quote(rule.Name), hooks.error().message());
        }
        if (rule.Regex) {
            if (auto problem = patternError(rule.Pattern)) {
                return failf("rule {}: invalid regex: {}", quote(rule.Name), *problem);
            }
        }
    }
    return {};
}

bool validContactKey(std::string_view key) {
    size_t bar = key.find('|');
    if (bar == std::string_view::npos) return false;
    std::string_view account = key.substr(0, bar);
    std::string_view contact = key.substr(bar + 1);
    if (account.empty() || account.size() > 100) return false;
    if (contact.find('|') != std::string_view::npos) return false;
    // The contact must already be in lower case. It is refused instead of being lowered, because
    // the key is only being inspected here and the map is left as it is.
    return matches(fixed().contact, contact) && toLower(contact) == contact;
}

Result<void> checkContactAlerts(SettingsCheckHost& host, const Settings& s) {
    if (!s.ContactAlerts) return {};
    if (s.ContactAlerts->size() > 2000) return fail("too many contact notification preferences");
    std::vector<std::string> sounds;
    bool soundsRead = false;
    for (const auto& [key, alert] : *s.ContactAlerts) {
        if (!validContactKey(key)) return fail("invalid contact notification address");
        if (alert.Method != "silent" && alert.Method != "popup" && alert.Method != "sound") {
            return fail("invalid contact notification method");
        }
        if (alert.Method == "sound") {
            // The system's sounds are asked for at most once, and only if some contact uses a
            // sound. The separate flag is needed because the list itself may come back empty,
            // which would look like "not read yet".
            if (!soundsRead) {
                sounds = host.systemSounds();
                soundsRead = true;
            }
            if (!validContactSound(alert.Sound, sounds)) return fail("unknown contact notification sound");
        }
    }
    return {};
}

// Leaves a made list behind even when none came in, so an absent list becomes an empty one.
// Repeats are dropped before the limit is applied: 70 entries with 60 different values pass.
Result<void> checkDetectors(Settings& s) {
    std::vector<std::string> kept;
    if (s.Detectors) {
        for (const auto& entry : *s.Detectors) {
            if (!matches(fixed().preset, entry)) return failf("unknown clickable-value preset {}", quote(entry));
            if (std::ranges::find(kept, entry) == kept.end()) kept.push_back(entry);
        }
    }
    if (kept.size() > 60) return fail("too many clickable-value presets");
    s.Detectors = std::move(kept);
    return {};
}

// Gives two answers: nullopt means a blank entry to skip, while an invalid address is still
// returned, with `valid` false, so that the caller can quote it. Lower-casing matters beyond
// tidiness, since Settings::isBot compares a lower-cased JID with these entries as they stand. A
// slash is allowed, so one room occupant can be listed.
std::optional<std::string> cleanBotAddress(std::string_view entry, bool& valid) {
    std::string address = toLower(trimSpace(entry));
    valid = address.size() <= 300 && address.find('@') != std::string::npos && !hasAddressStop(address);
    if (address.empty()) return std::nullopt;
    return address;
}

Result<void> checkBots(Settings& s) {
    // The two lists treat bad entries differently. Here an invalid address or more than 500
    // entries fails the whole check, while the no-summary list below drops invalid entries and
    // keeps the first 500. Absent lists stay absent in both.
    if (s.Bots) {
        std::vector<std::string> kept;
        for (const auto& entry : *s.Bots) {
            bool valid = false;
            auto address = cleanBotAddress(entry, valid);
            if (!address || std::ranges::find(kept, *address) != kept.end()) continue;
            if (!valid) return failf("bot {}: use an address like builds@example.com", quote(*address));
            kept.push_back(std::move(*address));
        }
        if (kept.size() > 500) return fail("too many bots (500 max)");
        s.Bots = std::move(kept);
    }
    if (s.BotsNoSummary) {
        std::vector<std::string> kept;
        for (const auto& entry : *s.BotsNoSummary) {
            bool valid = false;
            auto address = cleanBotAddress(entry, valid);
            if (!address || !valid || std::ranges::find(kept, *address) != kept.end()) continue;
            kept.push_back(std::move(*address));
            if (kept.size() == 500) break;
        }
        s.BotsNoSummary = std::move(kept);
    }
    return {};
}

// Host lists ("links" "skip", "media" "hosts"): cleaned entries, each a host name with an
// optional "*." in front; `problem` is the message with the cleaned entry quoted in front.
Result<void> cleanHosts(TextList& hosts, std::string_view what, std::string_view example, size_t most,
                        std::string_view tooMany) {
    if (!hosts) return {};
    std::vector<std::string> kept;
    for (const auto& entry : *hosts) {
        std::string host = toLower(trimSpace(entry));
        if (startsWith(host, "https://")) host.erase(0, 8);
        if (startsWith(host, "http://")) host.erase(0, 7);
        if (!host.empty() && host.back() == '/') host.pop_back();
        if (host.empty()) continue;
        if (!matches(fixed().host, host)) {
            return failf("{} {}: use a name like {} or *.{}", what, quote(host), example, example);
        }
        kept.push_back(std::move(host));
    }
    // Counted after blank entries are gone; repeated hosts are kept and do count.
    if (kept.size() > most) return fail(std::string(tooMany));
    hosts = std::move(kept);
    return {};
}

Result<void> checkLinks(SettingsCheckHost& host, Settings& s) {
    auto& links = s.Links;
    links.Proxy = trimmed(links.Proxy);
    links.Service = trimmed(links.Service);
    links.ServiceKey = trimmed(links.ServiceKey);
    // Tested after trimming, so fields holding only spaces count as unset and don't fail on a
    // shared server.
    if ((!links.Proxy.empty() || !links.Service.empty()) && host.serverMode()) {
        return fail("link preview proxy and service can't be set on a shared server");
    }
    if (!links.Proxy.empty()) {
        auto a = parseAbsolute(links.Proxy);
        // The proxy may be on any host and use plain http or SOCKS, unlike the preview service
        // below, which has to pass httpsOrLoopback.
        bool ok = a && !a->host.empty() &&
                  (a->scheme == "http" || a->scheme == "https" || a->scheme == "socks5" || a->scheme == "socks5h");
        if (!ok) {
            return fail("preview proxy: use an address like socks5://127.0.0.1:9050 or http://proxy.example.com:3128");
        }
    }
    if (!links.Service.empty()) {
        if (auto r = httpsOrLoopback(links.Service); !r) return failf("preview service: {}", r.error().message());
    }
    if (links.ServiceKey.size() > 300) return fail("preview service key is too long");
    if (auto r = cleanHosts(links.Skip, "skip host", "example.com", 200, "too many skipped hosts (200 max)"); !r) {
        return r;
    }
    if (links.Off) {
        std::vector<std::string> kept;
        // Source names not in the built-in list are dropped without an error, so one unfamiliar
        // name doesn't stop the rest of the settings from passing.
        for (const auto& source : *links.Off) {
            if (oneOf(source, linkSources)) kept.push_back(source);
        }
        links.Off = std::move(kept);
    }
    return {};
}

Result<void> checkTriggers(Settings& s) {
    if (!s.Triggers) return {};
    if (s.Triggers->size() > 30) return fail("too many triggers (30 max)");
    for (auto& trigger : *s.Triggers) {
        if (trigger.ID.empty()) trigger.ID = newID();
        // Whatever the incoming record says about summaries is discarded, so a checked trigger has
        // neither a summary nor its flag.
        trigger.Summary.reset();
        trigger.HasSummary = false;
        // Triggers have no regex switch: the pattern is always an expression and is always
        // compiled.
        if (auto problem = patternError(trigger.Pattern)) {
            return failf("trigger {}: invalid regex: {}", quote(trigger.Name), *problem);
        }
        if (!trigger.URL.empty() && !startsWith(trigger.URL, "https://") && !startsWith(trigger.URL, "http://")) {
            return failf("trigger {}: link must start with http:// or https://", quote(trigger.Name));
        }
    }
    return {};
}

Result<void> checkFeeds(Settings& s) {
    if (!s.Feeds) return {};
    for (auto& feed : *s.Feeds) {
        if (feed.ID.empty()) feed.ID = newID();
        if (feed.Name.empty()) feed.Name = "Automated";
        if (feed.Regex) {
            if (auto problem = patternError(feed.Pattern)) {
                return failf("feed {}: invalid regex: {}", quote(feed.Name), *problem);
            }
        }
    }
    // A second pass, so the patterns of all feeds are checked before the matches of any: a bad
    // pattern in the second feed is reported ahead of an unknown color in the first. By now each
    // feed has a name to quote in messages.
    for (auto& feed : *s.Feeds) {
        if (!feed.Matches) continue;
        for (auto& match : *feed.Matches) {
            if (match.ID.empty()) match.ID = newID();
            if (!match.Color.empty() && !isColor(match.Color)) {
                return failf("feed {}: unknown color {}", quote(feed.Name), quote(match.Color));
            }
            if (match.Regex) {
                if (auto problem = patternError(match.Pattern)) {
                    return failf("feed {} match {}: invalid regex: {}", quote(feed.Name), quote(match.Pattern), *problem);
                }
            }
            // The device is an expression whenever it is set, whatever the match's own regex
            // switch says.
            if (!match.Device.empty()) {
                if (auto problem = patternError(match.Device)) {
                    return failf("feed {} match {}: invalid device regex: {}", quote(feed.Name), quote(match.Pattern),
                                 *problem);
                }
            }
        }
    }
    return {};
}

Result<void> checkVIPs(Settings& s) {
    if (!s.VIPs) return {};
    for (auto& vip : *s.VIPs) {
        if (vip.ID.empty()) vip.ID = newID();
        // An important person always ends up with a color, while a feed match may leave its color
        // empty.
        if (vip.Color.empty()) vip.Color = "amber";
        if (!isColor(vip.Color)) return failf("important person {}: unknown color", quote(vip.Match));
    }
    return {};
}

// An out-of-range value becomes the fallback, not the nearest limit: with the range 10 to 2000 and
// fallback 100, both 5 and 3000 turn into 100.
void clamp(int64_t& value, int64_t low, int64_t high, int64_t fallback) {
    if (value < low || value > high) value = fallback;
}

// The id becomes part of a secret's name, as in "llm-key:local". It is 1 to 40 ASCII characters
// and may not start with a dash, though it may end with one. Upper case fails, so the caller
// lowers the id first.
bool validServiceID(std::string_view id) {
    if (id.empty() || id.size() > 40) return false;
    auto wordChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!wordChar(id.front())) return false;
    return std::ranges::all_of(id, [&](char c) { return wordChar(c) || c == '-'; });
}

}  // namespace

std::optional<std::string> patternError(std::string_view pattern) {
    RE2::Options options;
    // A bad pattern is ordinary input here: the caller gets the error as text, so RE2 shouldn't
    // log it too.
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (re.ok()) return std::nullopt;
    // The pattern "a(" gives "error parsing regexp: missing closing ): `a(`".
    return "error parsing regexp: " + describe(re.error_code()) + ": `" + re.error_arg() + "`";
}

bool isContactAddress(std::string_view address) { return matches(fixed().contact, address); }

bool validContactSound(std::string_view name, const std::vector<std::string>& systemSounds) {
    if (name.empty()) return false;
    // Names are compared with case: "Ping" is built in, but "ping" passes only if the system list
    // has it.
    return oneOf(name, builtInSounds) || std::ranges::find(systemSounds, name) != systemSounds.end();
}

Result<void> httpsOrLoopback(std::string_view address) {
    auto a = parseAbsolute(address);
    if (!a || a->scheme.empty() || a->host.empty() || a->hasUser) return fail("not a valid address");
    if (a->scheme == "https") return {};
    if (a->scheme == "http" && (a->host == "localhost" || a->host == "127.0.0.1")) return {};
    return fail("update addresses must be https");
}

Result<void> loopbackOnly(std::string_view address) {
    auto a = parseAbsolute(address);
    if (a && isWebScheme(a->scheme) && !a->host.empty()) {
        if (onThisComputer(a->host)) return {};
        return fail("only local endpoints (127.0.0.1 / localhost) are allowed, so chats never leave this computer");
    }
    return fail("endpoint must be a URL like http://127.0.0.1:11434");
}

std::optional<std::string> validPublicURL(std::string_view address) {
    std::string cleaned = trimRightSlashes(trimmed(address));
    if (cleaned.empty()) return cleaned;
    auto a = parseAbsolute(cleaned);
    if (!a || !isWebScheme(a->scheme) || a->host.empty() || a->hasQuery || a->hasFragment) return std::nullopt;
    return cleaned;
}

std::optional<std::string> cleanSpellWord(std::string_view word) {
    std::string_view w = trimSpace(word);
    // Length is counted in characters, not bytes: "é" takes two bytes but is one character, so it
    // is too short.
    size_t length = runeCount(w);
    if (length < 2 || length > 60 || !matches(fixed().word, w)) return std::nullopt;
    return std::string(w);
}

Result<std::vector<std::string>> cleanSpellWords(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> folded;
    for (const auto& word : words) {
        auto cleaned = cleanSpellWord(word);
        if (!cleaned) {
            return failf("{} can't be added to the dictionary (letters, digits, ' and - only, 2 to 60 characters)",
                         quote(word));
        }
        // The set holds case-folded forms only to spot repeats. The first spelling wins: "Ann"
        // followed by "ann" keeps "Ann". The limit below applies to what is left.
        if (folded.insert(foldCase(*cleaned)).second) kept.push_back(std::move(*cleaned));
    }
    if (kept.size() > 2000) return fail("too many words in the personal dictionary (2000 max)");
    return kept;
}

Result<void> cleanTextSettings(Settings& s) {
    if (!s.Language.empty() && !matches(fixed().language, s.Language)) return fail("unknown language");
    // An unknown size, the empty one included, is replaced instead of failing the check.
    if (s.Links.Size != "small" && s.Links.Size != "medium" && s.Links.Size != "large") s.Links.Size = "medium";
    if (!s.HistoryKeepDefault.empty() && !isKeepPeriod(s.HistoryKeepDefault)) {
        return fail("unknown length of time to keep history");
    }

    if (!s.HistoryKeep) s.HistoryKeep.emplace();
    auto& keep = *s.HistoryKeep;
    if (keep.size() > 5000) return fail("too many chats with their own history rule");
    // Entries with an unknown period or an overlong key are dropped, not reported. The limit above
    // has already counted them, so it bounds the map as it arrived.
    std::erase_if(keep, [](const auto& entry) {
        const auto& [key, period] = entry;
        bool knownPeriod = period == "forever" || isKeepPeriod(period);
        return !knownPeriod || key.size() > 300;
    });

    auto& shortcuts = s.Shortcuts;
    size_t customCount = shortcuts.Custom ? shortcuts.Custom->size() : 0;
    size_t setCount = shortcuts.Set ? shortcuts.Set->size() : 0;
    if (customCount > 500 || setCount > 2000) return fail("too many text shortcuts");
    if (shortcuts.Custom) {
        std::vector<Shortcut> kept;
        std::set<std::string, std::less<>> folded;
        for (auto shortcut : *shortcuts.Custom) {
            shortcut.From = trimmed(shortcut.From);
            shortcut.To = trimmed(shortcut.To);
            // A half-filled row is skipped without an error, while one that is too long, or has a
            // blank inside the typed part, fails the check. The replacement text may contain
            // spaces.
            if (shortcut.From.empty() || shortcut.To.empty()) continue;
            if (shortcut.From.size() > 40 || hasBlankOrBreak(shortcut.From) || shortcut.To.size() > 500) {
                return fail("a text shortcut must be one word (up to 40 characters) that becomes up to 500");
            }
            // Typed forms that differ only in case count as the same shortcut, and the first is
            // kept: "BRB" wins over a later "brb".
            if (folded.insert(foldCase(shortcut.From)).second) kept.push_back(std::move(shortcut));
        }
        shortcuts.Custom = std::move(kept);
    }
    if (!shortcuts.Set) shortcuts.Set.emplace();

    auto& profanity = s.Profanity;
    if (profanity.Style.empty()) profanity.Style = "first";
    if (profanity.Style != "hide" && profanity.Style != "first" && profanity.Style != "stars" &&
        profanity.Style != "symbols") {
        return fail("unknown way to mask words");
    }
    // All three lists get the same lenient treatment: unusable entries are dropped, the first 2000
    // good ones are kept, and an absent list stays absent. Pointers let the loop replace each list
    // in the record.
    for (TextList* list : {&profanity.SkipLangs, &profanity.Allow, &profanity.Block}) {
        if (!*list) continue;
        std::vector<std::string> kept;
        for (const auto& entry : **list) {
            std::string word = toLower(trimSpace(entry));
            if (word.empty() || word.size() > 60 || hasBlankOrBreak(word)) continue;
            kept.push_back(std::move(word));
            if (kept.size() == 2000) break;
        }
        *list = std::move(kept);
    }
    return {};
}

Result<void> normalizeLLMProviders(SettingsCheckHost& host, Settings& next, const Settings& stored) {
    Secrets& secrets = host.secrets();
    std::set<std::string, std::less<>> ids;
    if (next.LLM.Providers) {
        for (auto& provider : *next.LLM.Providers) {
            std::string label = trimmed(provider.Label);
            provider.ID = toLower(trimSpace(provider.ID));
            // The id is lowered before this test, so "Local" and "local" clash. Uniqueness matters
            // because the id alone names the stored key, and two services with one id would share
            // it. The message quotes the label, as the id may be unusable.
            if (!validServiceID(provider.ID) || ids.contains(provider.ID)) {
                return failf("AI service {}: the identifier must be unique, lowercase letters, digits and dashes",
                             quote(label));
            }
            ids.insert(provider.ID);
            // The cut counts characters. A blank label falls back to the id, so later messages
            // have something to show.
            label = cutRunes(label, 60);
            if (label.empty()) label = provider.ID;
            provider.Label = label;
            if (!oneOf(provider.Kind, llmKinds)) {
                return failf("{}: unknown kind of AI service {}", label, quote(provider.Kind));
            }
            provider.Endpoint = trimRightSlashes(trimmed(provider.Endpoint));
            auto a = parseAbsolute(provider.Endpoint);
            if (!a || !isWebScheme(a->scheme) || a->host.empty() || a->hasUser || a->hasQuery || a->hasFragment) {
                return failf("{}: the address must be a web address like http://127.0.0.1:11434", label);
            }
            if (onThisComputer(a->host)) {
                // On a shared server any user could point a service at any port of it and read
                // what answers there: only the services its operator set up are used.
                if (host.serverMode() && !operatorApprovedEndpoint(provider.Endpoint)) {
                    return failf("{}: {}", label, notOperatorApprovedText);
                }
            } else {
                if (host.serverMode()) {
                    return failf(
                        "{}: a shared server only uses AI on its own computer, so people's chats are never sent to "
                        "other services",
                        label);
                }
                if (a->scheme != "https") {
                    return failf(
                        "{}: a service on another computer must use https, or the key and your chats cross the "
                        "network in the clear",
                        label);
                }
            }
            provider.Model = trimmed(provider.Model);
            if (provider.Kind == "azure" && provider.Model.empty()) {
                return failf("{}: Azure needs the name of a deployment as the model", label);
            }
            std::string key = trimmed(provider.Key);
            std::string secretName = llmKeySecret(provider.ID);
            // There are three cases: a new key replaces the stored one, an empty key with the
            // clear flag deletes it, and an empty key alone leaves it. Unlike in
            // keepSettingsSecrets, a new key wins over the clear flag.
            if (!key.empty()) {
                if (hasBlankOrBreak(key) || key.size() > 4096) return failf("{}: that API key doesn't look right", label);
                if (auto kept = secrets.Set(secretName, key); !kept) {
                    return failf("couldn't keep the API key safely: {}", kept.error().message());
                }
            } else if (provider.ClearKey) {
                secrets.Delete(secretName);
            }
            provider.Key.clear();
            provider.ClearKey = false;
            // Read back from the store, so the flag reflects what is really kept and whatever the
            // incoming record claimed is overwritten.
            provider.HasKey = !secrets.Get(secretName).empty();
            // A remote service that needs a key and has none cannot be used, so it is not
            // allowed to receive chat text either.
            if (!provider.HasKey && !onThisComputer(a->host) && llmProtocol(provider.Kind)->needsKey) {
                provider.AllowRemote = false;
            }
        }
    }
    // Forgets the keys of services no longer in the list. This has to follow the loop, when `ids`
    // is complete; run earlier, it would delete keys still in use. Changing an id counts as
    // removal: if "local" becomes "home", the key under "llm-key:local" goes. With no list at all,
    // the keys of all stored services go.
    if (stored.LLM.Providers) {
        for (const auto& old : *stored.LLM.Providers) {
            if (!ids.contains(old.ID)) secrets.Delete(llmKeySecret(old.ID));
        }
    }
    // If the chosen service was removed, the choice is emptied instead of failing the check.
    if (!next.LLM.Active.empty() && !ids.contains(next.LLM.Active)) next.LLM.Active.clear();
    return {};
}

// `stored` is needed only to find AI services that have been dropped. Everything else is judged
// from the incoming record and the host.
Result<void> normalizeSettings(SettingsCheckHost& host, Settings& s, const Settings& stored) {
    // 1. chat styles
    for (std::string* style : {&s.ChatStyle, &s.RoomChatStyle}) {
        if (*style != "bubbles" && *style != "irc") style->clear();
    }
    // 2. watch rules
    if (auto r = checkRules(host, s); !r) return r;
    // 3.-6. palette and spelling
    if (!s.Palette.empty() && !matches(fixed().palette, s.Palette)) return fail("unknown color palette");
    const auto& engine = s.Spell.Engine;
    if (!engine.empty() && engine != "off" && engine != "browser" && engine != "quorvel") {
        return fail("unknown spell-check engine");
    }
    if (!s.Spell.Lang.empty() && s.Spell.Lang != "en-US" && s.Spell.Lang != "en-GB") {
        return fail("unknown spell-check language");
    }
    // An absent word list is checked as an empty one and comes out as a made list.
    auto words = cleanSpellWords(s.Spell.Words.value_or(std::vector<std::string>{}));
    if (!words) return std::unexpected(words.error());
    s.Spell.Words = std::move(*words);
    // 7. text settings
    if (auto r = cleanTextSettings(s); !r) return r;
    // 8. pop-up route
    if (s.Notify.Via == "auto") s.Notify.Via.clear();
    if (!s.Notify.Via.empty() && s.Notify.Via != "window" && s.Notify.Via != "macos") {
        return fail("notification style must be macos or window");
    }
    // 9. digest
    if (s.Digest.MinAwayHours < 1) s.Digest.MinAwayHours = 3;
    if (s.Digest.WindowHours < 1) s.Digest.WindowHours = 24;
    if (s.Digest.MinAwayHours > 720 || s.Digest.WindowHours > 720) return fail("catch-up hours must be at most 720");
    // 10. contact order
    const auto& sort = s.ContactSort;
    if (!sort.empty() && sort != "jid" && sort != "unsorted" && sort != "first-last" && sort != "last-first") {
        return fail("unknown contact sort order");
    }
    // 11.-12. contact alerts, clickable-value presets
    if (auto r = checkContactAlerts(host, s); !r) return r;
    if (auto r = checkDetectors(s); !r) return r;
    // 13. custom actions
    if (s.Actions) {
        if (auto r = host.checkCustomActions(*s.Actions); !r) return r;
    }
    // 14.-15. bots
    if (auto r = checkBots(s); !r) return r;
    // 16. persona
    s.LLM.Persona = trimmed(s.LLM.Persona);
    // Trimmed first, so surrounding blanks don't use up the 2000 characters.
    if (runeCount(s.LLM.Persona) > 2000) return failf("the persona is too long ({} characters at most)", 2000);
    // 17.-22. link previews
    if (auto r = checkLinks(host, s); !r) return r;
    // 23. update address
    s.Update.URL = trimmed(s.Update.URL);
    if (!s.Update.URL.empty()) {
        if (auto r = httpsOrLoopback(s.Update.URL); !r) return failf("update address: {}", r.error().message());
    }
    // 24. picture hosts
    if (auto r = cleanHosts(s.Media.Hosts, "media host", "images.example.com", 100, "too many media hosts (100 max)");
        !r) {
        return r;
    }
    // 25.-28. triggers, feeds, feed matches, important people
    if (auto r = checkTriggers(s); !r) return r;
    if (auto r = checkFeeds(s); !r) return r;
    if (auto r = checkVIPs(s); !r) return r;
    // 29. retention
    clamp(s.Retention.FeedHours, 1, 720, 24);
    clamp(s.Retention.InboxDays, 1, 365, 7);
    clamp(s.Retention.InboxMax, 10, 2000, 100);
    // 30.-31. AI
    if (!s.LLM.Endpoint.empty()) {
        // This single endpoint must be on this computer even outside server mode, whereas the
        // services in the provider list may be remote over https. On a shared server the operator
        // must have approved it as well.
        if (auto r = loopbackOnly(s.LLM.Endpoint); !r) return r;
        if (host.serverMode() && !operatorApprovedEndpoint(s.LLM.Endpoint)) {
            return fail(std::string(notOperatorApprovedText));
        }
    }
    if (auto r = normalizeLLMProviders(host, s, stored); !r) return r;
    // 32.-33. reply suggestions
    if (s.LLM.SuggestStyle == "card") s.LLM.SuggestStyle.clear();
    if (!s.LLM.SuggestStyle.empty() && s.LLM.SuggestStyle != "inline") {
        return failf("unknown suggestion style {}", quote(s.LLM.SuggestStyle));
    }
    if (s.LLM.Suggest == "off") s.LLM.Suggest.clear();
    if (!s.LLM.Suggest.empty() && s.LLM.Suggest != "auto" && s.LLM.Suggest != "button") {
        return failf("unknown reply-suggestion mode {}", quote(s.LLM.Suggest));
    }
    // 34.-35. uploads
    clamp(s.Uploads.ExpireDays, 1, 365, 60);
    clamp(s.Uploads.MaxMB, 10, 5000, 250);
    auto publicURL = validPublicURL(s.Uploads.PublicURL);
    // Only a malformed address ends up here; an empty one passes and leaves the sharing address
    // unset.
    if (!publicURL) return fail("the sharing address must look like https://files.example.com");
    s.Uploads.PublicURL = std::move(*publicURL);
    return {};
}

}  // namespace velkin
