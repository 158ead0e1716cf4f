#include "alerts/desktop_alerts.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <libnotify/notify.h>

#include "alerts/system.h"
#include "platform/json.h"
#include "platform/log.h"

namespace velkin {

namespace {

bool underDesktopShell() {
    const char* shell = std::getenv("VELKIN_SHELL");
    return shell != nullptr && *shell != '\0';
}

std::atomic<bool> toldNoService{false};
std::atomic<bool> toldNotShown{false};

}  // namespace

std::string_view linkHash(std::string_view link) {
    const std::size_t at = link.find("/#");
    return at == std::string_view::npos ? std::string_view() : link.substr(at + 2);
}

std::string shellNotificationLine(const NativePopup& popup) {
    JsonWriter w;
    w.object([&] {
        w.member("body", popup.body);
        w.member("group", popup.group);
        w.member("hash", linkHash(popup.link));
        w.member("subtitle", popup.subtitle);
        w.member("title", popup.title);
    });
    std::string line("\0velkin-notify ", 15);
    line += w.take();
    line += '\n';
    return line;
}

std::string markupEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The notification thread: its own GLib context and loop, on which every libnotify call runs,
// so the service's signals (clicks, closes) arrive there too.
struct DesktopAlerts::Loop {
    explicit Loop(DesktopAlerts& owner) : owner(owner) {}
    ~Loop() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    DesktopAlerts& owner;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // The rest belongs to the notification thread.
    bool markup = false;                                // the service reads markup in bodies
    std::map<std::string, NotifyNotification*> shown;  // by group: a newer one replaces it

    void run();
    void show(const NativePopup& popup);
};

namespace {

struct Click {
    DesktopAlerts::Loop* loop;
    std::string hash;
};

// Pop-ups cross to the notification thread as a heap copy the context frees.
struct PopupTask {
    DesktopAlerts::Loop* loop;
    NativePopup popup;
};

}  // namespace

void DesktopAlerts::Loop::run() {
    g_main_context_push_thread_default(context);
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *specVersion = nullptr;
    bool answered = false;
    if (sessionBusKnown()) {
        if (!notify_is_initted()) notify_init("Velkin");
        answered = notify_get_server_info(&name, &vendor, &version, &specVersion);
        g_free(name);
        g_free(vendor);
        g_free(version);
        g_free(specVersion);
    }
    if (answered) {
        GList* caps = notify_get_server_caps();
        for (GList* c = caps; c != nullptr; c = c->next)
            if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
        g_list_free_full(caps, g_free);
    } else if (!toldNoService.exchange(true)) {
        logf("notifications: no notification service answered on the session bus; pop-ups are not shown");
    }
    owner.answered_.store(answered);
    g_main_loop_run(loop);
    for (auto& [group, notification] : shown) g_object_unref(notification);
    shown.clear();
    g_main_context_pop_thread_default(context);
}

void DesktopAlerts::Loop::show(const NativePopup& popup) {
    if (!owner.answered_.load()) return;
    std::string body = popup.subtitle.empty() ? popup.body : popup.subtitle + "\n" + popup.body;
    if (markup) body = markupEscaped(body);
    NotifyNotification* notification = nullptr;
    if (auto found = shown.find(popup.group); !popup.group.empty() && found != shown.end()) {
        notification = found->second;
        notify_notification_update(notification, popup.title.c_str(), body.c_str(), nullptr);
        notify_notification_clear_actions(notification);
    } else {
        notification = notify_notification_new(popup.title.c_str(), body.c_str(), nullptr);
        // Closed ones go, so the map holds only what the service still shows.
        g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer data) {
                             auto& shown = static_cast<Loop*>(data)->shown;
                             for (auto it = shown.begin(); it != shown.end(); ++it) {
                                 if (it->second != n) continue;
                                 shown.erase(it);
                                 g_object_unref(n);
                                 return;
                             }
                         }),
                         this);
        if (!popup.group.empty()) {
            shown[popup.group] = notification;
        } else {
            // Kept until the service closes it, so that its click still arrives.
            shown["\n" + std::to_string(reinterpret_cast<std::uintptr_t>(notification))] = notification;
        }
    }
    notify_notification_add_action(
        notification, "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) {
            const auto* click = static_cast<const Click*>(data);
            if (click->loop->owner.options_.opened) click->loop->owner.options_.opened(click->hash);
        },
        new Click{this, std::string(linkHash(popup.link))},
        +[](gpointer data) { delete static_cast<Click*>(data); });
    // The engine plays its own sound, when the settings ask for one.
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_set_category(notification, "im.received");
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error) && !toldNotShown.exchange(true))
        logf("notifications: not shown: {}", error ? error->message : "no answer");
    if (error) g_error_free(error);
}

DesktopAlerts::DesktopAlerts(DesktopAlertsOptions options)
    : options_(std::move(options)),
      folder_(std::make_shared<SoundFolder>(options_.clock ? *options_.clock : systemClock())) {
    if (!options_.player) options_.player = newThemeSoundPlayer();
}

DesktopAlerts::~DesktopAlerts() {
    if (!loop_) return;
    // Queued, so that a loop not running yet still ends as soon as it runs.
    g_main_context_invoke(
        loop_->context,
        +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop_->loop);
    loop_->thread.join();
}

void DesktopAlerts::start() {
    std::call_once(started_, [this] {
        auto loop = std::make_unique<Loop>(*this);
        loop->thread = std::thread([l = loop.get()] { l->run(); });
        loop_ = std::move(loop);
    });
}

void DesktopAlerts::Prewarm() {
    // The sound server's connection is made now, not in the first burst of alerts.
    options_.player->Prewarm();
    if (underDesktopShell()) return;  // the shell shows the pop-ups
    start();
}

void DesktopAlerts::Popup(const NativePopup& popup) {
    if (underDesktopShell()) {
        const std::string line = shellNotificationLine(popup);
        // One write, so that lines from different threads never interleave.
        (void)!::write(options_.shellOutput, line.data(), line.size());
        return;
    }
    start();
    g_main_context_invoke_full(
        loop_->context, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* task = static_cast<PopupTask*>(data);
            task->loop->show(task->popup);
            return G_SOURCE_REMOVE;
        },
        new PopupTask{loop_.get(), popup}, +[](gpointer data) { delete static_cast<PopupTask*>(data); });
}

void DesktopAlerts::PlaySound(std::string_view name, std::int64_t volume) {
    const std::filesystem::path file = soundFile(name);
    if (file.empty() || !soundGainDecibels(volume)) return;  // no such sound, or silence
    const auto ticket = folder_->Start(file.string());
    if (!ticket) return;
    // Only a sound that would play is looked for on the disk: the folded ones cost no call.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        folder_->Ended(*ticket);
        return;
    }
    options_.player->Play(file, file.stem().string(), volume,
                          [folder = folder_, ticket = *ticket] { folder->Ended(ticket); });
}

}  // namespace velkin
