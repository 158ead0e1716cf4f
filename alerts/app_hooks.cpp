/*
 * Runs a hook's program, in native mode only, then calls its webhook, and joins both results with
 * a line feed if the first left text.
 */
#include "core/app.h"

namespace velkin {

std::string App::runHook(const HookJob& job) {
    std::string result;
    if (!job.Command.empty() && native) result = runHookProgram(job);
    if (!job.Webhook.empty()) {
        if (!result.empty()) result += "\n";
        result += callHookWebhook(job, server ? WebhookReach::publicOnly : WebhookReach::anyAddress, clock_->now(),
                                  hookAddresses ? *hookAddresses : systemAddressPolicy());
    }
    return result;
}

}  // namespace velkin
