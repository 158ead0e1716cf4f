#include "velkin-app/notifications.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <libnotify/notify.h>
#include <unistd.h>

#include "platform/log.h"
#include "velkin-app/core/line_reader.h"
#include "velkin-app/shell_app.h"

namespace velkin::shell {

namespace {

// Shown notifications by identifier, so a new one for the same chat replaces the old one
// (UI thread only).
std::map<std::string, NotifyNotification*>& shown() {
    static std::map<std::string, NotifyNotification*> notifications;
    return notifications;
}

// The click: the application comes to the front and the engine opens the chat. There is one
// handler for the whole run, whichever engine process wrote the line.
void clicked(NotifyNotification*, char*, gpointer data) {
    std::string identifier = static_cast<const char*>(data);
    showMain();
    std::thread([identifier, engine = shell().engine()] {
        postToEngine(engine, "/api/ui/open", openBody(openTarget(identifier)), SendOrigin::yes);
    }).detach();
}

void show(const Notification& n) {
    std::string identifier = notificationId(n);
    std::string body = n.subtitle.empty() ? n.body : n.subtitle + "\n" + n.body;
    auto& notifications = shown();
    NotifyNotification* notification = nullptr;
    if (auto found = notifications.find(identifier); found != notifications.end()) {
        notification = found->second;
        notify_notification_update(notification, n.title.c_str(), body.c_str(), nullptr);
    } else {
        notification = notify_notification_new(n.title.c_str(), body.c_str(), nullptr);
        notify_notification_add_action(notification, "default", "Open", clicked, g_strdup(identifier.c_str()), g_free);
        notifications[identifier] = notification;
    }
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_set_hint(notification, "desktop-entry", g_variant_new_string(VELKIN_APPLICATION_ID));
    if (!n.group.empty()) notify_notification_set_category(notification, "im.received");
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        logf("notification: {}", error ? error->message : "not shown");
        if (error) g_error_free(error);
    }
}

bool supported() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
}

}  // namespace

void forwardOutput(int fd) {
    std::once_flag firstShown;
    readLines(fd, [&](std::string_view line) {
        Notification n;
        switch (readOutputLine(line, n)) {
        case OutputLine::plain: {
            std::string out(line);
            out += '\n';
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            break;
        }
        case OutputLine::broken: break;
        case OutputLine::notification:
            std::call_once(firstShown, [] { logf("native notifications: supported={}", supported()); });
            requestAttention();
            // shown from the UI loop, so a slow notification service never holds up the reading
            onUiThread([n = std::move(n)] { show(n); });
            break;
        }
        return LineReader::Step::more;
    });
}

}  // namespace velkin::shell
