// Rule hooks: a matching message handed to a program of the user's (desktop only) and to a
// webhook, each run giving one line of result text.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "links/remote_fetch.h"
#include "platform/time.h"

namespace velkin {

// One rule's run, memory only.
struct HookJob {
    std::string Rule{};
    std::string Command{};
    std::vector<std::string> Args{};  // before the placeholders are filled
    std::string Webhook{};
    std::string Account{}, ConvJID{}, ConvName{}, Kind{};
    std::string From{}, Body{}, Match{};
};

// "{from}", "{body}", "{room}", "{match}" and "{account}" filled in one pass, left to right;
// what was put in is not looked at again.
std::string fillPlaceholders(std::string_view text, const HookJob& job);

// The program started directly (never through a shell) with the filled arguments, the
// engine's environment with the six JABBER_* variables in place of any inherited ones, stdin
// from /dev/null and no descriptor of the engine; standard output and error share one buffer,
// each passing at most 2048 bytes; its process group is killed at the deadline. The result
// line as the rule's log and the hook test show it. What was filled in may not make an
// argument begin with "-" nor bring a control character (other than a tab or line break) into
// it, unless the argument comes after a "--" of the rule's own: else the program isn't started
// and the result begins "program not run: ".
std::string runHookProgram(const HookJob& job, std::chrono::milliseconds deadline = std::chrono::seconds(30));

enum class WebhookReach { anyAddress, publicOnly };

// The JSON body a webhook gets, its "time" being `now` in UTC.
std::string webhookBody(const HookJob& job, const Time& now);

// POSTs the job to its webhook through a guarded client (resolved once and pinned, no proxy,
// the redirect kept as the answer, 8 s to connect, 10 s in all). With publicOnly every address
// is judged public or refused; otherwise the webhook's own host may be private or loopback.
std::string callHookWebhook(const HookJob& job, WebhookReach reach, const Time& now,
                            const AddressPolicy& policy = systemAddressPolicy());

}  // namespace velkin
