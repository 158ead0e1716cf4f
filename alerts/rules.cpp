// Evaluate and the apply step: one fixed order of alerts (favourite, ordinary, rules), then the
// contact's own alert setting over them, then the away reply.
#include "alerts/rules.h"

#include <algorithm>

#include "alerts/feeds.h"
#include "core/app.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

// Counted separately for each account and conversation, through the keys of replied_.
constexpr auto awayReplyEvery = 30min;
constexpr std::size_t inboxMax = 200;

// One candidate alert. The apply step takes the first sound and the first pop-up in the list,
// which may come from different entries, so the order of the list is the order of priority.
struct Fire {
    std::string sound;
    bool popup = false;
    std::string title;
};

// An empty part is found in any text, so callers check for an empty filter first.
bool containsFolded(std::string_view text, std::string_view part) {
    return toLower(text).find(toLower(part)) != std::string::npos;
}

// Passes the questions of the delivery code on to the App or to the free functions. It holds only
// a reference, so the App has to outlive it.
class AlertRules final : public DeliveryRules {
public:
    explicit AlertRules(App& app) : app_(app) {}
    std::optional<Feed> feedOf(const Incoming& in) override { return app_.feedOf(in); }
    FeedMatchResult applyMatches(const Feed& feed, std::string_view body) override {
        return app_.applyMatches(feed, body);
    }
    std::optional<VIP> vipFor(const Settings& settings, const Incoming& in) override {
        // The user's own messages do not count as coming from a favourite.
        if (in.Self) return std::nullopt;
        return importantPerson(settings, in.From, in.Real, in.SenderJID);
    }
    // The velkin:: prefix is needed: inside the class the bare name finds this member, which would
    // call itself without end. The same holds for the three checks below that forward to free
    // functions.
    bool fromBot(const Settings& settings, const Incoming& in) override { return velkin::fromBot(settings, in); }
    RuleVerdict evaluate(const Incoming& in) override { return app_.Evaluate(in); }
    void clearInboxFor(std::string_view convJID, std::string_view device) override {
        app_.clearInboxFor(convJID, device);
    }
    bool isRepeat(const MsgList& kept, std::string_view feed, std::string_view body) override {
        return velkin::isRepeat(kept, feed, body);
    }
    bool toldAlready(const MsgList& kept, std::string_view feed, std::string_view matchID, std::string_view device,
                     std::string_view body) override {
        return velkin::toldAlready(kept, feed, matchID, device, body);
    }
    bool mentionsDevice(std::string_view text, std::string_view device) override {
        return velkin::mentionsDevice(text, device);
    }

private:
    App& app_;
};

}  // namespace

std::unique_ptr<DeliveryRules> makeAlertRules(App& app) { return std::make_unique<AlertRules>(app); }

// Tests everything about a rule except whether its pattern matches; Evaluate does that afterwards,
// so rules that don't fit cost no search of the body.
bool applies(const Rule& rule, const Incoming& in) {
    if (!rule.Enabled || rule.Pattern.empty()) return false;
    if (rule.Scope == "muc" && in.Kind != "muc") return false;
    if (rule.Scope == "direct" && in.Kind != "chat") return false;
    // A missing list and an empty one both mean every account.
    if (rule.Accounts && !rule.Accounts->empty() &&
        std::ranges::find(*rule.Accounts, in.Account.ID) == rule.Accounts->end())
        return false;
    if (!rule.Room.empty() && !containsFolded(in.ConvJID, rule.Room)) return false;
    if (!rule.From.empty() && !containsFolded(in.From, rule.From)) return false;
    return true;
}

// Text that has been filled in is not scanned again: for "hi {from}" and a sender called "{match}"
// the reply is "hi {match}", not the matched words.
std::string fillReply(std::string_view text, std::string_view from, std::string_view match) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("{from}")) {
            out += from;
            i += 6;
        } else if (text.substr(i).starts_with("{match}")) {
            out += match;
            i += 7;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::shared_ptr<const RE2> App::regexFor(std::string_view pattern, bool caseSensitive, bool regex) {
    return patterns_.regexFor(pattern, caseSensitive, regex);
}

std::optional<Feed> App::feedOf(const Incoming& in) { return feedFor(*store_->SettingsView(), patterns_, in); }

FeedMatchResult App::applyMatches(const Feed& feed, std::string_view body) {
    return applyFeedMatches(patterns_, feed, body);
}

std::optional<VIP> App::vipFor(const Incoming& in) {
    if (in.Self) return std::nullopt;
    return importantPerson(*store_->SettingsView(), in.From, in.Real, in.SenderJID);
}

// Decides what a message sets off but leaves the visible effects to verdict.actions, which the
// caller runs. Two things are recorded right here, the rule cooldowns and the time of the away
// reply, so evaluating one message twice can give a smaller second verdict.
RuleVerdict App::Evaluate(const Incoming& in) {
    const auto view = store_->SettingsView();
    const Settings& settings = *view;
    const NotifySettings& notify = settings.Notify;
    // As EffectiveStatus has it, without copying the settings again for every message.
    const std::string show = autoAway() && settings.Status.Show == "available" ? "away" : settings.Status.Show;
    const bool dnd = show == "dnd";
    const bool focused = WindowFocused();
    const Time now = clock_->now();

    // A message that mentions the user is not treated as a bot's, so it can still alert.
    const bool bot = !in.Self && !in.Mention && velkin::fromBot(settings, in);

    std::string sender = toLower(in.SenderJID.substr(0, in.SenderJID.find('/')));
    // In a chat the conversation's address stands in for a missing sender; in a room it would name
    // the room, so there the sender stays empty.
    if (in.Kind == "chat" && in.SenderJID.empty()) sender = toLower(in.ConvJID.substr(0, in.ConvJID.find('/')));
    std::optional<ContactAlert> contact;
    if (settings.ContactAlerts) {
        if (auto it = settings.ContactAlerts->find(in.Account.ID + "|" + sender); it != settings.ContactAlerts->end())
            contact = it->second;
    }

    bool wanted = false;
    if (in.Kind == "chat") {
        // A contact with an alert setting other than "silent" alerts even when direct messages in
        // general are switched off.
        wanted = notify.Direct || (contact && contact->Method != "silent") || (in.Mention && notify.Mentions);
    } else if (in.Kind == "muc") {
        // "all" alerts on every line and "none" on no line, not even a mention; with other values
        // only mentions count.
        wanted = in.RoomNotify == "all" || (in.RoomNotify != "none" && in.Mention && notify.Mentions);
    }
    const std::string ordinarySound = in.Mention ? notify.MentionSound : notify.Sound;

    std::vector<Fire> fires;
    const auto feed = feedFor(settings, patterns_, in);
    // A line belonging to a named feed raises no ordinary alert unless it is to be surfaced or
    // mentions the user. Rules and favourites are not held back by this.
    const bool feedAllows = !feed || feed->Name.empty() || in.Surface || in.Mention;
    // False only when alerts are limited to an unfocused window and the window has the focus.
    const bool unfocusedOK = !(notify.OnlyUnfocus && focused);
    if (feedAllows && wanted && !bot && notify.Enabled && !dnd && unfocusedOK)
        fires.push_back({ordinarySound, true, ""});

    if (in.VIP && !bot && in.VIP->Notify && notify.Enabled && (!dnd || in.VIP->Urgent) &&
        (unfocusedOK || in.VIP->Urgent)) {
        // Put in front so that the favourite's sound and title win over the ordinary alert. Urgent
        // gets past do-not-disturb and the focus limit, but not past a switched-off
        // Notify.Enabled.
        fires.insert(fires.begin(), Fire{in.VIP->Sound.empty() ? notify.MentionSound : in.VIP->Sound, true, "★"});
    }

    bool highlight = false;
    std::vector<InboxItem> items;
    std::vector<HookJob> hooks;
    std::vector<std::string> replies;
    if (settings.Rules) {
        for (const Rule& rule : *settings.Rules) {
            if (!applies(rule, in)) continue;
            auto re = patterns_.regexFor(rule.Pattern, rule.CaseSensitive, rule.Regex);
            if (!re) continue;
            const std::string match(leftmostMatch(*re, in.Body));
            // An empty match counts as no match; otherwise a pattern such as x* would fire on
            // every message, as it matches the empty text at the start of "hello".
            if (match.empty()) continue;
            // Asked only after the pattern has matched, so other messages don't use up the wait. A
            // refusal skips the rule altogether, highlight and inbox included.
            if (rule.Cooldown > 0 &&
                !cool_.ok(rule.ID + "|" + in.Account.ID + "|" + in.ConvJID, std::chrono::seconds(rule.Cooldown), now))
                continue;
            const RuleActions& actions = rule.Actions;
            if (actions.Highlight) highlight = true;
            if (actions.Inbox) {
                items.push_back(InboxItem{.ID = newID(),
                                          .TS = now,
                                          .Rule = rule.Name,
                                          .Account = in.Account.ID,
                                          .ConvJID = in.ConvJID,
                                          .ConvName = in.ConvName,
                                          .Kind = in.Kind,
                                          .From = in.From,
                                          .Body = in.Body});
            }
            // A rule with a sound but no Notify adds an entry without a pop-up. Do-not-disturb,
            // focus and Notify.Enabled limit just these alerts; the rule's other actions go ahead
            // regardless.
            if ((actions.Notify || !actions.Sound.empty()) && notify.Enabled && !(dnd && !rule.Urgent) &&
                (unfocusedOK || rule.Urgent))
                fires.push_back({actions.Sound, actions.Notify, "⚑ " + rule.Name});
            // The user's own messages can highlight and reach the inbox, but start no command or
            // webhook and, below, get no reply.
            if ((!actions.Command.empty() || !actions.Webhook.empty()) && !in.Self) {
                hooks.push_back(HookJob{.Rule = rule.Name,
                                        .Command = actions.Command,
                                        .Args = actions.Args.value_or(std::vector<std::string>{}),
                                        .Webhook = actions.Webhook,
                                        .Account = in.Account.ID,
                                        .ConvJID = in.ConvJID,
                                        .ConvName = in.ConvName,
                                        .Kind = in.Kind,
                                        .From = in.From,
                                        .Body = in.Body,
                                        .Match = match});
            }
            if (!actions.Reply.empty() && !in.Self) replies.push_back(fillReply(actions.Reply, in.From, match));
        }
    }

    // Done after all the alerts are collected, so the contact's setting also covers favourites and
    // rules. "silent" drops the alerts but leaves inbox items, hooks and replies; "popup" empties
    // each sound; other methods put the contact's sound in place of each one.
    if (contact) {
        if (contact->Method == "silent") {
            fires.clear();
        } else {
            for (Fire& f : fires) f.sound = contact->Method == "popup" ? std::string() : contact->Sound;
        }
    }

    if (in.Kind == "chat" && settings.Away.AutoReply && !settings.Away.ReplyText.empty() &&
        (show == "away" || show == "xa" || show == "dnd")) {
        const std::string key = in.Account.ID + "|" + in.ConvJID;
        bool due = false;
        {
            // The check and the new time are stored under one lock, so two messages arriving
            // together cannot both get the away reply. At exactly 30 minutes the reply is not yet
            // due, only after that.
            std::lock_guard lock(mu_);
            auto it = replied_.find(key);
            if (it == replied_.end() || now.since(it->second) > awayReplyEvery) {
                replied_[key] = now;
                due = true;
            }
        }
        if (due) replies.push_back(settings.Away.ReplyText);
    }

    RuleVerdict verdict;
    verdict.highlight = highlight;
    // With nothing to do, actions stays empty, so the caller must test it before calling;
    // highlight is set either way.
    if (items.empty() && fires.empty() && replies.empty() && hooks.empty()) return verdict;
    // Holds copies of the message and the notification settings, because the view they come from
    // ends with this method. The App itself is captured by pointer and must still exist when the
    // actions run.
    verdict.actions = [this, items = std::move(items), fires = std::move(fires), notify, in, replies = std::move(replies),
                       hooks = std::move(hooks)](const ReplyFunc& send) {
        if (!items.empty()) addInbox(items);
        // Each flag is set by the first entry that has a sound or a pop-up, even if the settings
        // then suppress it; a later entry does not take its place.
        bool soundDone = false, popupDone = false;
        for (const Fire& f : fires) {
            if (!soundDone && !f.sound.empty()) {
                soundDone = true;
                if (notify.Sounds) playSound(f.sound, notify.Volume);
            }
            if (!popupDone && f.popup) {
                popupDone = true;
                if (notify.Popups) {
                    // An ordinary alert shows just the conversation name; others put their mark
                    // before it, such as "★ — ops".
                    const std::string title = f.title.empty() ? in.ConvName : f.title + " — " + in.ConvName;
                    const std::string body = notify.ShowPreview ? cutRunes(in.Body, 200) : "New message";
                    popup(title, in.Kind == "muc" ? in.From : "", body, in.Account.ID + "|" + in.ConvJID,
                          in.Account.ID + in.ConvJID, AlertTest::no);
                }
            }
        }
        for (const std::string& text : replies) (void)send(text);
        for (const HookJob& job : hooks) {
            // Judged by the time at which the actions run. A job over the limit is logged and
            // dropped, not kept for later.
            if (!hookLim.allow(clock_->now())) {
                logf("rule {}: hook skipped (more than 10 per minute)", quote(job.Rule));
                continue;
            }
            // The job is copied into the task, since the loop and this function may be over before
            // the hook runs.
            spawn([this, job] { (void)runHook(job); });
        }
    };
    return verdict;
}

}  // namespace velkin
