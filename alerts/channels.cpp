// The one road of every pop-up: the page and the phones (server mode, or a desktop whose page
// shows notifications outside the desktop shell), else the desktop's own notification; and
// the sounds, which the desktop plays itself and other modes hand to the page.
#include <cstdlib>

#include "core/app.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Takes the calls while no alertOutput is set, so playSound and popup always have an object to
// call.
NoAlertOutput noAlertOutput;

bool underDesktopShell() {
    const char* shell = std::getenv("VELKIN_SHELL");
    // A variable set to the empty string counts as not set.
    return shell && *shell;
}

}  // namespace

void App::playSound(std::string_view name, std::int64_t volume) {
    if (native) {
        (alertOutput ? *alertOutput : noAlertOutput).PlaySound(name, volume);
        return;
    }
    hub.Publish("alert", [&](JsonWriter& w) {
        w.object([&] {
            w.member("sound", name);
            w.member("volume", volume);
        });
    });
}

// All three must hold: the user chose the window, the browser may notify, and the hub has a
// subscriber, without which the event would reach nobody.
bool App::windowShowsNotifications() const {
    return store_->SettingsView()->Notify.Via == "window" && browserNotify.load() && hub.Count() > 0;
}

void App::popup(std::string_view title, std::string_view subtitle, std::string_view body, std::string_view hash,
                std::string_view tag, AlertTest test) {
    // A native engine leaves the pop-up to the page only if the page can show it and no desktop
    // shell is around. This branch also pushes to the phones; the native one below does not.
    if (!native || (windowShowsNotifications() && !underDesktopShell())) {
        // The event and the push carry no subtitle, so "Ann" and "Room" become "Ann · Room".
        const std::string shown = subtitle.empty() ? std::string(title) : std::string(title) + " · " + std::string(subtitle);
        hub.Publish("alert", [&](JsonWriter& w) {
            w.object([&] {
                w.member("popup", true);
                w.member("title", shown);
                w.member("body", body);
                w.member("hash", hash);
                w.member("tag", tag);
                w.member("test", test == AlertTest::yes);
            });
        });
        pushAlert(shown, body, hash, tag, test);
        return;
    }
    std::string link = baseURL;
    if (!hash.empty()) link += "/#" + std::string(hash);
    (alertOutput ? *alertOutput : noAlertOutput)
        .Popup(NativePopup{std::string(title), std::string(subtitle), std::string(body), link, std::string(tag)});
}

void App::pushAlert(std::string_view title, std::string_view body, std::string_view hash, std::string_view tag,
                    AlertTest test) {
    PushAlerts* push = pushStore;
    if (!push || push->Count() == 0) return;
    // A test alert skips both checks and uses up none of the limiter's runs. The focus check comes
    // first because allow() records a run when it agrees: a push dropped for a focused window must
    // not cost one.
    if (test == AlertTest::no) {
        if (WindowFocused() && hub.Count() > 0) return;
        if (!pushLim.allow(clock_->now())) return;
    }
    JsonWriter w;
    w.object([&] {
        w.member("title", cutRunes(title, 120));
        w.member("body", cutRunes(body, 200));
        w.member("hash", hash);
        w.member("tag", tag);
        w.member("test", test == AlertTest::yes);
    });
    // The payload moves into the task, as the text views may be gone by the time it runs. The
    // store is captured as a plain pointer and has to outlive the task.
    spawn([push, payload = w.take()] {
        if (auto sent = push->Send(payload); !sent) logf("push: {}", sent.error().message());
    });
}

void App::TestAlert() {
    const NotifySettings notify = store_->SettingsView()->Notify;
    if (native) {
        if (notify.Sounds) playSound(notify.Sound, notify.Volume);
        if (notify.Popups) popup("Velkin", "Test alert", "Alerts are working.", "", "test", AlertTest::yes);
        return;
    }
    hub.Publish("alert", [&](JsonWriter& w) {
        w.object([&] {
            w.member("sound", notify.Sound);
            w.member("volume", notify.Volume);
            w.member("popup", notify.Popups);
            w.member("title", "Velkin");
            w.member("body", "Alerts are working.");
            w.member("tag", "test");
            w.member("test", true);
        });
    });
    // Calls pushAlert directly: popup would publish a second event beside the one above.
    pushAlert("Velkin", "Alerts are working.", "", "test", AlertTest::yes);
}

}  // namespace velkin
