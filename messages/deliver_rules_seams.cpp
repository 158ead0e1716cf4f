// The alerts code's answers to delivery until it lands: no feeds, no rules, no bots, no inbox.
// Important persons are matched already, since the unread counters show them.
#include "core/app.h"
#include "messages/deliver_rules.h"
#include "platform/utf8.h"

namespace velkin {

std::optional<Feed> feedOf(App&, const Incoming&) { return std::nullopt; }

FeedMatchResult applyMatches(App&, const Feed&, std::string_view) { return {}; }

std::optional<VIP> vipFor(App& app, const Incoming& in) {
    if (in.Self) return std::nullopt;
    const Settings settings = app.store().Settings();
    if (!settings.VIPs) return std::nullopt;
    const std::string from = toLower(in.From), real = toLower(in.Real), jid = toLower(in.SenderJID);
    for (const auto& vip : *settings.VIPs) {
        const std::string match = toLower(trimSpace(vip.Match));
        if (!vip.Enabled || match.empty()) continue;
        if (from.find(match) != std::string::npos || real.find(match) != std::string::npos ||
            jid.find(match) != std::string::npos)
            return vip;
    }
    return std::nullopt;
}

bool fromBot(App&, const Settings&, const Incoming&) { return false; }

RuleVerdict Evaluate(App&, const Incoming&) { return {}; }

void clearInboxFor(App&, std::string_view, std::string_view) {}

bool isRepeat(const std::vector<Msg>&, std::string_view, std::string_view) { return false; }

bool toldAlready(const std::vector<Msg>&, std::string_view, std::string_view, std::string_view, std::string_view) {
    return false;
}

bool mentionsDevice(std::string_view, std::string_view) { return false; }

}  // namespace velkin
