/*
 * Keeps the alert list in memory under the App's lock and tells the hub how it changes. New items
 * go in at the front and are published one by one, while the functions that drop items by a
 * condition publish the whole remaining list. That list is copied under the lock and published
 * after the lock is released. ClearFeed works on a conversation's messages instead, under the
 * conversations' own lock, and leaves the inbox as it is.
 */
#include "alerts/inbox.h"

#include <chrono>

#include "alerts/feeds.h"
#include "accounts/conn.h"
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

namespace {
constexpr std::size_t inboxLimit = 200;
}  // namespace

// The batch goes in front in its given order, so items[0] becomes the newest entry and callers
// must pass the newest first.
void App::addInbox(const std::vector<InboxItem>& items) {
    if (items.empty()) return;
    {
        std::lock_guard lock(mu_);
        inbox_.insert(inbox_.begin(), items.begin(), items.end());
        // Cuts from the old end: 199 kept items and 3 new ones make 202, and the last 2 go.
        if (inbox_.size() > inboxLimit) inbox_.resize(inboxLimit);
    }
    for (const InboxItem& item : items) hub.Publish("inbox-add", item);
}

void App::MarkInbox(std::string_view id, bool done) {
    std::lock_guard lock(mu_);
    for (InboxItem& item : inbox_)
        if (item.ID == id) item.Done = done;
}

void App::ClearInbox() {
    std::lock_guard lock(mu_);
    inbox_.clear();
}

void App::ClearDoneInbox() {
    std::vector<InboxItem> remaining;
    {
        std::lock_guard lock(mu_);
        std::erase_if(inbox_, [](const InboxItem& item) { return item.Done; });
        remaining = inbox_;
    }
    hub.Publish("inbox-set", remaining);
}

void App::clearInboxFor(std::string_view convJID, std::string_view device) {
    std::vector<InboxItem> remaining;
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        const std::size_t before = inbox_.size();
        // Both conditions must hold, so alerts about other devices in the same conversation stay.
        std::erase_if(inbox_, [&](const InboxItem& item) {
            return item.ConvJID == convJID && mentionsDevice(item.Body, device);
        });
        changed = inbox_.size() != before;
        if (changed) remaining = inbox_;
    }
    if (changed) hub.Publish("inbox-set", remaining);
}

std::size_t App::ClearFeed(std::string_view accountID, std::string_view jid) {
    auto live = liveConn(accountID);
    if (!live) return 0;
    Conn& c = **live;
    std::vector<std::string> uids;
    {
        auto lock = c.conversations().lock();
        Conv* conv = c.conversations().findLocked(jid);
        if (!conv) return 0;
        std::erase_if(conv->Msgs, [&](const Msg& m) {
            // Ordinary messages and surfaced feed messages stay; what goes is reported by UID.
            if (m.Feed().empty() || m.Surface) return false;
            uids.push_back(m.UID);
            return true;
        });
    }
    if (!uids.empty()) {
        hub.Publish("feed-pruned", [&](JsonWriter& w) {
            w.object([&] {
                w.member("account", accountID);
                w.member("jid", jid);
                w.member("uids", uids);
            });
        });
    }
    return uids.size();
}

void App::pruneInbox(const RetentionSettings& retention) {
    using namespace std::chrono;
    // Zero or negative settings mean the defaults, not "keep nothing".
    int64_t days = retention.InboxDays > 0 ? retention.InboxDays : 7;
    std::size_t max = retention.InboxMax > 0 ? std::size_t(retention.InboxMax) : 100;
    Time now = clock().now();
    Time oldest = now.add(-hours(24) * days);
    // Done items get one day, however many days the others get.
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
            // Searching from the end finds the oldest done item, so open alerts are dropped for
            // space only when no done one is left.
            auto doneIt = std::find_if(inbox_.rbegin(), inbox_.rend(), [](const InboxItem& i) { return i.Done; });
            if (doneIt != inbox_.rend()) {
                // A reverse iterator's base() is one element further on, so it is advanced first:
                // for a done item at index 3, doneIt.base() is index 4 and the advanced one's is
                // 3.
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
