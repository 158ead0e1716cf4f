// Running clicked values through programs and endpoints: the one program runner of custom
// actions and add-on programs (two at a time in the whole process, taken without waiting),
// endpoint calls, and the scripts folder with the example programs the engine carries.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "links/actions_check.h"
#include "links/remote_fetch.h"
#include "platform/json.h"
#include "platform/result.h"

namespace velkin {

// The answer of a program or endpoint run the page asked for.
struct RunResult {
    bool ok = false;
    std::string output;
    std::int64_t ms = 0;
};
void toJson(JsonWriter& w, const RunResult& result);

inline constexpr int programSlotCount = 2;
inline constexpr std::size_t programOutputCap = 8192;
inline constexpr std::size_t endpointAnswerCap = 8192;

// The value trimmed: 1 to 256 bytes, not beginning with "-", no control character; else "not
// a value a program can be started with".
[[nodiscard]] Result<std::string> programValue(std::string_view value);

// Starts the program directly with the templates filled ("{value}" replaced; the value alone
// without templates), VELKIN_VALUE in place of any inherited one, in the working folder, both
// streams into one buffer of 8,192 bytes, stopped after the time-out (15 s when 0 or less).
// Fails only when both program slots are taken: "two programs are already running; try again
// in a moment".
[[nodiscard]] Result<RunResult> runProgram(const std::filesystem::path& program, const std::filesystem::path& workDir,
                                           const std::vector<std::string>& args, std::string_view value,
                                           std::int64_t timeoutSeconds);

// How an endpoint call reaches its address. The desktop's goes through the plain client; a
// shared server's through a guarded one: every address judged public when dialed, no proxy,
// redirects only to https hosts that pass safeTargetName.
struct EndpointReach {
    ActionHost host = ActionHost::desktop;
    const AddressPolicy* policy = nullptr;  // the shared server's judgement; null is the system's
    std::string extraRootsPem;              // trusted beside the system's roots (tests)
};

// POSTs {"action","kind","value"} to the endpoint with its key as bearer token. Always a
// result, except an address no request can be built from.
[[nodiscard]] Result<RunResult> callEndpoint(const CustomAction& action, std::string_view value, std::string_view kind,
                                             const EndpointReach& reach);

// VELKIN_SCRIPTS when set and not empty, else ~/.local/share/velkin/scripts, else empty.
std::filesystem::path scriptsDir();
// Copies the example programs into the folder once (the marker ".examples-installed" says so);
// write errors are ignored.
void installExamples(const std::filesystem::path& folder);
bool isWindowsRunnable(std::string_view name);

struct ScriptFile {
    std::string name;
    bool executable = false;
};
struct ScriptListing {
    std::string dir;
    std::vector<ScriptFile> files;
    bool disabled = false;
    std::string reason;
};
void toJson(JsonWriter& w, const ScriptListing& listing);

// The folder made when missing (0700), the examples put in, then its files by name (hidden
// ones and folders left out).
ScriptListing listScripts(const std::filesystem::path& folder);

}  // namespace velkin
