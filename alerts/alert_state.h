// What the App keeps for its alerts besides the inbox: the compiled patterns watch rules and
// bot feeds share, the rules' repeat guard, the two run limiters (hooks, phone pushes), the
// away replies already sent and the time of the last reminder nag; and the two outlets another
// part of the engine fills: the desktop's own pop-ups and sounds, and the phones' push store.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

// At most `limit` runs in any sliding `window`; refused attempts are not counted. Its lock is
// a leaf.
class HookLimiter {
public:
    static constexpr std::size_t limit = 10;
    static constexpr std::chrono::seconds window{60};
    bool allow(const Time& now);

private:
    std::mutex mu_;
    std::deque<Time> runs_;
};

// The watch rules' repeat guard: `ok` allows a key once per period and notes the time when it
// allows. Its lock is a leaf.
class Cooldowns {
public:
    bool ok(const std::string& key, std::chrono::seconds period, const Time& now);

private:
    std::mutex mu_;
    std::map<std::string, Time, std::less<>> last_;
};

// The compiled patterns (literals quoted, "(?i)" in front for any case) by the pattern and its
// switches; a pattern that does not compile is kept as none. Emptied whenever it would grow
// past 500.
// Its lock is a leaf.
class PatternCache {
public:
    static constexpr std::size_t maxEntries = 500;
    std::shared_ptr<const RE2> regexFor(std::string_view pattern, bool caseSensitive, bool regex);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache_;
};

// One pop-up for the desktop's own notifications.
struct NativePopup {
    std::string title, subtitle, body;
    std::string link;   // the page address to open when it is clicked
    std::string group;  // a newer pop-up of the same group replaces an older one
};

// The desktop's notifications and sounds. The App starts with NoAlertOutput, which shows and
// plays nothing; the desktop's notifier takes its place before the accounts start.
class AlertOutput {
public:
    virtual ~AlertOutput() = default;
    virtual void Popup(const NativePopup& popup) = 0;
    virtual void PlaySound(std::string_view name, std::int64_t volume) = 0;
    // Gets ready for the first pop-up without waiting for it; once, at start.
    virtual void Prewarm() {}
    // Whether pop-ups reach the user: a notification service answered at start.
    virtual bool ShowsPopups() const { return false; }
};
class NoAlertOutput final : public AlertOutput {
public:
    void Popup(const NativePopup&) override {}
    void PlaySound(std::string_view, std::int64_t) override {}
};

// The phones subscribed to web push. Without one (the App starts with none) nothing is pushed.
class PushAlerts {
public:
    virtual ~PushAlerts() = default;
    virtual std::size_t Count() = 0;
    // Sends one push message (its JSON payload) to every subscribed phone.
    [[nodiscard]] virtual Result<void> Send(const std::string& payload) = 0;
};

}  // namespace velkin
