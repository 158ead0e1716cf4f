/*
 * Runs a clicked value through a local program or posts it to an endpoint, and reports success,
 * text and elapsed milliseconds in one result shape. runProgram takes a process-wide slot, fills
 * the templates and waits for the process; callEndpoint builds one JSON request and sends it by
 * the plain or the guarded path, depending on the host. Neither checks the value itself, so
 * programValue has to be applied before a value becomes an argument. listScripts prepares the
 * folder before reading it, so freshly copied examples already appear in the first listing.
 */
#include "links/custom_actions.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/updater.h"
#include "links/plain_client.h"
#include "platform/files.h"
#include "platform/json_read.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace velkin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxProgramValue = 256;
constexpr std::int64_t defaultTimeout = 15;
constexpr int endpointRequests = 11;  // the call and up to 10 redirects
constexpr const char* examplesMarker = ".examples-installed";

// The program slots of the whole process, custom and add-on programs together.
std::atomic<int> programsRunning{0};

// Holds one program slot for the lifetime of the object. Copying is deleted because two owners of
// one slot would give it back twice.
class ProgramSlot {
public:
    ProgramSlot() {
        int running = programsRunning.load();
        // A failed exchange reloads running with the current count, so the limit is tested again
        // before the next try. With 1 running, two threads may both read 1; one stores 2, the
        // other then sees 2 and leaves without a slot.
        while (running < programSlotCount && !programsRunning.compare_exchange_weak(running, running + 1)) {
        }
        taken_ = running < programSlotCount;
    }
    ~ProgramSlot() {
        // An object that got no slot must not lower the count, or a refused run would open room
        // for a third program.
        if (taken_) --programsRunning;
    }
    ProgramSlot(const ProgramSlot&) = delete;
    ProgramSlot& operator=(const ProgramSlot&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
};

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with(what)) {
            out += with;
            i += what.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The steady clock keeps the duration right when the system time is changed during a run.
std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct EndpointAnswer {
    int status = 0;
    std::string body;
};

// Through the plain client: the desktop's endpoints are the user's own.
std::optional<EndpointAnswer> plainCall(HttpClientRequest request, std::chrono::seconds deadline) {
    // The body is bounded by endpointAnswerCap, and a network failure becomes nullopt, which
    // callEndpoint turns into its own message.
    auto answer = plainExchange(std::move(request), endpointAnswerCap, deadline);
    if (!answer) return std::nullopt;
    return EndpointAnswer{answer->status, std::move(answer->body)};
}

// Through a guarded client: every address judged public at each dial, no proxy, redirects only
// to https hosts that may be handed on.
std::optional<EndpointAnswer> guardedCall(const HttpClientRequest& request, std::chrono::seconds deadline,
                                          const EndpointReach& reach) {
    fetchOpts options;
    options.AnyHost = true;
    options.Timeout = deadline;
    // Extra roots are set only when given; otherwise the client keeps the default TLS options.
    if (!reach.extraRootsPem.empty()) options.TLS = RemoteTls{reach.extraRootsPem};
    auto client = newRemoteClient(options, reach.policy != nullptr ? *reach.policy : systemAddressPolicy());
    if (!client) return std::nullopt;
    (*client)->setRedirectRule([](const ParsedAddress& next, int made) -> Result<void> {
        // The scheme and host are judged again for each redirect, since a permitted first address
        // says nothing about where its answer points.
        if (made >= endpointRequests || next.scheme != "https" || !safeTargetName(next.host))
            return fail("redirect refused");
        return {};
    });
    RemoteRequest remote{request.method, request.url, request.headers, request.body};
    std::string body;
    RemoteSink sink{nullptr, [&](std::string_view bytes) {
                        // Takes only what still fits: with 8,000 bytes held, a chunk of 500 adds
                        // 192 and the sink then reports that it is full. The min keeps the
                        // unsigned subtraction from wrapping.
                        body.append(bytes.substr(0, endpointAnswerCap - std::min(endpointAnswerCap, body.size())));
                        return body.size() < endpointAnswerCap;
                    }};
    auto answer = (*client)->send(remote, sink);
    if (!answer) return std::nullopt;
    return EndpointAnswer{answer->status, std::move(body)};
}

// The first of the answer object's texts that says something, else the answer as it came.
std::string endpointOutput(std::string_view body) {
    std::string output(trimSpace(body));
    auto parsed = parseJson(output);
    if (!parsed || !parsed->is_object()) return output;
    for (const char* key : {"output", "text", "message", "description", "title"}) {
        // A key that holds a number, an object or an empty string is passed over, so
        // {"output":"","text":"done"} gives "done". The order of the keys decides when several
        // have text.
        if (auto* v = parsed->get_object().if_contains(key); v && v->is_string() && !v->get_string().empty())
            return std::string(v->get_string());
    }
    return output;
}

struct Example {
    const char* name;
    const char* text;
};

const Example examples[] = {
    {"hello.sh", R"sh(#!/bin/sh
# The smallest action program, and a start for your own.
#
# Velkin runs a program of this folder when you choose it in the menu of a clicked value:
# - the value comes as the first argument (or where your argument templates put "{value}")
#   and in the environment as VELKIN_VALUE;
# - what the program prints (standard output and error together) is shown under the action,
#   up to 8 KB;
# - it is stopped after 15 seconds, unless the action allows it more (up to 60);
# - there is no shell around it: the value arrives as one argument, exactly as clicked, so
#   check it before you hand it to anything that reads it as a command or an option.
value="$1"
echo "got: $value"
echo "run by $(id -un) on $(hostname)"
)sh"},
    {"ip-info.sh", R"sh(#!/bin/sh
# For IPv4 and IPv6 addresses: the reverse DNS name and whether one ping answers.
value="$1"
case "$value" in
  ''|*[!0-9A-Fa-f.:]*) echo "not an IP address: $value"; exit 2 ;;
esac
echo "address: $value"
echo "name: $(host "$value" 2>&1 | head -n 1)"
case "$value" in
  *:*) pinger=ping6 ;;
  *) pinger=ping ;;
esac
if "$pinger" -c 1 -W 2 "$value" >/dev/null 2>&1; then
  echo "ping: answers"
else
  echo "ping: no answer"
fi
)sh"},
    {"asn-info.sh", R"sh(#!/bin/sh
# For AS numbers: what a public whois service run by a network operator knows about it
# (needs the whois program).
value="$1"
case "$value" in
  AS*|as*|As*|aS*) value="${value#??}" ;;
esac
case "$value" in
  ''|*[!0-9]*) echo "not an AS number: $1"; exit 2 ;;
esac
whois -h whois.cymru.com " -v AS$value" | tail -n +2
)sh"},
};

// stat follows symbolic links, so the target's mode counts. One execute bit of owner, group or
// others is enough; whether this process may use it isn't tested.
bool executableFile(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

void toJson(JsonWriter& w, const RunResult& result) {
    w.object([&] {
        w.member("ok", result.ok);
        w.member("output", result.output);
        w.member("ms", result.ms);
    });
}

Result<std::string> programValue(std::string_view raw) {
    const std::string_view value = trimSpace(raw);
    // The cast matters where char is signed: UTF-8 bytes from 128 up would be negative there and
    // be taken for control characters.
    const bool control = std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
    // The size is that of the trimmed value, in bytes rather than characters. A leading "-" is
    // refused because a program could read the value as an option.
    if (value.empty() || value.size() > maxProgramValue || value.starts_with('-') || control)
        return fail("not a value a program can be started with");
    return std::string(value);
}

Result<RunResult> runProgram(const fs::path& program, const fs::path& workDir, const std::vector<std::string>& args,
                             std::string_view value, std::int64_t timeoutSeconds) {
    // The slot is a named local so that it is held until the function returns, covering the whole
    // process run and each return path.
    ProgramSlot slot;
    if (!slot.taken()) return fail("two programs are already running; try again in a moment");
    const std::int64_t seconds = timeoutSeconds > 0 ? timeoutSeconds : defaultTimeout;
    ProcessSpec spec;
    spec.program = program.string();
    // Without templates the value is the sole argument. Templates that don't mention "{value}" are
    // passed as they are, and the program then finds the value only in VELKIN_VALUE.
    if (args.empty()) spec.args.emplace_back(value);
    for (const std::string& a : args) spec.args.push_back(replaceAll(a, "{value}", value));
    spec.env = {{"VELKIN_VALUE", std::string(value)}};
    spec.workDir = workDir;
    spec.deadline = std::chrono::seconds(seconds);
    // Both streams share one buffer, so the budget for a stream and the total are the same number.
    spec.streamBudget = spec.totalBudget = programOutputCap;
    spec.streams = OutputStreams::merged;  // one buffer in the order the program wrote it
    const auto start = std::chrono::steady_clock::now();
    const ProcessRun run = runProcess(spec);
    RunResult result;
    result.ms = millisSince(start);
    // A run counts as successful only when it reported no failure and ended before its deadline.
    result.ok = !run.failure && !run.deadlinePassed;
    result.output = std::string(trimSpace(run.output));
    if (run.deadlinePassed) {
        // Output printed before the stop is kept and the note goes below it. The outer trim
        // removes the leading line break when nothing was printed.
        result.output = std::string(trimSpace(fmt::format("{}\n(stopped after {} seconds)", result.output, seconds)));
    } else if (!result.ok && result.output.empty()) {
        // The failure text is used only when the program printed nothing, so its own error message
        // takes precedence.
        result.output = run.failure.value_or("");
    }
    return result;
}

Result<RunResult> callEndpoint(const CustomAction& action, std::string_view value, std::string_view kind,
                               const EndpointReach& reach) {
    // The writer escapes label, kind and value, so quotes in a clicked value can't break the JSON.
    JsonWriter w;
    w.object([&] {
        w.member("action", action.Label);
        w.member("kind", kind);
        w.member("value", value);
    });
    // Returns early when no request can be built; later failures are reported inside a RunResult
    // instead.
    VELKIN_TRY(request, newJSONRequest(action.URL, w.take(), action.Key));
    const std::chrono::seconds deadline(action.Timeout > 0 ? action.Timeout : defaultTimeout);
    const auto start = std::chrono::steady_clock::now();
    auto answer = reach.host == ActionHost::sharedServer ? guardedCall(request, deadline, reach)
                                                         : plainCall(std::move(request), deadline);
    RunResult result;
    // Taken before the answer is interpreted, so the time covers the exchange alone, also when it
    // failed.
    result.ms = millisSince(start);
    if (!answer) {
        result.output = "couldn't reach the endpoint";
        return result;
    }
    result.ok = answer->status >= 200 && answer->status <= 299;
    result.output = endpointOutput(answer->body);
    // The status stands in for missing text and is put before the text of an unsuccessful answer.
    // A 204 without a body gives "the endpoint answered 204", and a 404 with {"message":"no such
    // host"} gives "404: no such host".
    if (result.output.empty()) result.output = fmt::format("the endpoint answered {}", answer->status);
    else if (!result.ok) result.output = fmt::format("{}: {}", answer->status, result.output);
    return result;
}

fs::path scriptsDir() {
    if (const char* set = std::getenv("VELKIN_SCRIPTS"); set != nullptr && *set != '\0') return set;
    const char* home = std::getenv("HOME");
    // An empty path tells the caller that there is no folder; building on an empty HOME would give
    // a path relative to the working directory.
    if (home == nullptr || *home == '\0') return {};
    return fs::path(home) / ".local" / "share" / "velkin" / "scripts";
}

void installExamples(const fs::path& folder) {
    std::error_code ec;
    // The marker is tested before the single examples, so one the user deleted doesn't come back.
    if (fs::exists(folder / examplesMarker, ec)) return;
    for (const Example& example : examples) {
        const fs::path path = folder / example.name;
        // symlink_status looks at the link itself, so even a link whose target is gone counts as
        // present and isn't written through.
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        if (writeFile(path, example.text)) ::chmod(path.c_str(), 0700);
    }
    // Written after the loop, whether or not each example could be copied; an example that failed
    // isn't tried again while the marker exists.
    const fs::path marker = folder / examplesMarker;
    if (writeFile(marker, "the examples that come with Velkin were copied here once; delete this file to get them again\n"))
        ::chmod(marker.c_str(), 0600);
}

// Compares the lowercased ending, so "Run.EXE" matches. listScripts uses it because such files
// often have no execute bit.
bool isWindowsRunnable(std::string_view name) {
    const std::string lower = toLower(name);
    return std::ranges::any_of(std::array<std::string_view, 5>{".bat", ".cmd", ".com", ".exe", ".ps1"},
                               [&](std::string_view ext) { return std::string_view(lower).ends_with(ext); });
}

void toJson(JsonWriter& w, const ScriptListing& listing) {
    w.object([&] {
        w.member("dir", listing.dir);
        w.key("files");
        w.array([&] {
            for (const ScriptFile& f : listing.files) {
                w.object([&] {
                    w.member("name", f.name);
                    w.member("executable", f.executable);
                });
            }
        });
        // disabled and reason are left out of the JSON entirely for an ordinary listing.
        if (listing.disabled) {
            w.member("disabled", true);
            w.member("reason", listing.reason);
        }
    });
}

ScriptListing listScripts(const fs::path& folder) {
    ScriptListing listing;
    listing.dir = folder.string();
    std::error_code ec;
    // The mode is set only on a folder made here; an existing one keeps the permissions the user
    // gave it.
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    installExamples(folder);
    // The error_code forms don't throw: a folder that can't be read ends the loop and leaves the
    // files found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Kept apart from ec so that one unreadable entry is skipped without ending the walk.
        std::error_code statError;
        const auto status = it->status(statError);
        if (statError || name.starts_with('.') || fs::is_directory(status)) continue;
        listing.files.push_back({name, executableFile(it->path()) || isWindowsRunnable(name)});
    }
    // Directory order is unspecified, so sorting by name keeps the list stable between calls.
    std::ranges::sort(listing.files, {}, &ScriptFile::name);
    return listing;
}

}  // namespace velkin
