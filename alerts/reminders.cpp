// Saved messages and reminders, both kept in the settings: every change is one change of the
// stored record (Store::UpdateSettings), so the idle loop marking a reminder fired while the
// user saves a message loses neither. The idle loop rings due reminders and nags while any
// wait.
#include <algorithm>

#include "accounts/conn.h"
#include "core/app.h"
#include "core/settings_json.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

using namespace std::chrono_literals;

// When the list is full the oldest stars make room for a new one, whereas maxReminders makes
// AddReminder refuse.
constexpr std::size_t maxStars = 500;
constexpr std::size_t maxReminders = 100;
// Stars and reminders store bodies cut with this limit, and sameMessage cuts with it again to
// compare, so the two must keep using the same value.
constexpr std::size_t keptBody = 2000;
// Seven days in minutes (7 * 24 * 60); the refusal text in SnoozeReminder states the same limit in
// words.
constexpr std::int64_t maxSnoozeMinutes = 10080;
// Messages taken on each side of the one looked for, so MessageContext adds at most 40 + 1 + 40 =
// 81 from the saved history.
constexpr std::size_t contextAround = 40;

// Copies rather than pointers, so the values stay usable after the conversations lock is released
// and while the settings are being changed.
struct Snapshot {
    std::string convName, convKind;
    Msg msg;
};

// The open conversation's first kept message with that uid that is not deleted.
std::optional<Snapshot> msgSnapshot(App& app, std::string_view accountID, std::string_view jid, std::string_view uid) {
    auto live = app.liveConn(accountID);
    if (!live) return std::nullopt;
    Conn& c = **live;
    // Held over both the lookup and the loop, since conv points into the guarded conversations;
    // the message is copied out before the lock goes.
    auto lock = c.conversations().lock();
    Conv* conv = c.conversations().findLocked(jid);
    if (!conv) return std::nullopt;
    for (const Msg& m : conv->Msgs) {
        if (m.UID == uid && !m.Deleted) return Snapshot{conv->Name, std::string(kindName(conv->Kind)), m};
    }
    return std::nullopt;
}

// The uid decides first; failing that, an equal time together with an equal body does. A saved
// star may hold a shortened body, so a 3000-character message also matches the copy that was cut
// to keptBody when it was starred.
bool sameMessage(std::string_view uid, const Time& ts, std::string_view body, const Msg& m) {
    // An empty uid proves nothing: without this check two messages that both lack one would count
    // as the same.
    if (!uid.empty() && uid == m.UID) return true;
    if (!ts.isZero() && ts == m.TS) return body == m.Body || body == cutRunes(m.Body, keptBody);
    return false;
}

// Prefers the message's Real value and falls back to From when that is empty.
std::string senderOf(const Msg& m) { return m.Real().empty() ? m.From : m.Real(); }

}  // namespace

namespace {

// One change of the saved messages or reminders; publishes "settings" once saved.
Result<void> saveStarsReminders(App& app, const std::function<Result<void>(Settings&)>& change) {
    auto saved = app.store().UpdateSettings(change, Write::always,
                                            [&](const Settings& s) { app.publishSettings(s); });
    if (!saved) return std::unexpected(saved.error());
    return {};
}

}  // namespace

// Returns true when the message is now starred and false when its star was removed. The snapshot
// is taken first, so the conversations lock is not held during the settings change.
Result<bool> App::ToggleStar(std::string_view accountID, std::string_view jid, std::string_view uid) {
    const auto snap = msgSnapshot(*this, accountID, jid, uid);
    const std::string body = snap ? cutRunes(snap->msg.Body, keptBody) : std::string();
    const Time now = clock_->now();
    bool starred = false, gone = false;
    auto saved = saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        // Makes sure a list exists: value_or copies the present one, or an empty one, before
        // emplace replaces the optional's content.
        auto& stars = s.Stars.emplace(s.Stars.value_or(std::vector<Star>{}));
        // The second test recognises a message whose uid has changed since it was starred, by the
        // same time and the same cut body. It needs the snapshot; without one only the uid can
        // match.
        auto refers = [&](const Star& star) {
            return star.Account == accountID && star.JID == jid &&
                   (star.UID == uid || (snap && star.TS == snap->msg.TS && star.Body == body));
        };
        // Tried before the snapshot is required, so a star can still be taken off by its uid once
        // the conversation is closed or the message deleted.
        if (std::ranges::any_of(stars, refers)) {
            std::erase_if(stars, refers);
            starred = false;
            return {};
        }
        if (!snap) {
            gone = true;
            return fail("that message is no longer available");
        }
        // New stars go to the end, so the front holds the oldest. With 500 stored one is erased;
        // with 503 four are, leaving 499 before the push brings the list to 500.
        if (stars.size() >= maxStars) stars.erase(stars.begin(), stars.begin() + (stars.size() - maxStars + 1));
        stars.push_back(Star{.ID = newID(),
                             .Account = std::string(accountID),
                             .JID = std::string(jid),
                             .ConvName = snap->convName,
                             .Kind = snap->convKind,
                             .UID = std::string(uid),
                             .From = senderOf(snap->msg),
                             .Body = body,
                             .TS = snap->msg.TS,
                             .Saved = now});
        starred = true;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return starred;
}

// An id that matches nothing is not an error; the list simply stays as it is.
Result<void> App::DeleteStar(std::string_view id) {
    return saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        if (s.Stars) std::erase_if(*s.Stars, [&](const Star& star) { return star.ID == id; });
        return {};
    });
}

// The time and the message are both checked before the settings are touched. The reminder then
// carries its own copy of the message, so it can ring after the conversation has been closed.
Result<void> App::AddReminder(std::string_view accountID, std::string_view jid, std::string_view uid, const Time& due) {
    const Time now = clock_->now();
    // One minute of grace behind now accepts a time that has just passed while the user was
    // choosing; such a reminder is due at the next fireReminders. The far end is 366 days, which
    // covers a leap year.
    if (due.before(now.add(-1min)) || due.after(now.add(std::chrono::hours(24) * 366)))
        return fail("pick a time within the next year");
    const auto snap = msgSnapshot(*this, accountID, jid, uid);
    if (!snap) return fail("that message is no longer available");
    return saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        auto& reminders = s.Reminders.emplace(s.Reminders.value_or(std::vector<Reminder>{}));
        // Fired reminders that have not been deleted count towards the limit too. The number in
        // the text has to follow maxReminders.
        if (reminders.size() >= maxReminders) return fail("you can keep at most 100 reminders; delete one first");
        reminders.push_back(Reminder{.ID = newID(),
                                     .Account = std::string(accountID),
                                     .JID = std::string(jid),
                                     .ConvName = snap->convName,
                                     .Kind = snap->convKind,
                                     .UID = std::string(uid),
                                     .From = senderOf(snap->msg),
                                     .Body = cutRunes(snap->msg.Body, keptBody),
                                     .TS = snap->msg.TS,
                                     .Due = due});
        return {};
    });
}

Result<void> App::SnoozeReminder(std::string_view id, std::int64_t minutes) {
    if (minutes < 1 || minutes > maxSnoozeMinutes) return fail("snooze between 1 minute and 7 days");
    // Counted from now and not from the old due time, so a reminder that rang an hour ago and is
    // snoozed for 10 minutes rings 10 minutes from now.
    const Time due = clock_->now().add(std::chrono::minutes(minutes));
    return saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        if (!s.Reminders) return {};
        for (Reminder& r : *s.Reminders) {
            if (r.ID != id) continue;
            r.Due = due;
            // Makes the reminder eligible for fireReminders again and takes it out of the count in
            // nagReminders. FiredAt may stay, as it is read only while Fired is set and is
            // rewritten at the next ring.
            r.Fired = false;
        }
        return {};
    });
}

Result<void> App::DeleteReminder(std::string_view id) {
    return saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        if (s.Reminders) std::erase_if(*s.Reminders, [&](const Reminder& r) { return r.ID == id; });
        return {};
    });
}

// Collects the due reminders from one view of the settings, marks them fired in the stored record,
// then rings the collected copies. This method itself checks neither Notify.Enabled nor the user's
// status before ringing.
void App::fireReminders() {
    const Time now = clock_->now();
    const auto view = store_->SettingsView();
    std::vector<Reminder> due;
    if (view->Reminders) {
        // A reminder due exactly now counts as due.
        for (const Reminder& r : *view->Reminders)
            if (!r.Fired && !r.Due.after(now)) due.push_back(r);
    }
    // Leaves early so that a tick with nothing due writes no settings.
    if (due.empty()) return;
    // A failed save still rings: the reminders, unfired in the file, ring again next tick.
    (void)saveStarsReminders(*this, [&](Settings& s) -> Result<void> {
        if (!s.Reminders) return {};
        for (Reminder& r : *s.Reminders) {
            // Matched by ID against the record as it is now, which may have changed since the view
            // was read: a reminder deleted in between is not brought back, and one already marked
            // keeps its FiredAt.
            if (std::ranges::any_of(due, [&](const Reminder& d) { return d.ID == r.ID; }) && !r.Fired) {
                r.Fired = true;
                r.FiredAt = now;
            }
        }
        return {};
    });
    const NotifySettings notify = view->Notify;
    for (const Reminder& r : due) {
        hub.Publish("reminder", r);
        const std::string body = cutRunes(r.From + ": " + r.Body, 200);
        const std::string title = "Reminder · " + r.ConvName;
        // The same account|conversation form that Evaluate passes to popup.
        const std::string hash = r.Account + "|" + r.JID;
        // Carries the reminder's ID, so two reminders for one conversation have different tags.
        const std::string tag = "reminder" + r.ID;
        // The desktop plays the sound and shows the pop-up from here; otherwise one "alert" event
        // hands both to the page.
        if (native) {
            if (notify.Sounds) playSound(notify.Sound, notify.Volume);
            popup(title, "", body, hash, tag, AlertTest::no);
            continue;
        }
        hub.Publish("alert", [&](JsonWriter& w) {
            w.object([&] {
                w.member("sound", notify.Sound);
                w.member("volume", notify.Volume);
                w.member("popup", true);
                w.member("title", title);
                w.member("body", body);
                w.member("hash", hash);
                w.member("tag", tag);
            });
        });
    }
}

// Nags about fired reminders that have been neither snoozed nor deleted. The first nag is timed
// from the earliest FiredAt and later ones from lastNag_: with EveryMinutes 5 and a ring at 9:00,
// nags are due at 9:05 and then 9:10.
void App::nagReminders() {
    const auto view = store_->SettingsView();
    std::size_t fired = 0;
    Time earliest;
    if (view->Reminders) {
        for (const Reminder& r : *view->Reminders) {
            if (!r.Fired) continue;
            // The fired == 0 test takes the first time found; without it the zero Time in earliest
            // would count as the earliest.
            if (fired == 0 || r.FiredAt.before(earliest)) earliest = r.FiredAt;
            ++fired;
        }
    }
    // Forgetting the last nag makes the next fired reminder start its interval from its own
    // FiredAt rather than from an old nag.
    if (fired == 0) {
        lastNag_ = Time();
        return;
    }
    // lastNag_ is left alone here, so if the interval ran out while the user was away, the nag
    // comes on the first call after they are available again.
    if (!view->Nagging.Nag || EffectiveStatus().Show != "available") return;
    const Time now = clock_->now();
    const Time since = lastNag_.isZero() ? earliest : lastNag_;
    // Zero or a negative setting would nag on every call, so it counts as one minute.
    const std::int64_t every = view->Nagging.EveryMinutes > 0 ? view->Nagging.EveryMinutes : 1;
    if (now.since(since) < std::chrono::minutes(every)) return;
    lastNag_ = now;
    // The page gets the count whatever the sound settings say; only the sound below depends on
    // them.
    hub.Publish("reminder-nag", [&](JsonWriter& w) { w.object([&] { w.member("count", fired); }); });
    if (view->Notify.Enabled && view->Notify.Sounds) playSound(view->Notify.Sound, view->Notify.Volume);
}

// Brings a starred or remembered message back into its open conversation, trying the messages
// already there, then the saved history, then the server archive. True means the message is there
// at the end, false that it was not found; an unknown account or a closed conversation is an
// error.
Result<bool> App::MessageContext(std::string_view accountID, std::string_view jid, std::string_view uid,
                                 std::string_view body, const Time& ts) {
    auto live = liveConn(accountID);
    if (!live) return fail("unknown account");
    Conn& c = **live;
    // Looks under the lock and also reports whether the conversation exists, which tells "not
    // open" from "open, but without this message".
    auto foundNow = [&](bool& open) {
        auto lock = c.conversations().lock();
        Conv* conv = c.conversations().findLocked(jid);
        open = conv != nullptr;
        return conv && std::ranges::any_of(conv->Msgs, [&](const Msg& m) { return sameMessage(uid, ts, body, m); });
    };
    bool open = false;
    if (foundNow(open)) return true;
    if (!open) return fail("that conversation isn't open");

    std::string convJID, kind;
    c.conversations().with(jid, [&](Conv& conv) {
        convJID = conv.JID;
        kind = std::string(kindName(conv.Kind));
    });
    std::vector<Msg> saved = hist ? hist->All(std::string(accountID), convJID) : std::vector<Msg>{};
    auto at = std::ranges::find_if(saved, [&](const Msg& m) { return sameMessage(uid, ts, body, m); });
    if (at != saved.end()) {
        const std::size_t index = std::size_t(at - saved.begin());
        // The indexes are unsigned, so the subtraction is guarded. Index 10 gives from 0 and to 51
        // if enough messages follow; index 100 of 120 gives 60 and 120.
        const std::size_t from = index > contextAround ? index - contextAround : 0;
        const std::size_t to = std::min(saved.size(), index + contextAround + 1);
        c.conversations().with(jid, [&](Conv& conv) {
            for (std::size_t i = from; i < to; ++i) {
                Msg m = saved[i];
                // A saved message without a uid gets a fresh one, so the duplicate check cannot
                // recognise it; foundNow then has to find it by time and body.
                if (m.UID.empty()) m.UID = newID();
                if (findUID(conv.Msgs, m.UID) >= 0) continue;
                conv.Msgs.push_back(std::move(m));
            }
        });
        c.conversations().publishMsgs(convJID);
        return foundNow(open);
    }
    const bool archive = kind == "muc" ? c.archive().roomKeepsArchive(convJID) : c.archive().ownArchive();
    // The archive is searched by time, so without a timestamp there is nothing to ask for.
    if (!archive || ts.isZero()) return false;
    MamRequest request;
    // A room's archive is queried at the room itself, while the user's own archive holds many
    // conversations and must be narrowed to this contact.
    if (kind != "muc") request.with = convJID;
    // Asks for the hour centred on the message, so some of what was said around it comes along.
    request.start = ts.add(-30min);
    request.end = ts.add(30min);
    request.max = 100;
    MamOutcome out = c.archive().query(kind == "muc" ? convJID : "", request, Backlog::yes);
    // A failed query is reported as not found, not as an error.
    if (out.error) return false;
    c.conversations().publishMsgs(convJID);
    // Looks in the conversation once more, so the answer is true only if the message really is
    // there after the query.
    return foundNow(open);
}

}  // namespace velkin
