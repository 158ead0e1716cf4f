/*
 * Works out the instant before which messages are old from a keep period such as "7d", and removes
 * older messages from the store's log files. The period functions work from a given now and the
 * process's local zone and touch no files. Trim and Sweep hold the store's mutex and share
 * trimFile, which picks the messages that stay and hands them to rewriteFile. A missing cutoff
 * makes Sweep keep a conversation but makes trimFile empty it.
 */
#include "history/retention.h"


#include <algorithm>
#include <chrono>

#include "history/store.h"

namespace velkin {

Time addCalendar(const Time& t, int months, int days) {
    const CivilTime c = t.civil();
    const int month = c.month + months;
    const int day = c.day + days;
    if (t.offset() != localOffsetAt(t.unixSeconds())) {
        return Time::date(c.year, month, day, c.hour, c.minute, c.second, c.nanosecond, t.offset());
    }
    // In the local zone the offset of the result is that of the result's own date: take the
    // offset the zone has there, and when that instant falls into another zone period (a
    // change of daylight saving time in between), the offset of that period.
    const std::int64_t wall = Time::date(c.year, month, day, c.hour, c.minute, c.second, 0, 0).unixSeconds();
    // wall is the wanted clock time read as if it were UTC, so this first offset is a guess. For
    // 02:30 on 29 March 2026 in Berlin it gives +02:00, but the second lookup, at 00:30 UTC, gives
    // +01:00; the result is 01:30 UTC, shown as 03:30+02:00.
    int offset = localOffsetAt(wall);
    if (offset != 0) {
        const int atUtc = localOffsetAt(wall - offset);
        if (atUtc != offset) offset = atUtc;
    }
    const std::int64_t unix = wall - offset;
    return Time::unix(unix, c.nanosecond).withOffset(localOffsetAt(unix));
}

namespace {

// Hours back, shown in the zone of now (the local zone's offset may differ by then).
Time hoursBack(const Time& now, std::chrono::hours h) {
    const Time t = now.add(-h);
    // Only the offset shown changes, not the instant.
    if (now.offset() == localOffsetAt(now.unixSeconds())) return t.withOffset(localOffsetAt(t.unixSeconds()));
    return t;
}

std::optional<Time> periodCutoff(std::string_view period, const Time& now, bool& known) {
    using namespace std::chrono_literals;
    known = true;
    if (period == "24h") return hoursBack(now, 24h);
    if (period == "48h") return hoursBack(now, 48h);
    if (period == "7d") return addCalendar(now, 0, -7);
    if (period == "30d") return addCalendar(now, 0, -30);
    if (period == "3m") return addCalendar(now, -3, 0);
    if (period == "6m") return addCalendar(now, -6, 0);
    known = false;
    return std::nullopt;
}

}  // namespace

std::optional<Time> keepPeriodCutoff(std::string_view period, const Time& now) {
    bool known = false;
    return periodCutoff(period, now, known);
}

std::optional<Time> keepCutoff(std::string_view account, std::string_view jid, const Time& now,
                               const std::map<std::string, std::string>& keep, std::string_view keepDefault) {
    std::string key;
    key.append(account).append("|").append(jid);
    std::string_view period = keepDefault;
    // An entry of "forever" is not empty, so it overrides the default and leads to no cutoff.
    if (auto it = keep.find(key); it != keep.end() && !it->second.empty()) period = it->second;
    return keepPeriodCutoff(period, now);
}

bool isKeepPeriod(std::string_view period) {
    return std::ranges::find(keepPeriods, period) != std::end(keepPeriods);
}

Result<std::optional<Time>> clearCutoff(std::string_view period, const Time& now) {
    if (period == "all") return std::optional<Time>();
    // "forever" and "" must fail here: their missing cutoff would read as "all" and clear the
    // conversation. For the same reason each entry of keepPeriods needs its branch in
    // periodCutoff.
    if (!isKeepPeriod(period)) return fail("unknown length of time");
    return keepPeriodCutoff(period, now);
}

Removal History::Impl::trimFile(const std::string& name, const std::optional<Time>& cutoff) {
    const CachedFile* file = derivedFile(name);
    if (file == nullptr || !file->conv.meta) return {};
    std::vector<std::uint32_t> keep;
    if (cutoff) {
        for (std::uint32_t i = 0; i < file->size(); ++i) {
            if (!(file->at(i).TS < *cutoff)) keep.push_back(i);
        }
    }
    // Without a cutoff keep stays empty, so every message counts as removed.
    const std::size_t removed = file->size() - keep.size();
    if (removed == 0) return {};
    return rewriteFile(name, *file, keep, removed);
}

Removal History::Trim(const std::string& account, const std::string& jid, std::optional<Time> cutoff) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.usable()) return {};
    Removal r = s.trimFile(s.fileFor(account, jid), cutoff);
    s.settleCache();
    return r;
}

std::vector<std::pair<std::string, std::string>> History::Sweep(const CutoffFunc& cutoffFor) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    std::vector<std::pair<std::string, std::string>> trimmed;
    if (!s.usable()) return trimmed;
    std::error_code ec;
    // The names are gathered first because trimming changes the directory being listed.
    std::vector<std::string> names;
    for (fs::directory_iterator it(s.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".log") && !it->is_directory(ec)) names.push_back(std::move(name));
    }
    if (ec) return trimmed;
    for (const std::string& name : names) {
        const CachedFile* file = s.derivedFile(name);
        if (file != nullptr && file->conv.meta && file->size() > 0) {
            // A copy, because trimming may replace the cached file while the account and JID are
            // still needed for the result.
            const ConvMeta meta = *file->conv.meta;
            const Time earliest = file->at(0).TS;
            std::optional<Time> cutoff = cutoffFor(meta.acct, meta.jid, meta.kind);
            // The test for a cutoff is essential: trimFile would take a missing one as an order to
            // remove everything. The first message decides whether the file needs trimming at all.
            if (cutoff && earliest < *cutoff) {
                Removal r = s.trimFile(name, cutoff);
                // A failed trim is left out of the result, and the sweep goes on with the next
                // file.
                if (r.result && r.count > 0) trimmed.emplace_back(meta.acct, meta.jid);
            }
        }
        // A sweep reads the whole store; keep no more of it in memory than the cache may hold.
        s.settleCache();
    }
    return trimmed;
}

}  // namespace velkin
