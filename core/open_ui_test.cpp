/*
 * Puts small shell scripts in a temporary folder under the names of browsers and openers, calls
 * openUI with that folder as search path and reads back which script ran and with which arguments.
 * The started programs run on their own, so the results are polled for with a deadline. On macOS
 * these tests are left out.
 */
#include "core/open_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkin {
namespace {

namespace fs = std::filesystem;

#if !defined(__APPLE__)

// A folder of stand-in programs, each writing the arguments it got to <name>.args.
class FakePrograms {
public:
    FakePrograms() {
        // mkdtemp replaces the six X in place, so it needs this writable string, which afterwards
        // holds the real path.
        std::string pattern = (fs::temp_directory_path() / "velkin-openui-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~FakePrograms() {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }

    void add(const std::string& name, bool executable = true) {
        fs::path file = dir_ / name;
        // The script writes to a .tmp file and renames it when complete, so a reader that sees the
        // .args file never gets half of it. printf repeats its format, giving one line per
        // argument.
        std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / (name + ".tmp")).string()
                            << "'\nmv '" << (dir_ / (name + ".tmp")).string() << "' '"
                            << (dir_ / (name + ".args")).string() << "'\n";
        ::chmod(file.c_str(), executable ? 0755 : 0644);
    }

    // The arguments a program was started with, waiting a little for it; none when it never ran.
    std::optional<std::string> argsOf(const std::string& name, std::chrono::milliseconds wait) const {
        auto deadline = std::chrono::steady_clock::now() + wait;
        fs::path file = dir_ / (name + ".args");
        while (!fs::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string path() const { return dir_.string(); }

private:
    fs::path dir_;
};

TEST(OpenUI, AppModeUsesAChromiumFamilyBrowserElseTheDefaultBrowser) {
    const std::string url = "http://127.0.0.1:8686";
    const std::string appArgs = "--app=http://127.0.0.1:8686\n--window-size=1180,760\n";
    const std::string openArgs = "http://127.0.0.1:8686\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> programs;  // name, executable
        std::string mode;
        std::string started;  // the program that must run
        std::string args;
    };
    // In the second case chromium is added first, yet google-chrome must win: the order of
    // appBrowsers() decides. The file without execute permission must be passed over as if it were
    // missing.
    const Case cases[] = {
        {"chromium window", {{"chromium", true}, {"xdg-open", true}}, "app", "chromium", appArgs},
        {"preferred browser first", {{"chromium", true}, {"google-chrome", true}}, "app", "google-chrome", appArgs},
        {"no such browser", {{"xdg-open", true}}, "app", "xdg-open", openArgs},
        {"a browser file that cannot run", {{"chromium", false}, {"xdg-open", true}}, "app", "xdg-open", openArgs},
        {"browser mode", {{"chromium", true}, {"xdg-open", true}}, "browser", "xdg-open", openArgs},
        {"any other mode", {{"chromium", true}, {"xdg-open", true}}, "window", "xdg-open", openArgs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        for (const auto& [name, executable] : c.programs) programs.add(name, executable);
        // The missing folder in front checks that the search goes on to the next entry.
        openUI(url, c.mode, "/nonexistent:" + programs.path());
        EXPECT_EQ(programs.argsOf(c.started, std::chrono::seconds(10)), c.args);
        for (const auto& [name, executable] : c.programs) {
            if (name == c.started) continue;
            // Absence can only be shown by waiting, so each program that must not run gets 200 ms
            // to betray itself, after the expected one has been seen.
            EXPECT_EQ(programs.argsOf(name, std::chrono::milliseconds(200)), std::nullopt) << name;
        }
    }
}

// The first call searches a folder without programs, the second an empty search path. openUI
// returns nothing, so the test passes when both calls come back without a crash or an exception.
TEST(OpenUI, NothingToStartIsNoFailure) {
    FakePrograms programs;
    openUI("http://127.0.0.1:1", "app", programs.path());
    openUI("http://127.0.0.1:1", "browser", "");
}

#endif

}  // namespace
}  // namespace velkin
