/*
 * Keeps alerts from repeating too often and their patterns from being compiled twice. The two
 * guards take the time from the caller, and each checks and records under one lock, so two threads
 * cannot both take the last free run. The pattern cache holds its lock while compiling.
 */
#include "alerts/alert_state.h"

namespace velkin {

bool HookLimiter::allow(const Time& now) {
    std::lock_guard lock(mu_);
    // A run exactly 60 seconds old no longer counts.
    const Time from = now.add(-window);
    while (!runs_.empty() && !runs_.front().after(from)) runs_.pop_front();
    if (runs_.size() >= limit) return false;
    runs_.push_back(now);
    return true;
}

bool Cooldowns::ok(const std::string& key, std::chrono::seconds period, const Time& now) {
    std::lock_guard lock(mu_);
    auto it = last_.find(key);
    // A refusal leaves the noted time alone, so steady repeats still pass once per period.
    if (it != last_.end() && now.since(it->second) < period) return false;
    last_[key] = now;
    return true;
}

std::shared_ptr<const RE2> PatternCache::regexFor(std::string_view pattern, bool caseSensitive, bool regex) {
    // Looked up by the pattern and its two switches, so a hit costs no quoting; the text
    // compiled is made only on a miss.
    std::string key;
    key.reserve(pattern.size() + 2);
    // The literal "a.b" for any case gets the key "lia.b" and compiles as "(?i)a\.b".
    key += regex ? 'r' : 'l';
    key += caseSensitive ? 'c' : 'i';
    key += pattern;
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    std::string text = regex ? std::string(pattern) : RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
    if (!caseSensitive) text.insert(0, "(?i)");
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(text, options);
    std::shared_ptr<const RE2> kept = compiled->ok() ? compiled : nullptr;
    if (cache_.size() > maxEntries) cache_.clear();
    cache_.emplace(std::move(key), kept);
    return kept;
}

std::size_t PatternCache::size() const {
    std::lock_guard lock(mu_);
    return cache_.size();
}

}  // namespace velkin
