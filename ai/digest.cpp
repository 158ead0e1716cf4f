// The away digest: when the user comes back after hours away (the engine stopped, the computer
// slept, or an away status or idle time), the conversations that got messages meanwhile with
// their counts, published at once, then an AI summary of each as it comes.
#include "ai/digest.h"

#include <algorithm>

#include "accounts/conn.h"
#include "ai/llm_choice.h"
#include "ai/summary.h"
#include "core/app.h"
#include "core/store.h"
#include "platform/id.h"

namespace velkin {

// An empty progress text is the one member left out; the others are written even when empty or
// zero, so a conversation with nothing but automatic messages still carries a zero count and an
// empty summary.
void toJson(JsonWriter& w, const DigestItem& item) {
    w.object([&] {
        w.member("progress", item.Progress, Omit::whenEmpty);
        w.member("account", item.Account);
        w.member("jid", item.JID);
        w.member("name", item.Name);
        w.member("kind", item.Kind);
        w.member("count", item.Count);
        w.member("mentions", item.Mentions);
        w.member("auto", item.Auto);
        w.member("senders", item.Senders);
        w.member("first", item.First);
        w.member("last", item.Last);
        w.member("summary", item.Summary);
        w.member("pending", item.Pending);
    });
}

void toJson(JsonWriter& w, const Digest& digest) {
    w.object([&] {
        w.member("id", digest.ID);
        w.member("until", digest.Until);
        w.member("since", digest.Since);
        w.member("built", digest.Built);
        w.member("items", digest.Items);
        w.member("note", digest.Note);
    });
}

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Idle between this and the auto-away minutes says too little to decide on, so consumeReturn
// leaves its state alone there.
constexpr auto presentIdle = seconds(20);
// The budget of a whole run, shared by the model choice and the summaries one after another. With
// 45 seconds at most for one, two slow conversations leave the third 30 seconds, and those after
// it get digestTooLongText without a request.
constexpr auto summarizeAllTimeout = seconds(120);
constexpr auto summarizeEachTimeout = seconds(45);
constexpr std::size_t digestItemsMax = 12;

// The values go over as they are set; consumeReturn raises hours and minutes below 1 to 1.
ReturnRules rulesOf(const Settings& s) {
    return ReturnRules{s.Digest.Enabled, s.Digest.MinAwayHours, s.Away.AfterMinutes};
}

}  // namespace

// The caller owns the state and must keep two observations from running at once. Times are moved
// back by the idle time, so an absence starts at the last input and not at the observation that
// noticed it: 15 minutes idle seen at minute 400 starts it at minute 385. Activity seen at minute
// 610 then ends an absence of 225 minutes, more than 3 hours, and minute 385 comes back.
std::optional<Time> consumeReturn(ReturnState& state, const ReturnRules& rules, const Time& now,
                                  std::chrono::nanoseconds idle, std::string_view show) {
    // Moving lastActive along while the digest is off keeps that time from counting as an absence
    // once it is switched on.
    if (!rules.enabled) {
        state.awaySince = Time();
        state.lastActive = now;
        return std::nullopt;
    }
    bool awayStatus = show == "away" || show == "xa" || show == "dnd";
    auto autoAway = minutes(std::max<std::int64_t>(rules.autoAwayMinutes, 1));
    if (!awayStatus && idle < autoAway) {
        // The user may be reading or may have just left: a running absence goes on, and lastActive
        // stays at the last certain activity.
        if (idle >= presentIdle) return std::nullopt;
        // With no absence on record, the gap since the last activity counts, which finds a
        // computer that slept and sent no observations. Both times zero means there is nothing to
        // measure from, and no return is reported.
        Time start = state.awaySince.isZero() ? state.lastActive : state.awaySince;
        // Cleared before the length is tested, so a short absence is used up too and is not added
        // to the next one.
        state.awaySince = Time();
        Time activeAt = now.add(-idle);
        state.lastActive = activeAt;
        if (!start.isZero() && activeAt.since(start) >= hours(std::max<std::int64_t>(rules.minAwayHours, 1))) return start;
        return std::nullopt;
    }
    // The first away observation sets the start and later ones keep it; moving it along would
    // shrink the absence to nothing.
    if (state.awaySince.isZero()) state.awaySince = now.add(-idle);
    return std::nullopt;
}

std::string digestNote(std::string_view pickError) {
    constexpr std::string_view prefix = "no local LLM found. ";
    if (pickError.starts_with(prefix)) pickError.remove_prefix(prefix.size());
    return "Summaries need an AI. " + std::string(pickError);
}

// The digest's jobs, with the App's digest state under its lock.
struct DigestJobs {
    static bool anyOnline(App& app) {
        for (const auto& c : app.connections()) {
            if (c->stateNow() == ConnState::online) return true;
        }
        return false;
    }

    // Collects the conversations of all accounts, counts what came in between the two times, and
    // keeps the twelve that matter most. The items carry no summary yet; summarizeWithin fills
    // those in.
    static std::vector<DigestItem> buildRange(App& app, const Time& since, const Time& until) {
        Settings settings = app.store().Settings();
        std::vector<DigestItem> items;
        for (const auto& appConn : app.connections()) {
            auto* connection = dynamic_cast<Conn*>(appConn.get());
            if (!connection) continue;
            std::vector<DigestItem> convs;
            {
                // Held just while the names are copied. Reading the messages comes after its
                // release, so a long history does not block the account's conversations.
                auto lock = connection->conversations().lock();
                for (const auto& [key, conv] : connection->conversations().allLocked()) {
                    DigestItem item;
                    item.Account = appConn->accountID();
                    item.JID = conv.JID;
                    item.Name = conv.Name;
                    item.Kind = std::string(kindName(conv.Kind));
                    convs.push_back(std::move(item));
                }
            }
            for (auto& item : convs) {
                // The no-summary setting is asked twice: here for the conversation, below for the
                // sender, whose messages are then not even counted.
                if (settings.noSummary(item.JID)) continue;
                for (const Msg& m : messagesBetween(app, item.Account, item.JID, since, until)) {
                    if (m.Out || m.System || m.Deleted || m.Body.empty() || settings.noSummary(m.FromJID)) continue;
                    // Feed messages that were not surfaced add to Auto alone. They give no sender
                    // and no first or last time, and a conversation with nothing else gets no
                    // summary.
                    if (!m.Feed().empty() && !m.Surface) {
                        ++item.Auto;
                        continue;
                    }
                    ++item.Count;
                    if (m.Mention) ++item.Mentions;
                    const std::string& sender = m.Real().empty() ? m.From : m.Real();
                    // The first four different senders are kept, in the order they turn up; later
                    // ones still count as messages.
                    if (!sender.empty() && item.Senders.size() < 4 &&
                        std::ranges::find(item.Senders, sender) == item.Senders.end()) {
                        item.Senders.push_back(sender);
                    }
                    // Found by comparing, so the result does not depend on the order in which the
                    // messages come. Zero stands for "none yet".
                    if (item.First.isZero() || m.TS < item.First) item.First = m.TS;
                    if (item.Last.isZero() || item.Last < m.TS) item.Last = m.TS;
                }
                if (item.Count > 0 || item.Auto > 0) items.push_back(std::move(item));
            }
        }
        // One mention outweighs any number of plain messages: 1 mention in 2 messages goes before
        // 50 messages without one. Ties keep the order of collection. The cut to twelve must
        // follow the sort, or it would drop conversations at random.
        std::ranges::stable_sort(items, [](const DigestItem& a, const DigestItem& b) {
            if (a.Mentions != b.Mentions) return a.Mentions > b.Mentions;
            return a.Count > b.Count;
        });
        if (items.size() > digestItemsMax) items.resize(digestItemsMax);
        return items;
    }

    static void setDigest(App& app, Digest d) {
        std::lock_guard lock(app.mu_);
        app.digest_ = std::move(d);
    }

    // Publishes the current digest when it is still the one with this id.
    static void publish(App& app, const std::string& id) {
        // Copied under the lock and sent after its release, so the hub is never called from here
        // with the App's lock held.
        std::optional<Digest> copy;
        {
            std::lock_guard lock(app.mu_);
            if (app.digest_ && app.digest_->ID == id) copy = app.digest_;
        }
        if (copy) app.hub.Publish("digest", *copy);
    }

    // Changes the item of the current digest with this id, when it is still there.
    template <class Change>
    static void changeItem(App& app, const std::string& id, const DigestItem& which, Change change) {
        // The item is looked up again by account and address, since the digest may have been
        // dismissed or replaced while a summary was being made. The change runs under the App's
        // lock and so must be brief.
        std::lock_guard lock(app.mu_);
        if (!app.digest_ || app.digest_->ID != id) return;
        for (auto& item : app.digest_->Items) {
            if (item.Account == which.Account && item.JID == which.JID) change(item);
        }
    }

    // "digest-progress" and "digest-summary": {id, account, jid, and the one text}.
    static void publishItem(App& app, std::string_view event, const std::string& id, const DigestItem& item,
                            std::string_view key, const std::string& text) {
        app.hub.Publish(event, [&](JsonWriter& w) {
            w.object([&] {
                w.member("id", id);
                w.member("account", item.Account);
                w.member("jid", item.JID);
                w.member(key, text);
            });
        });
    }

    // Works through its own copy of the digest and writes results into the App's one while the id
    // still matches. Whatever happens, a conversation marked as pending ends with a text and an
    // event.
    static void summarizeWithin(App& app, Deadline overall, Digest d, std::chrono::seconds perItem) {
        LLMContext context = llmContextFor(app, overall);
        auto model = pickLLM(app, context);
        if (!model) {
            // Without a model the counts stay as they are, and the note tells why no summaries
            // follow.
            std::string note = digestNote(model.error().message());
            {
                std::lock_guard lock(app.mu_);
                if (app.digest_ && app.digest_->ID == d.ID) app.digest_->Note = note;
            }
            app.hub.Publish("digest-note", [&](JsonWriter& w) {
                w.object([&] {
                    w.member("id", d.ID);
                    w.member("note", note);
                });
            });
            return;
        }
        std::vector<DigestItem> marked;
        {
            std::lock_guard lock(app.mu_);
            if (app.digest_ && app.digest_->ID == d.ID) {
                for (auto& item : app.digest_->Items) {
                    if (item.Count <= 0) continue;
                    item.Pending = true;
                    item.Progress = "Queued for summary…";
                }
            }
        }
        for (const auto& item : d.Items) {
            if (item.Count > 0) marked.push_back(item);
        }
        // The whole digest goes out once more to show the queued marks; from here on small events
        // per conversation are enough.
        if (!marked.empty()) publish(app, d.ID);
        for (const auto& item : marked) {
            std::string text;
            // Tested before each conversation, so after the deadline or at shutdown the rest are
            // finished quickly instead of staying pending.
            if (app.closed() || overall.passed()) {
                text = std::string(digestTooLongText);
            } else {
                // The sooner deadline wins: 100 seconds into the run, a conversation has 20
                // seconds and not 45.
                LLMContext each = llmContextFor(app, overall.sooner(Deadline::after(perItem)));
                auto progress = [&](const std::string& progressText) {
                    changeItem(app, d.ID, item, [&](DigestItem& i) { i.Progress = progressText; });
                    publishItem(app, "digest-progress", d.ID, item, "progress", progressText);
                };
                auto answer = summarizeBetweenProgress(app, each, item.Account, item.JID, digestQuestion, d.Since,
                                                       d.Until, false, progress);
                if (answer) {
                    text = answer->text;
                } else if (answer.error().is(ErrorCode::timeout) || app.closed() || overall.passed()) {
                    text = std::string(digestTooLongText);
                } else {
                    text = "Summary unavailable: " + answer.error().message();
                }
            }
            // Stored before the event goes out, so a digest read on receiving it already has the
            // text.
            changeItem(app, d.ID, item, [&](DigestItem& i) {
                i.Summary = text;
                i.Pending = false;
                i.Progress.clear();
            });
            publishItem(app, "digest-summary", d.ID, item, "summary", text);
        }
    }

    // The job lock is held to the end of the summaries, so a second return waits its turn.
    // Settings are read after that wait, which lets a digest switched off meanwhile end here.
    static void runReturn(App& app, Time since, const Time& until) {
        std::lock_guard job(app.digestJobMu_);
        Settings settings = app.store().Settings();
        if (!settings.Digest.Enabled || app.closed()) return;
        // A long absence is cut to the window: with 24 hours set, 60 hours away give the last 24
        // before the return.
        Time earliest = until.add(-hours(std::max<std::int64_t>(settings.Digest.WindowHours, 1)));
        if (since < earliest) since = earliest;
        auto items = buildRange(app, since, until);
        // Nothing came in, so an earlier digest stays in place.
        if (items.empty()) return;
        // The fields go by position, with until before since; both are times, so swapping them
        // would still compile.
        Digest d{newID(), until, since, app.clock().now(), std::move(items), ""};
        setDigest(app, d);
        publish(app, d.ID);
        summarizeWithin(app, Deadline::after(summarizeAllTimeout), d, summarizeEachTimeout);
    }

    static void runAtStart(App& app) {
        // Taken before the waits below, so the range ends at the start of the engine and not when
        // an account comes online.
        Time end = app.clock().now();
        Settings settings = app.store().Settings();
        if (!settings.Digest.Enabled || app.prevSeen.isZero() ||
            end.since(app.prevSeen) < hours(std::max<std::int64_t>(settings.Digest.MinAwayHours, 1))) {
            return;
        }
        auto stop = app.done_.get_token();
        bool online = anyOnline(app);
        // At most 91 waits of 2 seconds, about three minutes; with no account online by then there
        // is no digest. A sleep cut short by shutdown ends the job.
        for (int waits = 0; !online && waits < 91; ++waits) {
            if (!app.clock().sleepFor(seconds(2), stop)) return;
            online = anyOnline(app);
        }
        if (!online) return;
        // Counting starts after this pause, so missed messages that are stored during it are
        // included.
        if (!app.clock().sleepFor(seconds(12), stop)) return;
        runReturn(app, app.prevSeen, end);
    }

    static void dismiss(App& app) {
        std::lock_guard lock(app.mu_);
        app.digest_.reset();
    }

    static void check(App& app, const Time& now, std::chrono::nanoseconds idle, std::string_view show) {
        ReturnRules rules = rulesOf(app.store().Settings());
        std::optional<Time> since;
        {
            std::lock_guard lock(app.mu_);
            // Read, judged and written back under one lock, so two observations cannot both report
            // the same return.
            ReturnState state{app.digestLastActive_, app.digestAwaySince_};
            since = consumeReturn(state, rules, now, idle, show);
            app.digestLastActive_ = state.lastActive;
            app.digestAwaySince_ = state.awaySince;
        }
        // Started outside the lock, because runReturn takes it again and may work for minutes. The
        // range ends at the user's first activity, not at this check.
        if (since) app.spawn([&app, from = *since, until = now.add(-idle)] { runReturn(app, from, until); });
    }
};

void App::checkReturn(const Time& now, std::chrono::nanoseconds idle, std::string_view show) {
    DigestJobs::check(*this, now, idle, show);
}

void App::runDigest() { DigestJobs::runAtStart(*this); }

void DismissDigest(App& app) { DigestJobs::dismiss(app); }

}  // namespace velkin
