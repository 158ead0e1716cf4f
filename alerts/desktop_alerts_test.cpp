// The desktop's pop-ups under the shell (the exact line), the sound table and the player's
// arguments, and a sound played through a stand-in player.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "alerts/desktop_alerts.h"
#include "alerts/system.h"
#include "core/settings_check.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velkin {
namespace {

using namespace std::string_literals;

std::string marker() { return std::string("\0velkin-notify ", 15); }

TEST(ShellNotificationLine, OneLineWithTheKeysInOrderAndMarkupEscaped) {
    struct Case {
        const char* name;
        NativePopup popup;
        std::string json;
    };
    const Case cases[] = {
        {"a chat",
         {"⚑ Outage — Bob", "Bob", "big Outage", "http://127.0.0.1:8080/#work|bob@example.org", "r1"},
         R"({"body":"big Outage","group":"r1","hash":"work|bob@example.org","subtitle":"Bob","title":"⚑ Outage — Bob"})"},
        {"no conversation", {"Velkin", "Test alert", "Alerts are working.", "http://127.0.0.1:8080", "test"},
         R"({"body":"Alerts are working.","group":"test","hash":"","subtitle":"Test alert","title":"Velkin"})"},
        {"only the first /# splits", {"t", "", "b", "http://h/#a|b/#c", ""},
         R"({"body":"b","group":"","hash":"a|b/#c","subtitle":"","title":"t"})"},
        {"line feeds and markup stay text",
         {"two\nlines", "", "<b>x</b> & \r\n y", "", ""},
         R"({"body":"\u003cb\u003ex\u003c/b\u003e \u0026 \r\n y","group":"","hash":"","subtitle":"","title":"two\nlines"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = shellNotificationLine(c.popup);
        EXPECT_EQ(line, marker() + c.json + "\n");
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

TEST(ShellNotificationLine, UnderTheShellAPopUpIsExactlyThatLineInOneWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("VELKIN_SHELL", "1", 1);
    {
        DesktopAlerts alerts(DesktopAlertsOptions{.shellOutput = fds[1]});
        alerts.Prewarm();  // no notification thread under the shell
        const NativePopup popup{"Title", "Sub", "Body <1>", "http://127.0.0.1:1/#acc|bob@example.org", "g"};
        alerts.Popup(popup);
        EXPECT_FALSE(alerts.ShowsPopups());
        ::close(fds[1]);
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, shellNotificationLine(popup));
    }
    ::unsetenv("VELKIN_SHELL");
    ::close(fds[0]);
}

TEST(DesktopAlerts, WithoutASessionBusPopUpsGoNowhere) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keep = saved ? saved : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keepRuntime = runtime ? runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    {
        DesktopAlerts alerts(DesktopAlertsOptions{});
        alerts.Prewarm();
        alerts.Popup(NativePopup{"t", "s", "b", "", ""});
        EXPECT_FALSE(alerts.ShowsPopups());
        EXPECT_EQ(SystemIdle(), std::chrono::nanoseconds(0));
    }  // the notification thread ends with its owner
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(AlertSounds, EveryKnownNameHasAnInstalledThemeFileAndPassesTheSettingsCheck) {
    const auto sounds = SystemSounds();
    ASSERT_EQ(sounds.size(), 14u) << "is sound-theme-freedesktop installed?";
    EXPECT_TRUE(std::is_sorted(sounds.begin(), sounds.end()));
    for (const auto& name : sounds) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(validContactSound(name, {}));
    }
    const std::string theme = "/usr/share/sounds/freedesktop/stereo/";
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"Glass", theme + "message-new-instant.oga"},
        {"Ping", theme + "bell.oga"},
        {"sounds/Glass", theme + "message-new-instant.oga"},
        {"glass", ""},
        {"Nope", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(soundFile(c.name).string(), c.file);
    }
}

TEST(AlertSounds, VolumeFiftyIsTheFilesOwnLoudnessAndAHundredTwiceIt) {
    struct Case {
        std::int64_t volume;
        const char* argument;
    };
    const Case cases[] = {{50, "--volume=65536"}, {100, "--volume=131072"}, {0, "--volume=0"},
                          {75, "--volume=98304"}, {70, "--volume=91750"}, {-5, "--volume=0"},
                          {250, "--volume=131072"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(playerArguments("/usr/bin/paplay", "/f.oga", c.volume),
                  (std::vector<std::string>{"/usr/bin/paplay", c.argument, "/f.oga"}));
    }
}

TEST(AlertSounds, APlayedSoundStartsThePlayerOnceWithTheMappedFile) {
    testing::TempDir tempDir;
    const testing::TempDir* dir = &tempDir;
    const auto player = dir->path() / "player";
    const auto log = dir->path() / "log";
    {
        std::ofstream script(player);
        script << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << log.string() << "'\necho >> '" << log.string()
               << "'\necho noise; echo more noise >&2\n";
    }
    ::chmod(player.c_str(), 0755);
    DesktopAlerts alerts(DesktopAlertsOptions{.player = player.string()});
    alerts.PlaySound("Nope", 50);  // no such sound: nothing starts
    alerts.PlaySound("Ping", 100);
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    EXPECT_EQ(text, "--volume=131072|/usr/share/sounds/freedesktop/stereo/bell.oga|\n");
}

TEST(FindProgram, OnlyAnExecutableFileInTheSearchPathCounts) {
    testing::TempDir tempDir;
    const testing::TempDir* dir = &tempDir;
    const auto a = dir->path() / "a", b = dir->path() / "b";
    std::filesystem::create_directories(a / "paplay");  // a folder of that name
    std::filesystem::create_directories(b);
    std::ofstream(b / "paplay") << "#!/bin/sh\n";
    const std::string path = a.string() + ":" + b.string();
    EXPECT_EQ(findProgram("paplay", path), "");  // b's is not executable
    ::chmod((b / "paplay").c_str(), 0755);
    EXPECT_EQ(findProgram("paplay", path), (b / "paplay").string());
    EXPECT_EQ(findProgram("paplay", ""), "");
}

}  // namespace
}  // namespace velkin

namespace velkin {
namespace {

// A mock service on the session bus with one method, removed with the test.
class BusMock {
public:
    BusMock(const std::string& name, const std::string& path, const std::string& interface, const std::string& method,
            const std::string& replyType, const std::string& reply) {
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", name, path, interface};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ready_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                 std::system(("gdbus wait --session --timeout 20 " + name).c_str()) == 0 &&
                 std::system(("gdbus call --session --dest " + name + " --object-path " + path +
                              " --method org.freedesktop.DBus.Mock.AddMethod '' " + method + " '' " + replyType +
                              " 'ret = " + reply + "' >/dev/null")
                                 .c_str()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BusMock() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Inside a private session bus (the build runs it through tests/support/keychain-session).
TEST(SessionIdle, GnomesIdleMonitorFirstThenTheScreenSaverElseZero) {
    if (std::getenv("VELKIN_IDLE_SESSION") == nullptr) GTEST_SKIP() << "runs inside a private session bus";
    EXPECT_EQ(SystemIdle(), std::chrono::nanoseconds(0));  // neither service
    {
        BusMock saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "GetSessionIdleTime", "u", "42");
        ASSERT_TRUE(saver.ready());
        EXPECT_EQ(SystemIdle(), std::chrono::seconds(42));
        BusMock mutter("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                       "org.gnome.Mutter.IdleMonitor", "GetIdletime", "t", "123456");
        ASSERT_TRUE(mutter.ready());
        EXPECT_EQ(SystemIdle(), std::chrono::milliseconds(123456));
    }
    EXPECT_EQ(SystemIdle(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace velkin
