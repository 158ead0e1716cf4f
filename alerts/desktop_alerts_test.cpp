// The desktop's pop-ups under the shell (the exact line), the sound table and the gain of a
// volume, the folding of a burst's sounds (a recording player, a clock of the test's own), and
// the desktop's own player against a private sound server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "alerts/desktop_alerts.h"
#include "alerts/sound_folding.h"
#include "alerts/sound_player.h"
#include "alerts/system.h"
#include "core/settings_check.h"
#include "platform/clock.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

// BusMock hands this to posix_spawn, so the mock inherits the session bus address and joins the
// same private bus as the test.
extern char** environ;

namespace velkin {
namespace {

using namespace std::string_literals;

// The length is given because the text begins with a NUL byte, at which the one-argument
// constructor would stop and leave an empty string: 1 for the NUL, 13 for "velkin-notify" and 1
// for the space make 15.
std::string marker() { return std::string("\0velkin-notify ", 15); }

// Compares whole lines instead of parsing the JSON, so a changed key order, an extra blank or a
// different escape fails as well.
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
        // The line feed ends the record, so one inside a title or body must appear as a backslash
        // and "n"; a raw one would cut the record in two.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

// A pipe takes the place of standard output. VELKIN_SHELL is read anew by each Prewarm and Popup,
// so it must stay set until both have run and be removed afterwards for the tests that follow.
TEST(ShellNotificationLine, UnderTheShellAPopUpIsExactlyThatLineInOneWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("VELKIN_SHELL", "1", 1);
    {
        DesktopAlerts alerts(DesktopAlertsOptions{.shellOutput = fds[1]});
        alerts.Prewarm();  // no notification thread under the shell
        const NativePopup popup{"Title", "Sub", "Body <1>", "http://127.0.0.1:1/#acc|bob@example.org", "g"};
        alerts.Popup(popup);
        // Only the notification thread sets this flag, and under the shell that thread is not
        // started, so the flag keeps its initial false.
        EXPECT_FALSE(alerts.ShowsPopups());
        ::close(fds[1]);
        std::string got;
        char buffer[4096];
        // read returns 0 only once the pipe's write end is closed, which is why it is closed just
        // before; otherwise the loop would block after the last byte.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, shellNotificationLine(popup));
    }
    ::unsetenv("VELKIN_SHELL");
    ::close(fds[0]);
}

// Hides the bus address and also the runtime directory, since D-Bus clients may fall back to a
// "bus" socket there. Popup still queues its task to the notification thread, where show() returns
// at once because no service answered.
TEST(DesktopAlerts, WithoutASessionBusPopUpsGoNowhere) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment is changed.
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
    // An address that was not set before is already absent here, but the runtime directory was
    // overwritten above and so needs an explicit unset in that case.
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

// Needs the freedesktop sound theme on the machine. The sorted order is checked too, and each
// listed name must be accepted by validContactSound even with an empty second argument.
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
    // Folders before the name are dropped, so "sounds/Glass" finds the file of "Glass". Names are
    // case-sensitive, and an unknown or empty one gives an empty path, which PlaySound takes as
    // nothing to play.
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

TEST(AlertSounds, VolumeFiftyIsTheFilesOwnLoudnessAndAHundredTheServersDouble) {
    struct Case {
        std::int64_t volume;
        const char* gain;  // none: nothing is played
    };
    // The gains follow 60 * log10(volume / 50): 75 gives 60 * 0.1761 = 10.57 dB, and 100 gives 60
    // * 0.3010 = 18.06 dB. Volumes above 100 count as 100, so 250 gives 18.06 as well; zero and
    // below give no gain at all, not a very low one.
    const Case cases[] = {{50, "0.00"}, {100, "18.06"}, {0, nullptr}, {75, "10.57"},
                          {70, "8.77"}, {-5, nullptr},  {250, "18.06"}, {1, "-101.94"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        const auto gain = soundGainDecibels(c.volume);
        if (c.gain == nullptr) {
            EXPECT_FALSE(gain);
        } else {
            ASSERT_TRUE(gain);
            EXPECT_EQ(fmt::format("{:.2f}", *gain), c.gain);
        }
    }
}

// Notes what it is asked to play; a sound ends when the test says so.
class RecordingPlayer final : public SoundPlayer {
public:
    struct Played {
        std::string file, themeName;
        std::int64_t volume;
    };
    // Keeps the callback instead of calling it, so for the SoundFolder the sound goes on playing
    // until endAll or the folder's own time-out.
    void Play(const std::filesystem::path& file, const std::string& themeName, std::int64_t volume,
              std::function<void()> ended) override {
        std::lock_guard lock(mu_);
        played_.push_back({file.string(), themeName, volume});
        ends_.push_back(std::move(ended));
    }
    // Returns a copy made under the lock, so the caller can look through it while further sounds
    // are noted.
    std::vector<Played> played() {
        std::lock_guard lock(mu_);
        return played_;
    }
    // Takes the callbacks out under the lock and calls them after releasing it, so one that came
    // back into Play would not deadlock. The swap also leaves the list empty, so an end is told
    // only once.
    void endAll() {
        std::vector<std::function<void()>> ends;
        {
            std::lock_guard lock(mu_);
            ends.swap(ends_);
        }
        for (auto& e : ends) e();
    }

private:
    std::mutex mu_;
    std::vector<Played> played_;
    std::vector<std::function<void()>> ends_;
};

// The unknown name and the silent volume return from PlaySound before the folder is asked, so they
// count neither as played nor as folded. The theme name handed to the player is the file's stem,
// "bell" for bell.oga.
TEST(AlertSounds, APlayedSoundGoesToThePlayerWithTheThemesFile) {
    auto player = std::make_shared<RecordingPlayer>();
    DesktopAlerts alerts(DesktopAlertsOptions{.player = player});
    alerts.PlaySound("Nope", 50);   // no such sound
    alerts.PlaySound("Glass", 0);   // silence
    alerts.PlaySound("Ping", 100);
    const auto played = player->played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].file, "/usr/share/sounds/freedesktop/stereo/bell.oga");
    EXPECT_EQ(played[0].themeName, "bell");
    EXPECT_EQ(played[0].volume, 100);
    EXPECT_EQ(alerts.SoundsPlayed(), 1u);
    EXPECT_EQ(alerts.SoundsFolded(), 0u);
}

// What the alerts of a burst do: each step is a sound asked for, the playing sound's end, or
// time passing; a sound asked for either plays or is folded into what was heard.
TEST(AlertSounds, ABurstPlaysOneSoundAtATimeAndEachAtMostOnceASecond) {
    using namespace std::chrono_literals;
    enum class Step { play, end, wait };
    // The sound and whether it plays matter only for a play step, the duration only for a wait
    // step.
    struct Event {
        Step step;
        const char* sound = "";
        std::chrono::milliseconds wait{0};
        bool plays = false;
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    const auto ask = [](const char* sound, bool plays) { return Event{Step::play, sound, 0ms, plays}; };
    const Event end{Step::end};
    const auto wait = [](std::chrono::milliseconds d) { return Event{Step::wait, "", d}; };
    // Time moves only by the wait steps. In the second case Glass starts at 0 ms and ends at 300
    // ms; asked for at 300 and 999 ms it folds, and at 1000 ms it plays, so the second runs from
    // the start of the sound and its limit is inclusive. The ten-second time-out is inclusive too:
    // Ping folds at 9999 ms and plays at 10000 ms. In the last case the end step tells both
    // Glass's late end and Ping's.
    const Case cases[] = {
        {"a burst while the first plays folds into it",
         {ask("Glass", true), ask("Glass", false), ask("Glass", false), ask("Ping", false), wait(900ms),
          ask("Glass", false)}},
        {"after its end the same sound waits out its second",
         {ask("Glass", true), wait(300ms), end, ask("Glass", false), wait(699ms), ask("Glass", false), wait(1ms),
          ask("Glass", true)}},
        {"after its end another sound plays at once",
         {ask("Glass", true), end, ask("Ping", true), ask("Glass", false), end, ask("Glass", false), wait(1s),
          ask("Glass", true)}},
        {"a name with folders is the same sound", {ask("Glass", true), end, ask("sounds/Glass", false)}},
        {"a sound whose end never comes holds the others ten seconds",
         {ask("Glass", true), wait(9999ms), ask("Ping", false), wait(1ms), ask("Ping", true)}},
        {"ends told after the time-out free the way",
         {ask("Glass", true), wait(10s), ask("Ping", true), Event{Step::end}, ask("Tink", true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, player and alerts, so no sound's second carries over. The
        // clock is declared first because the alerts keep a pointer to it and must be destroyed
        // before it.
        FakeClock clock;
        auto player = std::make_shared<RecordingPlayer>();
        DesktopAlerts alerts(DesktopAlertsOptions{.player = player, .clock = &clock});
        std::size_t plays = 0, folds = 0;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            const Event& e = c.events[i];
            if (e.step == Step::wait) clock.advance(e.wait);
            if (e.step == Step::end) player->endAll();
            if (e.step != Step::play) continue;
            alerts.PlaySound(e.sound, 60);
            e.plays ? ++plays : ++folds;
            // PlaySound calls the player on this same thread, so the count is final as soon as it
            // returns. It is asserted, not just expected, because back() below needs a non-empty
            // list.
            ASSERT_EQ(player->played().size(), plays);
            if (e.plays) {
                EXPECT_EQ(player->played().back().file, soundFile(e.sound).string());
            }
        }
        EXPECT_EQ(alerts.SoundsPlayed(), plays);
        EXPECT_EQ(alerts.SoundsFolded(), folds);
    }
}

// The late end of the last case: the end of a sound that was given up on is told after the
// next one started, and must not free the way for a third while the second plays.
TEST(AlertSounds, AStaleEndDoesNotEndTheSoundPlayingNow) {
    using namespace std::chrono_literals;
    FakeClock clock;
    // Uses the folder without DesktopAlerts, because the order of the two ends has to be
    // controlled ticket by ticket, whereas endAll tells them together.
    SoundFolder folder(clock);
    const auto first = folder.Start("Glass");
    ASSERT_TRUE(first);
    clock.advance(SoundFolder::longestPlay);
    const auto second = folder.Start("Ping");
    ASSERT_TRUE(second);
    // The first ticket was given up when Ping started, so its end changes nothing: Tink is still
    // refused until Ping's own ticket ends.
    folder.Ended(*first);
    EXPECT_FALSE(folder.Start("Tink"));
    folder.Ended(*second);
    EXPECT_TRUE(folder.Start("Tink"));
    // Glass, Ping and the second request for Tink were let through; the first request for Tink is
    // the one folded.
    EXPECT_EQ(folder.Played(), 3u);
    EXPECT_EQ(folder.Folded(), 1u);
}

// The desktop's own player for real: libcanberra to a private PulseAudio whose sink holds the
// sound until it is let go.
TEST(ThemeSoundPlayer, PlaysTheFileAtItsGainAndTellsItsEnd) {
    auto server = testsupport::SoundServer::start();
    ASSERT_TRUE(server) << server.error().message();
    ::setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
    // The counter is atomic because the player may tell an end from another thread, and it is
    // declared outside the block so that it outlives the player whose callbacks refer to it.
    std::atomic<int> ended{0};
    {
        auto player = newThemeSoundPlayer();
        player->Prewarm();
        player->Play(soundFile("Ping"), "bell", 70, [&] { ++ended; });
        std::vector<testsupport::SinkInput> playing;
        // Play returns before the server has the stream, so the test polls for it, for at most 20
        // seconds, instead of expecting it at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((playing = (*server)->playing()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(playing.size(), 1u);
        EXPECT_EQ(playing[0].properties["event.id"], "bell");
        EXPECT_EQ(playing[0].properties["media.filename"], "/usr/share/sounds/freedesktop/stereo/bell.oga");
        EXPECT_EQ(playing[0].properties["application.name"], "Velkin");
        // Volume 70 is 60 * log10(1.4) = 8.77 dB, the same figure as in the gain table above, here
        // as the server reports it.
        EXPECT_EQ(playing[0].volume, "8.77 dB");
        EXPECT_EQ(ended.load(), 0);  // held by the sink
        ASSERT_TRUE((*server)->Release());
        // Waits up to 1000 times 20 ms, that is 20 seconds, and goes on as soon as the end is
        // told.
        for (int i = 0; i < 1000 && ended.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ended.load(), 1);
        // Again, now from the server's cache.
        player->Play(soundFile("Ping"), "bell", 50, [&] { ++ended; });
        for (int i = 0; i < 1000 && ended.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ended.load(), 2);
    }
    ::unsetenv("PULSE_SERVER");
    // Checked again after the player is destroyed: its shutdown must not tell an end a second
    // time.
    EXPECT_EQ(ended.load(), 2);
}

TEST(FindProgram, OnlyAnExecutableFileInTheSearchPathCounts) {
    testing::TempDir tempDir;
    const testing::TempDir* dir = &tempDir;
    const auto a = dir->path() / "a", b = dir->path() / "b";
    std::filesystem::create_directories(a / "paplay");  // a folder of that name
    std::filesystem::create_directories(b);
    std::ofstream(b / "paplay") << "#!/bin/sh\n";
    // The folder called "paplay" comes first in the search path, so the search has to pass over it
    // and go on to the next directory.
    const std::string path = a.string() + ":" + b.string();
    // A file made by ofstream gets no execute permission, so the same file counts only after the
    // chmod below.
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
    // Blocks until the mock is usable: it starts the process, waits up to 20 seconds for its name
    // on the bus, then adds the method. The reply becomes a Python statement, so "42" turns into
    // "ret = 42", sent with the given D-Bus type.
    BusMock(const std::string& name, const std::string& path, const std::string& interface, const std::string& method,
            const std::string& replyType, const std::string& reply) {
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", name, path, interface};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change or go away before
        // posix_spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The steps are joined by &&, so a failed one skips the rest and leaves ready_ false; the
        // test asserts ready() before it relies on the mock.
        ready_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                 std::system(("gdbus wait --session --timeout 20 " + name).c_str()) == 0 &&
                 std::system(("gdbus call --session --dest " + name + " --object-path " + path +
                              " --method org.freedesktop.DBus.Mock.AddMethod '' " + method + " '' " + replyType +
                              " 'ret = " + reply + "' >/dev/null")
                                 .c_str()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The guard matters because kill with zero or a negative number addresses whole groups of
    // processes. Waiting for the exit keeps the child from staying behind as a zombie and ensures
    // it has stopped before the test asks for the idle time again.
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
        // The screen saver's reply is taken as seconds, so 42 means 42 s.
        BusMock saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                      "GetSessionIdleTime", "u", "42");
        ASSERT_TRUE(saver.ready());
        EXPECT_EQ(SystemIdle(), std::chrono::seconds(42));
        // Mutter's reply is taken as milliseconds, so 123456 means 123.456 s. The screen saver
        // mock is still running here, which shows that Mutter's answer wins when both are present.
        BusMock mutter("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                       "org.gnome.Mutter.IdleMonitor", "GetIdletime", "t", "123456");
        ASSERT_TRUE(mutter.ready());
        EXPECT_EQ(SystemIdle(), std::chrono::milliseconds(123456));
    }
    // Both mocks ended with the block, so the idle time falls back to zero and no earlier answer
    // lingers.
    EXPECT_EQ(SystemIdle(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace velkin
