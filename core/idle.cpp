// The idle loop of a started App and the periodic work it drives: every 15 s it keeps the
// last-seen time fresh while the user is present, prunes the stores every 10 minutes (on the
// first tick too), fires and nags reminders, reloads the people directory when its file
// changed, feeds the return detector of the away digest and switches automatic away.
#include <cmath>

#include "core/app.h"

namespace velkin {

namespace {

using namespace std::chrono;

nanoseconds fromSeconds(double seconds) { return duration_cast<nanoseconds>(duration<double>(seconds)); }

}  // namespace

void App::ReportIdle(double seconds) {
    if (!(seconds >= 0 && seconds <= maxIdleReport)) return;  // also drops NaN
    Time now = clock_->now();
    {
        std::lock_guard lock(mu_);
        idleSecs_ = seconds;
        idleAt_ = now;
    }
    checkReturn(now, fromSeconds(seconds), store_->Settings().Status.Show);
}

nanoseconds App::idle() const {
    // The desktop asks the system; a system that does not say makes the user never idle.
    if (native) return systemIdle_();
    Time now = clock_->now();
    std::lock_guard lock(mu_);
    if (!idleAt_.isZero()) return fromSeconds(idleSecs_) + now.since(idleAt_);
    return now.since(activityStarted_);
}

void App::idleLoop(std::stop_token done) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    auto next = clock_->monotonic() + tick;
    for (;;) {
        {
            std::unique_lock lock(waitMu);
            clock_->waitUntil(lock, wake, next, done, [] { return false; });
        }
        if (done.stop_requested()) return;
        idleTick();
        // Like a ticker: keep the phase, and skip ticks that a slow pass overran.
        next += tick;
        if (auto now = clock_->monotonic(); next <= now) next = now + tick;
    }
}

void App::idleTick() {
    nanoseconds idleTime = idle();

    if (hub.Count() > 0 && idleTime < presentBelow && EffectiveStatus().Show == "available") touchSeen(SeenWrite::whenDue);

    Time now = clock_->now();
    if (now.since(lastPrune_) > pruneEvery) {
        lastPrune_ = now;
        prune();
    }

    fireReminders();
    nagReminders();

    Directory global = people.global();
    global.Refresh();
    if (uint64_t version = global.Version(); version != dirSeen_) {
        dirSeen_ = version;
        refreshNames();
    }

    Settings settings = store_->Settings();
    checkReturn(now, idleTime, settings.Status.Show);

    if (settings.Away.AutoAway) {
        bool changed = false;
        {
            std::lock_guard lock(mu_);
            if (autoAway_ && idleTime < presentBelow) {
                autoAway_ = false;
                changed = true;
            } else if (!autoAway_ && settings.Status.Show == "available" &&
                       idleTime >= minutes(settings.Away.AfterMinutes)) {
                autoAway_ = true;
                changed = true;
            }
        }
        if (changed) broadcastStatus();
    }
    ticks_.fetch_add(1);
}

void App::prune() {
    Settings settings = store_->Settings();
    Time now = clock_->now();
    int64_t feedHours = settings.Retention.FeedHours > 0 ? settings.Retention.FeedHours : 24;
    Time feedCutoff = now.add(-hours(feedHours));
    Time clearedCutoff = now.add(-hours(1));

    // One connection at a time, never under the App's lock.
    for (const auto& c : connections()) c->pruneFeedLines(feedCutoff, clearedCutoff);

    pruneInbox(settings.Retention);
    pruneUploads();
    pruneMedia();
    applyKeepRules();
    if (events) events->Prune(store_->Settings().Retention.EventDays);
}

}  // namespace velkin
