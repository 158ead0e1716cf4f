// Load check of the incoming road: a peer floods one account with one-to-one messages through
// a throwaway Prosody, and the engine (an App in this process with a plain history) takes each
// from the socket through the pipeline, delivery, the history append and the "message" event.
//
//   messages_flood [-messages N]
//
// Prints messages per second from the first send to the last delivery, and the engine's CPU
// per message: the process's CPU time less the flooding thread's own. Run it from a Release
// build; Prosody's own work is in another process and not counted.
#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "core/app.h"
#include "tests/support/prosody_fixture.h"
#include "xmpp/client.h"

using namespace velkin;
using namespace std::chrono_literals;

namespace {

double processCPU() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int fatal(const std::string& what) {
    std::fprintf(stderr, "messages_flood: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    long messages = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-messages") == 0) {
            std::string_view v(argv[i + 1]);
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), messages);
            if (ec != std::errc() || end != v.data() + v.size() || messages < 1 || messages > 10'000'000)
                return fatal("-messages wants a number from 1 to 10000000");
        }
    }
    auto server = testsupport::ProsodyFixture::start({.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}}});
    if (!server) return fatal(server.error().message());
    auto dir = testsupport::TempDir::create("velkin-flood-");
    if (!dir) return fatal(dir.error().message());

    auto store = OpenStoreAt(dir->path(), memSecrets());
    if (!store) return fatal(store.error().message());
    auto app = App::NewApp(std::move(*store), dir->path(), Native::yes, ServerMode::no, Directory());
    if (auto r = app->hist->SetupPlain(); !r) return fatal(r.error().message());
    Account a;
    a.ID = "a1";
    a.JID = (*server)->jid("alice");
    a.Password = "alice-pw";
    a.Server = (*server)->host() + ":" + std::to_string((*server)->c2sPort());
    a.CACert = readFile((*server)->caPath());
    a.Enabled = true;
    if (auto r = app->store().UpsertAccount(a); !r) return fatal(r.error().message());
    app->ApplyAccount(*app->store().Account("a1"));
    auto alice = std::static_pointer_cast<Conn>(app->conn("a1"));
    for (int i = 0; i < 600 && alice->stateNow() != "online"; ++i) std::this_thread::sleep_for(50ms);
    if (alice->stateNow() != "online") return fatal("the account did not come online");

    xmpp::Options o;
    o.User = (*server)->jid("bob");
    o.Password = "bob-pw";
    o.Resource = "flood";
    o.NoTLS = true;
    o.StartTLS = true;
    o.Host = (*server)->host() + ":" + std::to_string((*server)->c2sPort());
    o.DialTimeout = 15s;
    TlsConfig tls;
    tls.serverName = (*server)->domain();
    tls.extraRootsPem = readFile((*server)->caPath());
    o.TLSConfig = tls;
    o.SetupTimeout = 30s;
    auto bob = xmpp::Client::NewClient(o);
    if (!bob) return fatal(bob.error().message());
    std::thread drain([&] {
        while ((*bob)->Recv()) {
        }
    });

    auto delivered = [&] {
        auto conv = alice->convCopy("bob@localhost");
        return conv ? conv->Unread : 0;
    };
    const double cpuBefore = processCPU();
    const auto start = std::chrono::steady_clock::now();
    const double sendBefore = threadCPU();
    for (long i = 0; i < messages; ++i) {
        auto sent = (*bob)->SendOrg(fmt::format("<message to='alice@localhost' type='chat' id='f{}'><body>flood line {} "
                                                "with some ordinary text in it</body></message>",
                                                i, i));
        if (!sent) return fatal(sent.error().message());
    }
    const double sendCPU = threadCPU() - sendBefore;
    auto last = std::chrono::steady_clock::now();
    for (std::int64_t seen = 0, before = -1; seen < messages;) {
        std::this_thread::sleep_for(200ms);
        seen = delivered();
        if (seen != before) last = std::chrono::steady_clock::now(), before = seen;
        if (std::chrono::steady_clock::now() - last > 30s) return fatal(fmt::format("stuck at {} messages", seen));
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const double engineCPU = processCPU() - cpuBefore - sendCPU;
    std::printf("messages_flood: %ld messages through Prosody in %.2f s: %.0f messages/s to the event stream\n",
                messages, seconds, double(messages) / seconds);
    std::printf("messages_flood: engine CPU %.1f us per message (process CPU %.2f s less the sender's %.2f s)\n",
                engineCPU / double(messages) * 1e6, engineCPU + sendCPU, sendCPU);

    (void)(*bob)->Close();
    drain.join();
    alice->Stop();
    alice->join();
    alice.reset();
    app.reset();
    return 0;
}
