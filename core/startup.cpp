#include "core/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "accounts/directory.h"
#include "api/routes.h"
#include "api/ticket_routes.h"
#include "core/guard.h"
#include "core/launch_token.h"
#include "core/open_ui.h"
#include "core/page_assembly.h"
#include "core/page_server.h"
#include "core/startup_steps.h"
#include "core/store.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "server/host.h"
#include "server/tarnu_login.h"
#include "webbuild/embedded_web.h"

namespace velkin {

namespace fs = std::filesystem;

namespace {

std::filesystem::path settledAddonDir;

// ---- options

enum class Kind { text, flag, number };

struct OptionSpec {
    std::string_view name;
    Kind kind;
    std::string_view defaultText;  // as the usage shows it; empty for none
    std::string_view usage;
    std::string Options::*text = nullptr;
    bool Options::*flag = nullptr;
    std::int64_t Options::*number = nullptr;
};

// In the order of the usage text: by name.
const std::vector<OptionSpec>& optionSpecs() {
    static const std::vector<OptionSpec> specs = [] {
        std::vector<OptionSpec> list = {
            {"addr", Kind::text, "127.0.0.1:8686", "listen address", &Options::addr},
            {"open", Kind::text, "app", "desktop mode: how to open the UI: app (chromeless window) | browser | none",
             &Options::open},
            {"demo", Kind::flag, "", "load sample data; no accounts are contacted", nullptr, &Options::demo},
            {"directory", Kind::text, "",
             "CSV of email,name used to show real names (default: ./people.csv if it exists)", &Options::directory},
            {"share-addr", Kind::text, ":8687",
             "desktop: address where pasted images are served to other computers (\"off\" disables)",
             &Options::shareAddr},
            {"server", Kind::flag, "", "run as a multi-user web server (users sign in with their own Jabber account)",
             nullptr, &Options::server},
            {"domains", Kind::text, "",
             "server mode: comma-separated Jabber domains users may sign in with (required)", &Options::domains},
            {"xmpp-server", Kind::text, "",
             "server mode: domain=host[:port],... overrides for finding a domain's XMPP server", &Options::xmppServer},
            {"data", Kind::text, "", "server mode: data directory (default: user config dir)", &Options::data},
            {"tls-cert", Kind::text, "", "server mode: TLS certificate file", &Options::tlsCert},
            {"tls-key", Kind::text, "", "server mode: TLS key file", &Options::tlsKey},
            {"behind-proxy", Kind::flag, "", "server mode: TLS is terminated by a reverse proxy (trust X-Forwarded-*)",
             nullptr, &Options::behindProxy},
            {"public-host", Kind::text, "",
             "server mode: public host[:port] users type in their browser (Host header check)", &Options::publicHost},
            {"session-hours", Kind::number, "24", "server mode: sign users out after this many idle hours", nullptr,
             nullptr, &Options::sessionHours},
            {"addons", Kind::text, "", "folder of add-on .json files (ticket links etc.; default: ./addons if it exists)",
             &Options::addons},
        };
        std::ranges::sort(list, {}, &OptionSpec::name);
        return list;
    }();
    return specs;
}

const OptionSpec* findOption(std::string_view name) {
    for (const auto& spec : optionSpecs())
        if (spec.name == name) return &spec;
    return nullptr;
}

std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == yes) return true;
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == no) return false;
    return std::nullopt;
}

// A whole number with an optional sign; the error is "parse error" or "value out of range".
Result<std::int64_t> parseNumber(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return fail("parse error");
    }
    std::int64_t value = 0;
    auto [end, errc] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (errc == std::errc::result_out_of_range) return fail("value out of range");
    if (errc != std::errc() || end != digits.data() + digits.size()) return fail("parse error");
    return value;
}

// ---- the demo's throw-away data folder

// Removed whenever the engine ends: at a fatal end, and at SIGINT, SIGTERM or SIGHUP, whose
// handler only wakes a thread that removes the folder and then lets the signal end the engine
// as it would have (removing a folder tree is no work for a signal handler). SIGKILL leaves
// it behind, as it leaves everything.
std::mutex demoFolderMu;
fs::path demoFolder;  // guarded by demoFolderMu; empty when there is none (any more)
int demoSignalPipe[2] = {-1, -1};

void removeDemoFolder() {
    std::lock_guard lock(demoFolderMu);
    if (demoFolder.empty()) return;
    std::error_code ec;
    fs::remove_all(demoFolder, ec);
    demoFolder.clear();
}

extern "C" void wakeDemoRemover(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(demoSignalPipe[1], &byte, 1);
    errno = saved;
}

void removeDemoFolderAtSignals() {
    if (::pipe2(demoSignalPipe, O_CLOEXEC) != 0) return;
    // Lives as long as the process: it waits for the one signal that ends it.
    std::thread([] {
        unsigned char byte = 0;
        while (::read(demoSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        removeDemoFolder();
        const int signal = byte;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }).detach();
    struct sigaction action {};
    action.sa_handler = wakeDemoRemover;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// ---- fatal ends

[[noreturn]] void fatal(std::string_view message) {
    removeDemoFolder();
    logLine(message);
    std::fflush(nullptr);
    // Threads may still be serving: leave without running static destructors under them.
    std::_Exit(1);
}

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// ---- start-up steps

void settleAddonDir(const Options& options) {
    if (!options.addons.empty()) {
        settledAddonDir = options.addons;
        return;
    }
    std::error_code ec;
    if (!fs::is_directory("addons", ec)) return;
    fs::path absolute = fs::absolute("addons", ec);
    if (!ec) settledAddonDir = absolute;
}

void makeDemoFolder() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    std::string pattern = (temp / "jabber-demoXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;  // the data folder is then the usual one
    ::setenv("JABBER_DATA_DIR", pattern.c_str(), 1);
    {
        std::lock_guard lock(demoFolderMu);
        demoFolder = pattern;
    }
    removeDemoFolderAtSignals();
}

Directory openPeopleDirectory(const Options& options) {
    auto [path, isDefault] = resolveDirectoryPath(options.directory);
    auto [directory, error] = OpenDirectory(path, isDefault ? DirFile::optional : DirFile::required);
    if (error) {
        if (!isDefault) fatal(fmt::format("directory {}: {}", path.string(), *error));
        logf("people.csv: ignoring it until it can be read: {}", *error);
    }
    if (directory.Count() > 0) {
        logf("directory: {} people from {}{}", directory.Count(), directory.Path(),
             isDefault ? " (default ./people.csv)" : "");
    } else if (isDefault) {
        logLine("directory: none yet. Put a people.csv (email,name) next to the app, or use -directory FILE");
    }
    return directory;
}

// After a self-restart the old process may still hold the port for a moment.
std::unique_ptr<HttpServer> bindListener(const Options& options, bool restarted) {
    HttpServerOptions serverOptions;
    serverOptions.headerTimeout = std::chrono::seconds(15);
    serverOptions.bodyIntake = bodyIntakeFor;
    serverOptions.tlsCertFile = options.tlsCert;
    serverOptions.tlsKeyFile = options.tlsKey;
    constexpr int retries = 40;
    for (int attempt = 0;; ++attempt) {
        auto server = HttpServer::listen(options.addr, serverOptions);
        if (server) return std::move(*server);
        if (!restarted || attempt == retries)
            fatal(fmt::format("listen: {} (is Velkin already running?)", server.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

struct World {
    std::shared_ptr<Host> host;
    HostCheck hostCheck;
    bool strictTransport = false;
    // Desktop mode: the data folder's launch token and the address that opens the interface
    // with it. Server mode has its own sign-in and none.
    std::string launchToken;
    std::string launchURL;
    // The tickets that stand in for the token on the page's reads.
    std::shared_ptr<LaunchTickets> launchTickets;
    // Server mode with the hosted sign-in: the origin its identity sessions' writes must name.
    std::optional<std::string> hostedCallbackOrigin;
};

World desktopWorld(const StartupSteps& steps, const Options& options, Directory directory, Router& router) {
    if (!loopbackListenAddress(options.addr))
        fatal("desktop mode only listens on loopback; use -server to serve other users");

    auto store = OpenStore();
    if (!store) fatal(fmt::format("config: {}", store.error()));
    // Only the user who can read the data folder gets in: the token is made before anything
    // serves, and the interface is opened through it.
    auto token = loadOrMakeLaunchToken(dataDir());
    if (!token) fatal(fmt::format("launch token: {}", token.error()));

    std::string baseURL = "http://" + options.addr;
    // Under TLS the token address must be one the browser can open.
    bool tls = !options.tlsCert.empty() && !options.tlsKey.empty();
    std::string launchURL = launchAddress((tls ? "https://" : "http://") + options.addr, *token);
    std::string launchMode = options.open == "none" ? "browser" : options.open;
    auto app = steps.desktopApp(DesktopAppParts{
        .store = std::move(*store),
        .dataDir = dataDir(),
        .directory = directory,
        .baseURL = baseURL,
        .launchUI = [launchURL, launchMode] { openUI(launchURL, launchMode); },
    });
    if (!app) fatal(app.error().message());
    if (!options.demo) prewarmNotifier(**app);

    if (options.demo) {
        steps.demo(**app);
    } else {
        steps.startAccounts(**app);
        steps.startUpdater(**app);
    }
    steps.pictureSharing(**app, router, options.shareAddr, options.addr);
    // Start-up's buffers (the demo's sample pictures, the restored chats' files as they were
    // read) are freed by now, but malloc keeps freed pages for later use; they go back to the
    // system here, or the idle engine would hold them for good.
    ::malloc_trim(0);

    World world;
    world.hostCheck = desktopHostCheck(splitHostPort(options.addr)->second);
    world.host = std::make_shared<singleHost>(std::move(*app));
    world.launchToken = std::move(*token);
    world.launchURL = std::move(launchURL);
    world.launchTickets = std::make_shared<LaunchTickets>();
    registerTicketRoute(router, world.launchTickets);
    return world;
}

World serverWorld(const StartupSteps& steps, const Options& options, Directory directory, Router& router,
                  bool tls) {
    if (options.domains.empty())
        fatal("server mode needs -domains (the Jabber domains users may sign in with); refusing to be an open relay");

    auto hosted = steps.hostedSignIn();
    if (!hosted) fatal(hosted.error().message());

    MultiConfig config;
    config.IdentityIssuer = *hosted ? (*hosted)->base : "";
    config.AllowJabberLogin = envText("VELKIN_ALLOW_JABBER_LOGIN") == "true";
    config.Dir = options.data;
    config.Domains = splitList(options.domains);
    config.XMPPServers = parseHostMap(options.xmppServer);
    config.Directory = std::move(directory);
    config.SessionTTL = std::chrono::hours(options.sessionHours);
    config.SecureCookies = tls || options.behindProxy;
    config.TrustProxy = options.behindProxy;
    if (*hosted && (*hosted)->allowHTTP && (*hosted)->callback.starts_with("http://")) config.SecureCookies = false;

    auto host = steps.multiHost(config, *hosted, router);
    if (!host) fatal(host.error().message());

    World world;
    const std::string listenHost = splitHostPort(options.addr) ? splitHostPort(options.addr)->first : "";
    world.hostCheck = serverHostCheck(options.publicHost, listenHost);
    if (options.publicHost.empty())
        logf("server mode without -public-host: answering requests to IP addresses{} and localhost only; give "
             "-public-host for the name users type",
             listenHost.empty() || serverHostCheck("", "")(listenHost) ? std::string() : ", " + listenHost);
    if (!tls && !options.behindProxy && !loopbackListenAddress(options.addr))
        fatal("server mode on a non-loopback address needs -tls-cert/-tls-key, or -behind-proxy if a proxy provides "
              "HTTPS (passwords must never cross the network in clear text)");
    world.host = std::move(*host);
    world.strictTransport = tls || options.behindProxy;
    if (*hosted) world.hostedCallbackOrigin = callbackOrigin((*hosted)->callback);
    return world;
}

}  // namespace

// ---- options

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    auto error = [&](std::string message) {
        parsed.outcome = ParsedOptions::Outcome::error;
        parsed.message = std::move(message);
        return parsed;
    };
    for (std::size_t i = 0; i < args.size();) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return error(fmt::format("bad flag syntax: {}", arg));
        ++i;
        std::optional<std::string_view> value;
        if (auto equals = name.find('=', 1); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionSpec* spec = findOption(name);
        if (spec == nullptr) {
            if (name == "help" || name == "h") {
                parsed.outcome = ParsedOptions::Outcome::help;
                return parsed;
            }
            return error(fmt::format("flag provided but not defined: -{}", name));
        }
        if (spec->kind == Kind::flag) {
            bool on = true;
            if (value) {
                auto given = parseBool(*value);
                if (!given) return error(fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
                on = *given;
            }
            parsed.options.*(spec->flag) = on;
            continue;
        }
        if (!value) {
            if (i >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
            value = args[i++];
        }
        if (spec->kind == Kind::text) {
            parsed.options.*(spec->text) = std::string(*value);
        } else {
            auto number = parseNumber(*value);
            if (!number)
                return error(fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, number.error()));
            parsed.options.*(spec->number) = *number;
        }
    }
    return parsed;
}

std::string usageText(std::string_view program) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const auto& spec : optionSpecs()) {
        out += fmt::format("  -{}", spec.name);
        if (spec.kind == Kind::text) out += " string";
        if (spec.kind == Kind::number) out += " int";
        out += "\n    \t";
        out += spec.usage;
        if (!spec.defaultText.empty()) {
            if (spec.kind == Kind::text)
                out += fmt::format(" (default {})", quote(spec.defaultText));
            else
                out += fmt::format(" (default {})", spec.defaultText);
        }
        out += "\n";
    }
    return out;
}

// ---- small rules

std::pair<fs::path, bool> resolveDirectoryPath(std::string_view value) {
    if (!value.empty()) return {fs::path(value), false};
    std::error_code ec;
    fs::path absolute = fs::absolute("people.csv", ec);
    if (ec) return {fs::path(), false};
    return {absolute, true};
}

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        std::size_t comma = text.find(',');
        std::string item = toLower(trimSpace(text.substr(0, comma)));
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

std::map<std::string, std::string> parseHostMap(std::string_view text) {
    std::map<std::string, std::string> out;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view item = trimSpace(text.substr(0, comma));
        if (auto equals = item.find('='); equals != std::string_view::npos)
            out[toLower(trimSpace(item.substr(0, equals)))] = std::string(trimSpace(item.substr(equals + 1)));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;  // missing port
    std::string_view host;
    if (address.starts_with('[')) {
        std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
        host = address.substr(1, close - 1);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }
    std::string_view port = address.substr(colon + 1);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair<std::string, std::string>(host, port);
}

bool loopbackListenAddress(std::string_view address) {
    auto parts = splitHostPort(address);
    if (!parts) return false;
    return parts->first == "127.0.0.1" || parts->first == "localhost" || parts->first == "::1";
}

const fs::path& addonDir() { return settledAddonDir; }

// ---- the entry

void runEngine(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    std::string program = argc > 0 ? argv[0] : "velkin-server";

    // 1. ".webmanifest" is served as "application/manifest+json": the file server's fixed type
    // table has it, so there is nothing to register.
    // 2. Options.
    ParsedOptions parsed = parseOptions(args);
    if (parsed.outcome != ParsedOptions::Outcome::run) {
        std::string text = parsed.outcome == ParsedOptions::Outcome::error ? parsed.message + "\n" : "";
        text += usageText(program);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        std::_Exit(parsed.outcome == ParsedOptions::Outcome::help ? 0 : 2);
    }
    const Options& options = parsed.options;

    // 3. The add-on folder; 4. with -demo a throw-away data folder.
    settleAddonDir(options);
    if (options.demo) makeDemoFolder();

    // 5. The people directory.
    Directory directory = openPeopleDirectory(options);

    // 6. After a self-restart the port may still be held by the old process; 7. bind first.
    bool restarted = envSet("VELKIN_RESTARTED") || envSet("QUORVEL_RESTARTED");
    raiseOpenFileLimit();
    std::unique_ptr<HttpServer> server = bindListener(options, restarted);

    // 8. The web tree is carried inside the binary; 9. the pages are assembled once.
    const FileTree& tree = webTree();
    auto pages = assemblePages(tree, envSet("VELKIN_SHELL") ? ShellMarker::yes : ShellMarker::no);
    if (!pages) fatal(pages.error().message());

    // 10. The router with the page route.
    Router router;
    router.handle("GET /", pageServer(std::make_shared<const PageTable>(std::move(*pages)), tree));

    // 11. TLS in either mode; 12. the mode's world.
    bool tls = !options.tlsCert.empty() && !options.tlsKey.empty();
    const StartupSteps steps = defaultStartupSteps();
    World world = options.server ? serverWorld(steps, options, directory, router, tls)
                                 : desktopWorld(steps, options, directory, router);

    // 13. The API routes; 14. the guard around the router.
    registerAPI(router, world.host);
    GuardConfig guardConfig;
    guardConfig.hostCheck = world.hostCheck;
    guardConfig.router = router.handler();
    guardConfig.routes = &router;
    guardConfig.host = world.host;
    guardConfig.publicPaths = {"/api/login", "/api/session"};
    guardConfig.strictTransport = world.strictTransport;
    guardConfig.scheme = tls || (options.server && options.behindProxy) ? "https" : "http";
    if (world.hostedCallbackOrigin) {
        guardConfig.hostedSignIn = HostedSignInGuard{
            *world.hostedCallbackOrigin, [host = world.host](const HttpRequest& request) -> std::optional<CsrfSession> {
                auto token = host->identityCsrfToken(request);
                if (!token) return std::nullopt;
                return CsrfSession{.identity = true, .csrfToken = std::move(*token)};
            }};
    }
    if (!world.launchToken.empty())
        guardConfig.launch = LaunchGuard{.token = world.launchToken,
                                         .cookieName = launchCookieName(splitHostPort(options.addr)->second),
                                         .pageCookie = launchPageCookieValue(world.launchToken),
                                         .tickets = world.launchTickets};
    HttpHandler guarded = guard(std::move(guardConfig));

    // 15. The server was made at bind time with its 15 s limit for the request head; 16.
    logf("Velkin {} running at http://{} (server mode: {})", version(), options.addr, options.server);
    // The one line that shows the token: the user opens this address when no window opened.
    if (!world.launchURL.empty()) logf("open Velkin at {}", world.launchURL);

    // 17. The interface, never after a self-restart.
    if (!options.server && options.open != "none" && !restarted) {
        std::thread([url = world.launchURL, mode = options.open] { openUI(url, mode); }).detach();
    }

    // 18. Serve until that fails.
    auto served = server->serve(guarded);
    fatal(served ? std::string("http: Server closed") : served.error().message());
}

}  // namespace velkin
