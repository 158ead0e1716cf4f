/*
 * Carries out a matched rule's job, either by starting a program or by posting JSON to a webhook,
 * and turns the outcome into a result text. For a program, the placeholders are filled and the
 * arguments judged first, and a refusal ends the job before any process is started. For a webhook,
 * the address is parsed, a client is made with the reach the caller allows, and the answer is cut
 * down to its status. The two ways share no state: each call works from the job it is given, which
 * it doesn't change.
 */
#include "alerts/hooks.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t outputBudget = 2048;    // per stream
constexpr std::size_t webhookReadCap = 65536;  // bytes of the answer read and dropped

// The result is a view into the given text, so that text must outlive it. Once a first character
// is found a last one exists too, so the length can't wrap: in "  ok\n" they are at 2 and 3, which
// gives 2.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Control characters a program could be confused by; the tab and line breaks a message's text
// carries are not among them.
std::size_t strayControls(std::string_view text) {
    // Where char is signed, the bytes of UTF-8 letters beyond ASCII are negative and would count
    // as below 32 without the cast.
    return std::ranges::count_if(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && c != '\t' && c != '\n' && c != '\r') || b == 127;
    });
}

// The arguments with the placeholders filled. Up to a "--" of the rule's own, a program reads
// an argument that begins with "-" as an option, so a message may neither begin an argument
// with "-" nor bring in a control character there; after it, values are passed as they are.
Result<std::vector<std::string>> hookArguments(const HookJob& job) {
    std::vector<std::string> out;
    bool optionsEnded = false;
    for (const std::string& a : job.Args) {
        std::string filled = fillPlaceholders(a, job);
        // Only what the message added counts: the rule's own leading "-" and control characters
        // are in both texts. "{from}{body}" with an empty sender and the body "-e" becomes "-e"
        // and is refused, while "--message={body}" passes. One refused argument refuses the whole
        // job.
        if (!optionsEnded && ((filled.starts_with('-') && !a.starts_with('-')) || strayControls(filled) > strayControls(a)))
            return fail(R"(a value from the message begins with "-" or holds a control character; )"
                        R"(put "--" before it in the rule's arguments to pass it as it is)");
        // This looks at the rule's text, not the filled one, so a message that says "--" can't end
        // the options. It comes after the test, so it takes effect from the next argument on.
        if (a == "--") optionsEnded = true;
        out.push_back(std::move(filled));
    }
    return out;
}

}  // namespace

std::string fillPlaceholders(std::string_view text, const HookJob& job) {
    const std::array<std::pair<std::string_view, const std::string*>, 5> names{{
        {"{from}", &job.From},
        {"{body}", &job.Body},
        {"{room}", &job.ConvJID},
        {"{match}", &job.Match},
        {"{account}", &job.Account},
    }};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool filled = false;
        for (const auto& [name, value] : names) {
            if (text.substr(i).starts_with(name)) {
                out += *value;
                // Moves past the placeholder in the template only. The value went straight to the
                // output, so a body that contains "{room}" keeps it as text.
                i += name.size();
                filled = true;
                break;
            }
        }
        // An unknown or unclosed brace is copied like any other character, one byte at a time.
        if (!filled) out += text[i++];
    }
    return out;
}

std::string runHookProgram(const HookJob& job, std::chrono::milliseconds deadline) {
    auto args = hookArguments(job);
    if (!args) {
        std::string result = "program not run: " + args.error().message();
        logf("rule {}: {}", quote(job.Rule), cutRunes(result, 300));
        return result;
    }
    ProcessSpec spec;
    spec.program = job.Command;
    spec.args = std::move(*args);
    // The values are handed over whatever the arguments hold, so a rule without placeholders still
    // gives its program the message.
    spec.env = {
        {"JABBER_RULE", job.Rule},   {"JABBER_FROM", job.From},   {"JABBER_BODY", job.Body},
        {"JABBER_ROOM", job.ConvJID}, {"JABBER_MATCH", job.Match}, {"JABBER_ACCOUNT", job.Account},
    };
    spec.deadline = deadline;
    spec.streamBudget = outputBudget;
    const ProcessRun run = runProcess(spec);
    // The output is copied, as the trimmed text is only a view into the run's buffer.
    const std::string output(trimmed(run.output));
    std::string result;
    if (run.failure) {
        result = fmt::format("program failed: {} {}", *run.failure, output);
    } else {
        result = output.empty() ? "program ran (no output)" : output;
    }
    // Only the log line is cut to 300; the caller gets the whole result.
    logf("rule {}: {}", quote(job.Rule), cutRunes(result, 300));
    return result;
}

std::string webhookBody(const HookJob& job, const Time& now) {
    JsonWriter w;
    w.object([&] {
        w.member("rule", job.Rule);
        w.member("account", job.Account);
        w.member("conversation", job.ConvJID);
        w.member("conversationName", job.ConvName);
        w.member("kind", job.Kind);
        w.member("from", job.From);
        w.member("body", job.Body);
        w.member("match", job.Match);
        // Going through whole seconds drops the fraction: 10:20:30.123 is sent as 10:20:30Z.
        w.member("time", Time::unix(now.unixSeconds()).utc().rfc3339());
    });
    return w.take();
}

std::string callHookWebhook(const HookJob& job, WebhookReach reach, const Time& now, const AddressPolicy& policy) {
    auto target = parseAddress(job.Webhook);
    // Returns before a client is made, and without a log line.
    if (!target || target->host.empty()) return "webhook: not a valid address";
    fetchOpts options;
    options.AnyHost = true;
    options.AllowHTTP = true;
    options.Timeout = 10s;
    // On the desktop the user's own machines (loopback, the home network) are fair targets.
    if (reach == WebhookReach::anyAddress) options.PrivateOK = {toLower(target->host)};
    auto client = newRemoteClient(options, policy);
    if (!client) return "webhook: " + client.error().message();
    (*client)->keepRedirects();
    RemoteRequest request;
    request.method = "POST";
    request.url = job.Webhook;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("User-Agent", "Velkin-webhook");
    request.body = webhookBody(job, now);
    // The answer's body is read up to the cap and dropped, as only the status is reported.
    auto answer = (*client)->send(request, droppingSink(webhookReadCap));
    if (!answer) {
        std::string cause = answer.error().message();
        // The match is on the exact wording of the fetch error. If that wording changes, the
        // fetch's own text is shown instead.
        if (cause == "that host resolves to a private address") cause = "webhooks may only call public addresses";
        logf("rule {} webhook: {}", quote(job.Rule), cause);
        return "webhook failed: " + cause;
    }
    // Any status counts as answered, a 302 or a 500 included; "webhook failed" is kept for
    // requests that got no answer.
    const std::string line = fmt::format("webhook answered {} {}", answer->status, statusText(answer->status));
    logf("rule {}: {}", quote(job.Rule), line);
    return line;
}

}  // namespace velkin
