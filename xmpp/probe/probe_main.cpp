// velkin-xmpp-probe: logs in with the given options and prints what the login used, for
// developers and tests against a server (the Prosody fixture, say). The password comes from
// the environment (XMPP_PASSWORD) or standard input, never from the command line, where every
// user of the machine could read it.
//
//   XMPP_PASSWORD=alice-pw velkin-xmpp-probe -user alice@localhost -host 127.0.0.1:5222 -ca ca.pem
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/log.h"
#include "xmpp/client.h"

namespace {

// The synopsis and its notes leave out exit statuses: 2 for bad arguments, 1 for an unreadable CA
// file or a failed login, 0 once a login has worked.
constexpr std::string_view kUsage =
    "usage: velkin-xmpp-probe -user JID [-host HOST[:PORT]] [-tls] [-ca FILE] [-insecure]\n"
    "                         [-mechanism NAME] [-resource NAME] [-max-tls 1.2] [-timeout SECONDS]\n"
    "                         [-password-stdin] [-recv N]\n"
    "The password is read from XMPP_PASSWORD, or from the first line of standard input with\n"
    "-password-stdin. -tls uses direct TLS; otherwise STARTTLS is required.\n";

// Returns the exit status so that a bad option can end main in one statement. The text goes to
// standard error, which keeps standard output for the login report.
int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkin;
    xmpp::Options o;
    // Without -tls the connection starts in the clear and must upgrade through STARTTLS. The two
    // flags belong together, and -tls clears both.
    o.NoTLS = true;
    o.StartTLS = true;
    o.UserAgentSW = "Velkin";
    o.Resource = "velkin-probe";
    // Filled while the options are parsed and copied into o only after the loop, because
    // serverName depends on -user, which may stand anywhere on the command line.
    TlsConfig tls;
    bool passwordStdin = false;
    int receive = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument by moving the loop's own index, so the loop doesn't read that
        // value again as an option. Gives nullptr when the option is the last argument, and each
        // caller turns that into the usage text.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-user") {
            const char* v = value();
            if (!v) return usage();
            o.User = v;
        } else if (arg == "-host") {
            const char* v = value();
            if (!v) return usage();
            o.Host = v;
        } else if (arg == "-tls") {
            o.NoTLS = false;
            o.StartTLS = false;
        } else if (arg == "-ca") {
            const char* v = value();
            if (!v) return usage();
            // The whole file is read here, so an unreadable path ends the run before any
            // connection is made.
            std::ifstream in(v);
            if (!in) {
                logf("probe: cannot read {}", v);
                return 1;
            }
            std::stringstream s;
            s << in.rdbuf();
            tls.extraRootsPem = s.str();
        } else if (arg == "-insecure") {
            tls.insecureSkipVerify = true;
        } else if (arg == "-mechanism") {
            const char* v = value();
            if (!v) return usage();
            o.Mechanism = v;
        } else if (arg == "-resource") {
            const char* v = value();
            if (!v) return usage();
            o.Resource = v;
        } else if (arg == "-max-tls") {
            const char* v = value();
            // With TLS capped at 1.2, chooseChannelBinding goes by its tls-unique rule instead of
            // the tls-exporter one, so both can be tried against one server.
            if (!v || std::string_view(v) != "1.2") return usage();
            tls.maxVersion = TlsVersion::tls12;
        } else if (arg == "-timeout") {
            const char* v = value();
            int seconds = 0;
            if (!v || std::sscanf(v, "%d", &seconds) != 1 || seconds <= 0 || seconds > 3600) return usage();
            o.SetupTimeout = std::chrono::seconds(seconds);
        } else if (arg == "-password-stdin") {
            passwordStdin = true;
        } else if (arg == "-recv") {
            const char* v = value();
            // Zero is accepted and means the same as leaving the option out: the receive loop runs
            // no rounds.
            if (!v || std::sscanf(v, "%d", &receive) != 1 || receive < 0) return usage();
        } else {
            return usage();
        }
    }
    if (o.User.empty()) return usage();
    // The flag wins over the environment: with -password-stdin, XMPP_PASSWORD isn't looked at.
    // With neither source, o.Password keeps its initial value.
    if (passwordStdin) {
        std::getline(std::cin, o.Password);
    } else if (const char* p = std::getenv("XMPP_PASSWORD")) {
        o.Password = p;
    }
    const std::size_t at = o.User.find('@');
    tls.serverName = at == std::string::npos ? o.User : o.User.substr(at + 1);
    o.TLSConfig = tls;

    auto client = xmpp::Client::NewClient(o);
    if (!client) {
        logf("probe: {}", client.error().message());
        return 1;
    }
    const xmpp::LoginInfo& login = (*client)->Login();
    const std::string_view binding = xmpp::channelBindingName(login.binding);
    fmt::print("server: {}\n", login.server);
    fmt::print("tls: {}{}\n", tlsVersionName(login.tlsVersion), login.startTLS ? " (STARTTLS)" : "");
    fmt::print("profile: {}\n", login.sasl2 ? (login.bind2 ? "SASL2 with Bind 2" : "SASL2") : "SASL");
    fmt::print("mechanism: {}\n", login.mechanism);
    // channelBindingName gives an empty string for no binding, so the word is filled in here.
    fmt::print("channel binding: {}\n", binding.empty() ? "none" : binding);
    fmt::print("jid: {}\n", (*client)->JID());
    if ((*client)->LimitMaxBytes() > 0) fmt::print("max bytes: {}\n", (*client)->LimitMaxBytes());
    for (int k = 0; k < receive; ++k) {
        auto got = (*client)->Recv();
        if (!got) {
            // A failed receive ends the loop but leaves the exit status at 0, since the login
            // itself succeeded. Close still runs.
            logf("probe: {}", got.error().message());
            break;
        }
        // The visitor sees a const reference, so the type is decayed before it is compared;
        // otherwise no branch would match. Alternatives not named here share the last text.
        fmt::print("received: {}\n", std::visit([](const auto& s) -> std::string_view {
                       using T = std::decay_t<decltype(s)>;
                       if constexpr (std::is_same_v<T, xmpp::Chat>) return "message";
                       if constexpr (std::is_same_v<T, xmpp::Presence>) return "presence";
                       if constexpr (std::is_same_v<T, xmpp::IQ>) return "iq";
                       return "discovery or upload answer";
                   }, *got));
    }
    // Pushes the report out before Close, so the output is complete however long closing takes.
    std::fflush(stdout);
    if (auto closed = (*client)->Close(); !closed) logf("probe: close: {}", closed.error().message());
    return 0;
}
