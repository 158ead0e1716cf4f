#include "alerts/inbox.h"

#include <chrono>

#include "core/app.h"

namespace velkin {

void toJson(JsonWriter& w, const InboxItem& item) {
    w.object([&] {
        w.member("id", item.ID);
        w.member("ts", item.TS);
        w.member("rule", item.Rule);
        w.member("account", item.Account);
        w.member("jid", item.ConvJID);
        w.member("convName", item.ConvName);
        w.member("kind", item.Kind);
        w.member("from", item.From);
        w.member("body", item.Body);
        w.member("done", item.Done);
    });
}

void App::pruneInbox(const RetentionSettings& retention) {
    using namespace std::chrono;
    int64_t days = retention.InboxDays > 0 ? retention.InboxDays : 7;
    std::size_t max = retention.InboxMax > 0 ? std::size_t(retention.InboxMax) : 100;
    Time now = clock().now();
    Time oldest = now.add(-hours(24) * days);
    Time doneBefore = now.add(-hours(24));

    std::vector<InboxItem> remaining;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        std::size_t before = inbox_.size();
        std::erase_if(inbox_, [&](const InboxItem& item) {
            return item.TS.before(oldest) || (item.Done && item.TS.before(doneBefore));
        });
        // The list is newest first, so the oldest entries are at its end.
        while (inbox_.size() > max) {
            auto doneIt = std::find_if(inbox_.rbegin(), inbox_.rend(), [](const InboxItem& i) { return i.Done; });
            if (doneIt != inbox_.rend()) {
                inbox_.erase(std::next(doneIt).base());
            } else {
                inbox_.pop_back();
            }
        }
        changed = inbox_.size() != before;
        if (changed) remaining = inbox_;
    }
    if (changed) hub.Publish("inbox-set", remaining);
}

}  // namespace velkin
