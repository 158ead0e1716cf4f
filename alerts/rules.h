// Watch rules: which rules apply to a received message, and the delivery rules the App gives
// its connections, which judge every message with the App's rules, feeds and favourites.
#pragma once
#include <memory>

#include "core/settings.h"
#include "messages/deliver_rules.h"

namespace velkin {

class App;

// Enabled, with a pattern, and the message's scope, account, room and sender fit.
bool applies(const Rule& rule, const Incoming& in);

// "{from}" and "{match}" of a rule's reply filled in one pass.
std::string fillReply(std::string_view text, std::string_view from, std::string_view match);

// The delivery rules backed by the App's settings and alerts state.
std::unique_ptr<DeliveryRules> makeAlertRules(App& app);

}  // namespace velkin
