/*
 * Finds a program on a search path and starts it as a detached process with the address as an
 * argument. The two-argument openUI supplies the PATH and hands over to the platform's
 * three-argument version, which tries app windows first when asked and then falls back to the
 * system's opener. A failed lookup or start leads to the next candidate, and after the last one
 * the call simply returns.
 */
#include "core/open_ui.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

extern char** environ;

namespace velkin {

namespace {

// Starts program with args, detached from us: its own session, no inherited descriptors, and
// output to /dev/null (our standard error is the log, standard output the notification lines).
// A thread waits for it so it leaves no zombie. False when it could not be started.
bool startDetached(const std::string& program, const std::vector<std::string>& args) {
    // The strings are all in place before pointers to them are taken, since a growing vector would
    // move them. They must stay alive until posix_spawn returns.
    std::vector<std::string> argv;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The closing starts at 3 so that the three streams opened on /dev/null just before survive.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
    // success.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return false;
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait before the child has ended; only that case is repeated.
        // The pid is captured by value because this function returns long before the thread is
        // done.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// The executable of this name in the first folder of searchPath that has one.
std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath) {
    // For "/a::/b" the folders are "/a", an empty one and "/b". The empty one is skipped, not
    // taken as the current folder. The last part has no colon, and the search ends after it.
    while (true) {
        std::size_t colon = searchPath.find(':');
        std::string_view folder = searchPath.substr(0, colon);
        if (!folder.empty()) {
            std::string candidate = std::string(folder) + "/" + std::string(name);
            struct stat st {};
            // The regular file check is needed because folders usually carry execute bits too and
            // would pass access().
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        searchPath.remove_prefix(colon + 1);
    }
}

std::string appArgument(std::string_view address) { return "--app=" + std::string(address); }
constexpr std::string_view windowSize = "--window-size=1180,760";

}  // namespace

const std::vector<std::string>& appBrowsers() {
    static const std::vector<std::string> names = {
        "google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
        "brave-browser", "chromium", "chromium-browser",
    };
    return names;
}

void openUI(std::string_view address, std::string_view mode) {
    const char* path = std::getenv("PATH");
    // A string_view must not be built from a null pointer, hence the fallback for an unset PATH. A
    // PATH that is set but empty is passed on and finds nothing.
    openUI(address, mode, path != nullptr ? std::string_view(path) : std::string_view("/usr/bin:/bin"));
}

#if defined(__APPLE__)

void openUI(std::string_view address, std::string_view mode, std::string_view searchPath) {
    auto open = findProgram("open", searchPath);
    if (!open) return;
    if (mode == "app") {
        for (const char* name : {"Google Chrome", "Microsoft Edge", "Brave Browser", "Chromium", "Arc"}) {
            std::error_code ec;
            // startDetached() only tells whether "open" itself started, not whether it found the
            // application. Without this check the first name would end the loop even when it is
            // not installed.
            if (!std::filesystem::is_directory(std::string("/Applications/") + name + ".app", ec)) continue;
            if (startDetached(*open, {"-na", name, "--args", appArgument(address), std::string(windowSize)})) return;
        }
    }
    startDetached(*open, {std::string(address)});
}

#else

void openUI(std::string_view address, std::string_view mode, std::string_view searchPath) {
    if (mode == "app") {
        for (const std::string& name : appBrowsers()) {
            auto browser = findProgram(name, searchPath);
            if (browser && startDetached(*browser, {appArgument(address), std::string(windowSize)})) return;
        }
    }
    if (auto opener = findProgram("xdg-open", searchPath)) startDetached(*opener, {std::string(address)});
}

#endif

void noteFocus(std::string_view) {}

bool raiseUI(std::string_view) { return false; }

}  // namespace velkin
