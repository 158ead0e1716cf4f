// The desktop's own pop-ups and sounds on Linux. Under the desktop shell a pop-up is one
// notification line on standard output, which the shell shows; otherwise it goes to the
// notification service of the session bus, whose "default" action (a click) opens the pop-up's
// conversation. Sounds are the sound theme's files played through the desktop's sound server,
// folded so that a burst of alerts is heard now and then (alerts/sound_folding.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "alerts/alert_state.h"
#include "alerts/sound_folding.h"
#include "alerts/sound_player.h"
#include "platform/clock.h"

namespace velkin {

// The conversation part of a pop-up's link: what follows its first "/#"; empty without one.
std::string_view linkHash(std::string_view link);

// The line the desktop shell reads for a pop-up: a NUL byte, "velkin-notify ", the JSON object
// {"body","group","hash","subtitle","title"} on one line (markup characters and control
// characters escaped), and a line feed.
std::string shellNotificationLine(const NativePopup& popup);

// Text for a notification service that reads markup in bodies: "&", "<" and ">" as entities.
std::string markupEscaped(std::string_view text);

struct DesktopAlertsOptions {
    // A click on a pop-up, with that pop-up's conversation hash (empty for none). Called on
    // the notification thread.
    std::function<void(std::string_view hash)> opened;
    // Where the notification lines go under the desktop shell.
    int shellOutput = 1;
    // What plays the sounds; none: the desktop's sound server (newThemeSoundPlayer).
    std::shared_ptr<SoundPlayer> player;
    // The time the folding of sounds goes by; none: the system's.
    const Clock* clock = nullptr;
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
    // How many alerts were let through to play their sound, and how many were folded.
    std::size_t SoundsPlayed() const { return folder_->Played(); }
    std::size_t SoundsFolded() const { return folder_->Folded(); }

    struct Loop;

private:
    void start();

    DesktopAlertsOptions options_;
    // Shared with the ends of the sounds, which the player may tell after this object is gone.
    std::shared_ptr<SoundFolder> folder_;
    std::atomic<bool> answered_{false};
    std::once_flag started_;
    std::unique_ptr<Loop> loop_;  // set once by start()
};

}  // namespace velkin
