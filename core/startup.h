// The entry of velkin-server: the command line, the add-on and demo folders, the people
// directory, the listener (bound before any data is opened, so a second copy fails without
// touching the first one's files), the pages and the router, then the desktop or the server
// world, the API routes and the request guard, and serving until that fails.
//
// Everything runs once on the main thread before the first request. A failure on the way is
// fatal: one log line, exit status 1. Option errors are the parser's: message and usage on
// standard error, status 2 (0 for -h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkin {

struct Options {
    std::string addr = "127.0.0.1:8686";
    std::string open = "app";
    bool demo = false;
    std::string directory;
    std::string shareAddr = ":8687";
    bool server = false;
    std::string domains;
    std::string xmppServer;
    std::string data;
    std::string tlsCert;
    std::string tlsKey;
    bool behindProxy = false;
    std::string publicHost;
    std::int64_t sessionHours = 24;
    std::string addons;
};

struct ParsedOptions {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::run;
    Options options;
    std::string message;  // for error: "flag provided but not defined: -x" and the like
};

// Parses the arguments after the program name with the usual single-dash rules: -name,
// --name, -name=value, -name value (not for switches), "--" or the first non-option ends them.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// "Usage of <program>:" and every option with its kind, usage text and default.
std::string usageText(std::string_view program);

// The -directory value as a path and whether it is the default: a given value unchanged (not
// the default); empty gives the absolute path of people.csv in the working directory (the
// default), or an empty path (not the default) when that cannot be formed.
std::pair<std::filesystem::path, bool> resolveDirectoryPath(std::string_view value);

// Splits at commas, trims blanks, lower-cases, drops empty items.
std::vector<std::string> splitList(std::string_view text);

// "domain=host[:port],…": each trimmed item cut at its first "="; items without "=" ignored;
// the key trimmed and lower-cased, the value trimmed; a later key replaces an earlier one.
std::map<std::string, std::string> parseHostMap(std::string_view text);

// Host and port of a listen address ("127.0.0.1:8686", "[::1]:8686", ":8686"); none when it
// does not split.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// Whether the host part of a listen address is exactly "127.0.0.1", "localhost" or "::1"; an
// address that does not split is not.
bool loopbackListenAddress(std::string_view address);

// The add-on folder settled at start: -addons, or the absolute path of ./addons when it exists,
// or empty. Written once before serving, only read afterwards.
const std::filesystem::path& addonDir();

// The whole start-up; never returns.
[[noreturn]] void runEngine(int argc, char** argv);

}  // namespace velkin
