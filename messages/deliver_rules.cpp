/*
 * Finds the important person behind a message by lower-cased substring search through the
 * settings' list, whose order sets the priority. The default rules add one exception: the
 * account's own messages match nobody.
 */
#include "messages/deliver_rules.h"

#include "platform/utf8.h"

namespace velkin {

std::optional<VIP> importantPerson(const Settings& settings, std::string_view name, std::string_view real,
                                   std::string_view jid) {
    if (!settings.VIPs) return std::nullopt;
    const std::string names[] = {toLower(name), toLower(real), toLower(jid)};
    for (const auto& vip : *settings.VIPs) {
        const std::string match = toLower(trimSpace(vip.Match));
        // An empty text occurs in every string, so a blank entry would otherwise claim every
        // sender.
        if (!vip.Enabled || match.empty()) continue;
        for (const auto& n : names) {
            if (n.find(match) != std::string::npos) return vip;
        }
    }
    return std::nullopt;
}

std::optional<VIP> NoRules::vipFor(const Settings& settings, const Incoming& in) {
    if (in.Self) return std::nullopt;
    return importantPerson(settings, in.From, in.Real, in.SenderJID);
}

}  // namespace velkin
