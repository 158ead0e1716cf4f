/*
 * Judges a rule's program first and then its webhook, and gives the first reason against them; an
 * empty one counts as not set and is skipped.
 */
#include "alerts/hooks_check.h"

#include <sys/stat.h>

#include <filesystem>

#include <boost/url/parse.hpp>

#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t maxArgs = 20;

Result<void> checkProgram(const RuleActions& actions, HookHost host) {
    if (host != HookHost::desktop) {
        return fail("running programs is only available in the desktop app, not on a shared server");
    }
    // A relative path would depend on the engine's working directory.
    if (!std::filesystem::path(actions.Command).is_absolute()) {
        return fail("the program must be a full path like /usr/local/bin/notify-me");
    }
    struct stat st {};
    // stat follows links, so a link to a program passes. Directories are ruled out by type because
    // they usually carry execute bits too. Any one of the three bits is enough.
    bool executable = ::stat(actions.Command.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
                      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (!executable) return failf("{} isn't an executable file", actions.Command);
    if (actions.Args && actions.Args->size() > maxArgs) return fail("too many arguments");
    return {};
}

Result<void> checkWebhook(std::string_view address, HookHost host) {
    auto parsed = boost::urls::parse_uri(address);
    std::string scheme = parsed ? toLower(parsed->scheme()) : std::string();
    bool web = parsed && (scheme == "http" || scheme == "https") && parsed->has_authority() &&
               !parsed->host_address().empty();
    if (!web) return fail("the webhook must be a URL like https://example.com/hook");
    if (host != HookHost::desktop && scheme != "https") return fail("webhooks on a shared server must use https");
    return {};
}

}  // namespace

Result<void> validateHooks(const RuleActions& actions, HookHost host) {
    if (!actions.Command.empty()) {
        if (auto r = checkProgram(actions, host); !r) return r;
    }
    if (!actions.Webhook.empty()) {
        if (auto r = checkWebhook(actions.Webhook, host); !r) return r;
    }
    return {};
}

}  // namespace velkin
