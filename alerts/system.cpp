/*
 * Answers questions about the desktop and holds no state of its own: how long the session has been
 * idle, which theme sounds are installed, and where an executable lies on a search path. Idle
 * queries pass through sessionBus, which looks at the environment before GLib connects, then ask
 * one service and fall back to a second. Sound names go through one fixed table, which soundFile
 * searches and SystemSounds walks to list what is on disk. Failures come back as null, zero, empty
 * or false, not as errors.
 */
#include "alerts/system.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <gio/gio.h>

namespace velkin {

namespace {

// Where the freedesktop sound theme keeps its sounds, one Ogg file per event name.
constexpr const char* themeFolder = "/usr/share/sounds/freedesktop/stereo";

// The sound names the settings know (stored defaults and contact sounds use them), each played
// by the theme sound closest to it in character.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> themeSounds = {{
    {"Basso", "dialog-error"},
    {"Blow", "dialog-warning"},
    {"Bottle", "message"},
    {"Frog", "phone-incoming-call"},
    {"Funk", "suspend-error"},
    {"Glass", "message-new-instant"},
    {"Hero", "complete"},
    {"Morse", "phone-outgoing-busy"},
    {"Ping", "bell"},
    {"Pop", "audio-volume-change"},
    {"Purr", "window-attention"},
    {"Sosumi", "dialog-information"},
    {"Submarine", "service-login"},
    {"Tink", "device-added"},
}};

// How long a question on the session bus may take; the idle loop asks every 15 s.
constexpr int busTimeoutMs = 1000;

// One method call without arguments; null when it fails or the name is not there.
GVariant* callOnBus(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                    const char* method, const char* replyType) {
    // GLib also fails the call when the reply's type differs from replyType, so a non-null reply
    // fits the caller's format string. The caller owns the reply and must unref it.
    return g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, G_VARIANT_TYPE(replyType),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, busTimeoutMs, nullptr, nullptr);
}

// The caller gets a reference to GLib's shared connection and must release it.
GDBusConnection* sessionBus() {
    if (!sessionBusKnown()) return nullptr;
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

}  // namespace

// A non-empty address is taken as it stands, without trying it; the socket is looked for only when
// there is none. The error_code overload turns a failed look into false instead of an exception.
bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

std::chrono::nanoseconds SystemIdle() {
    GDBusConnection* bus = sessionBus();
    if (bus == nullptr) return std::chrono::nanoseconds(0);
    std::chrono::nanoseconds idle(0);
    if (GVariant* reply = callOnBus(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                    "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)")) {
        guint64 ms = 0;
        g_variant_get(reply, "(t)", &ms);
        g_variant_unref(reply);
        // This service counts in milliseconds and the next one in seconds: 90000 here and 90 there
        // both become 90 s.
        idle = std::chrono::milliseconds(ms);
    } else if (GVariant* reply = callOnBus(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                           "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)")) {
        guint32 seconds = 0;
        g_variant_get(reply, "(u)", &seconds);
        g_variant_unref(reply);
        idle = std::chrono::seconds(seconds);
    }
    g_object_unref(bus);
    return idle;
}

std::filesystem::path soundFile(std::string_view name) {
    // filename() drops the folders, so "/a/b/Glass" and "Glass" both give message-new-instant.oga.
    // The match is exact: "glass" and "Glass.aiff" find nothing.
    const std::string last = std::filesystem::path(std::string(name)).filename().string();
    for (const auto& [known, theme] : themeSounds)
        if (known == last) return std::filesystem::path(themeFolder) / (std::string(theme) + ".oga");
    return {};
}

std::vector<std::string> SystemSounds() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& [name, theme] : themeSounds)
        if (std::filesystem::is_regular_file(soundFile(name), ec)) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string findProgram(std::string_view name, std::string_view searchPath) {
    std::string_view rest = searchPath;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        std::error_code ec;
        // Folders can carry the execute bit too, so access alone would accept one that has the
        // program's name.
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace velkin
