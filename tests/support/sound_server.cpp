/*
 * Runs a pulseaudio process whose home and socket lie in a temp folder, and questions it through
 * pactl. start spawns it, asks until it answers and, for a held sink, fills the sink's pipe before
 * handing the object over. Release later starts a thread that empties that pipe, and playing turns
 * pactl's text into entries. The object owns the folder, the process id and the thread, and its
 * destructor ends thread and process.
 */
#include "tests/support/sound_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace velkin::testsupport {

using namespace std::chrono_literals;

Result<std::unique_ptr<SoundServer>> SoundServer::start(Sink sink) {
    VELKIN_TRY(dir, TempDir::create("velkin-sound-"));
    // Made before the spawn, so a later failing return destroys it and the destructor ends a
    // process already running.
    std::unique_ptr<SoundServer> server(new SoundServer(std::move(dir)));
    const auto home = server->dir_.path();
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
        sink == Sink::held ? "--load=module-pipe-sink sink_name=held file=" + (home / "sink").string()
                           : std::string("--load=module-null-sink sink_name=silent"),
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (home / "native").string()};
    // Holds bare pointers into the strings of args, closed by a null; args must not change until
    // the spawn is done. envp below depends on env in the same way.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own home and runtime folder: nothing of a real session's sound setup is touched.
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (home / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so descriptor 1 is already the log when stderr is
    // pointed at it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawnp(&server->pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) return failf("pulseaudio: {}", std::strerror(spawned));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto info = server->pactl({"info"});
        if (info && info->exitCode == 0) break;
        // Checked only after a failed try, so an answer that comes late still counts.
        if (std::chrono::steady_clock::now() > deadline) return failf("pulseaudio did not answer");
        std::this_thread::sleep_for(20ms);
    }
    if (sink == Sink::held) {
        // The sound server writes into the pipe until it is full; filled now, it can write
        // nothing more, so even a short sound stays playing until the pipe is read.
        const int fd = ::open((home / "sink").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return failf("pulseaudio: the sink's pipe: {}", std::strerror(errno));
        const std::string zeros(4096, '\0');
        // On the non-blocking descriptor a full pipe makes write return -1, which ends the loop; a
        // blocking one would hang here.
        while (::write(fd, zeros.data(), zeros.size()) > 0) {
        }
        ::close(fd);
    }
    return server;
}

SoundServer::~SoundServer() {
    if (drain_.joinable()) {
        drain_.request_stop();
        drain_.join();
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child before the folder member is destroyed; a wait broken off by a signal
    // is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<CommandResult> SoundServer::pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return runCommand(args, {{"PULSE_SERVER", address()}, {"HOME", dir_.path().string()}}, 20s);
}

bool SoundServer::Release() {
    // A silent sink has no such file, so this returns false for it.
    const int fd = ::open((dir_.path() / "sink").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    drain_ = std::jthread([fd](std::stop_token stop) {
        char buffer[65536];
        while (!stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit lets the thread notice a stop request while the pipe is idle. The
            // bytes read are thrown away.
            if (::poll(&p, 1, 50) > 0) (void)!::read(fd, buffer, sizeof buffer);
        }
        ::close(fd);
    });
    return true;
}

// pactl's listing: "Sink Input #3" heads each entry, "\tVolume: front-left: 91750 / 140% /
// 8.77 dB,   front-right: ..." and, under "\tProperties:", lines "\t\tkey = \"value\"".
std::vector<SinkInput> SoundServer::playing() const {
    std::vector<SinkInput> out;
    auto listed = pactl({"list", "sink-inputs"});
    if (!listed || listed->exitCode != 0) return out;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Sink Input #")) {
            out.emplace_back();
            continue;
        }
        if (out.empty()) continue;
        if (line.starts_with("\tVolume: ")) {
            // The last slash before the first comma precedes the decibels: "... / 140% / 8.77 dB,
            // front-right" gives " 8.77 dB", trimmed below. With one channel there is no comma,
            // and the search and the cut run to the line's end.
            const std::size_t slash = line.rfind('/', line.find(','));
            if (slash != std::string::npos) {
                std::string v = line.substr(slash + 1, line.find(',') - slash - 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                while (!v.empty() && v.back() == ' ') v.pop_back();
                out.back().volume = v;
            }
        } else if (line.starts_with("\t\t")) {
            const std::size_t eq = line.find(" = \"");
            if (eq == std::string::npos || !line.ends_with('"')) continue;
            // For "\t\tevent.id = \"bell\"" eq is 10 and the size 19: the key is 8 characters from
            // 2, the value 4 characters from 14.
            out.back().properties[line.substr(2, eq - 2)] = line.substr(eq + 4, line.size() - eq - 5);
        }
    }
    return out;
}

}  // namespace velkin::testsupport
