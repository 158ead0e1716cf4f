// The desktop's own pop-ups and sounds on Linux. Under the desktop shell a pop-up is one
// notification line on standard output, which the shell shows; otherwise it goes to the
// notification service of the session bus, whose "default" action (a click) opens the pop-up's
// conversation. Sounds are the sound theme's files played by paplay.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_state.h"

namespace velkin {

// The conversation part of a pop-up's link: what follows its first "/#"; empty without one.
std::string_view linkHash(std::string_view link);

// The line the desktop shell reads for a pop-up: a NUL byte, "velkin-notify ", the JSON object
// {"body","group","hash","subtitle","title"} on one line (markup characters and control
// characters escaped), and a line feed.
std::string shellNotificationLine(const NativePopup& popup);

// Text for a notification service that reads markup in bodies: "&", "<" and ">" as entities.
std::string markupEscaped(std::string_view text);

// The arguments that play `file` with `player` at `volume` percent: 50 is the file's own
// loudness, 100 twice it, 0 silence.
std::vector<std::string> playerArguments(const std::string& player, const std::string& file, std::int64_t volume);

struct DesktopAlertsOptions {
    // A click on a pop-up, with that pop-up's conversation hash (empty for none). Called on
    // the notification thread.
    std::function<void(std::string_view hash)> opened;
    // Where the notification lines go under the desktop shell.
    int shellOutput = 1;
    // The sound player; empty: "paplay" on the search path, looked up once.
    std::string player;
};

class DesktopAlerts final : public AlertOutput {
public:
    explicit DesktopAlerts(DesktopAlertsOptions options);
    // Stops the notification thread and waits for it.
    ~DesktopAlerts() override;
    DesktopAlerts(const DesktopAlerts&) = delete;
    DesktopAlerts& operator=(const DesktopAlerts&) = delete;

    void Popup(const NativePopup& popup) override;
    void PlaySound(std::string_view name, std::int64_t volume) override;
    // Starts the notification thread, which asks the session's notification service once.
    void Prewarm() override;
    bool ShowsPopups() const override { return answered_.load(); }

    struct Loop;

private:
    void start();

    DesktopAlertsOptions options_;
    std::atomic<bool> answered_{false};
    std::once_flag started_;
    std::unique_ptr<Loop> loop_;  // set once by start()
};

}  // namespace velkin
