/*
 * Reads add-on files from a folder and turns them into lists that hold only usable entries.
 * loadAddons collects and sorts the files, decodes each into an Addon and passes it through the
 * trigger, device, extra action and brand checks, which rebuild their lists and write problems to
 * the one Error they share. checkAction serves both kinds of action and also resolves programs and
 * gives them a ref. addonsForBrowser then works on such a list and takes out what the page isn't
 * given.
 */
#include "links/addons.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <re2/re2.h>

#include "core/settings_json.h"
#include "links/brands.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t maxAddonFile = 4 << 20;
constexpr Omit omit = Omit::whenEmpty;

// The empty pattern is refused by hand because RE2 compiles it and it would match any text.
// Otherwise compiling is the test: "(" fails. RE2's own logging is turned off since the caller
// reports the problem.
bool validPattern(const std::string& pattern) {
    if (pattern.empty()) return false;
    RE2::Options options;
    options.set_log_errors(false);
    return RE2(pattern, options).ok();
}

bool webLink(std::string_view link) { return link.starts_with("https://") || link.starts_with("http://"); }

bool summaryAddressOK(std::string_view url) {
    auto address = parseAddress(url);
    return address && (address->scheme == "http" || address->scheme == "https") && !address->host.empty() &&
           !address->hasUser;
}

bool executableFile(const fs::path& path) {
    struct stat st{};
    // The regular file test keeps out directories, which usually have execute bits as well. One
    // execute bit, for owner, group or others, is enough.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Shared by both action writers so that their members keep the same names and order. Only the
// label is written when empty.
void writeActionMembers(JsonWriter& w, const DeviceAction& a) {
    w.member("label", a.Label);
    w.member("url", a.URL, omit);
    w.member("command", a.Command, omit);
    w.member("to", a.To, omit);
    w.member("run", a.Run, omit);
    w.member("args", a.Args, omit);
    w.member("timeout", a.Timeout, omit);
    w.member("ref", a.Ref, omit);
}

// Keeps the usable brands; each failing one is dropped and its problem becomes the add-on's
// error (a later problem overwrites an earlier one).
void keepUsableBrands(Addon& addon) {
    // Null when the file has no brands or gives something other than an array; the value is then
    // left as it is.
    auto* brands = addon.Brands.if_array();
    if (!brands) return;
    json::array kept;
    for (const auto& value : *brands) {
        Brand brand;
        std::string problem;
        if (auto read = readJson(value, brand); !read) problem = "brand: " + read.error().message();
        else problem = validBrand(brand);
        // The Brand is decoded only to be checked. The original JSON value is what is kept, so
        // members that Brand doesn't read are passed on too.
        if (problem.empty()) kept.push_back(value);
        else addon.Error = std::move(problem);
    }
    *brands = std::move(kept);
}

// Rebuilds the list from the triggers that pass; for a failing one only the first problem found is
// reported.
void checkTriggers(Addon& addon) {
    std::vector<Trigger> kept;
    for (std::size_t position = 0; position < addon.Triggers.size(); ++position) {
        Trigger& t = addon.Triggers[position];
        std::string problem;
        if (!validPattern(t.Pattern)) problem = "trigger " + t.Name + ": bad pattern";
        else if (!t.URL.empty() && !webLink(t.URL)) problem = "trigger " + t.Name + ": link must be http(s)";
        else if (t.Summary && !summaryAddressOK(t.Summary->URL))
            problem = "trigger " + t.Name + ": summary url must be http(s)";
        if (!problem.empty()) {
            addon.Error = std::move(problem);
            continue;
        }
        // The letter comes from the position in the file, not among the kept ones, so dropping a
        // trigger doesn't rename those after it: with the second of three dropped, the ids end in
        // "a" and "c".
        t.ID = "addon:" + addon.File + ":" + std::string(1, char('a' + position % 26));
        t.Enabled = true;
        // Stays false here even when there is a summary; addonsForBrowser sets it when it removes
        // the service.
        t.HasSummary = false;
        kept.push_back(std::move(t));
    }
    addon.Triggers = std::move(kept);
}

void checkDevices(Addon& addon, const fs::path& folder) {
    std::vector<DeviceKind> kept;
    for (DeviceKind& kind : addon.Devices) {
        // A kind with more than maxDeviceActions entries is dropped whole, not cut down: 12 pass,
        // 13 lose the device.
        if (!validPattern(kind.Pattern) || kind.Actions.empty() || kind.Actions.size() > maxDeviceActions) {
            addon.Error = "device " + kind.Name + ": bad pattern or actions";
            continue;
        }
        std::vector<DeviceAction> actions;
        for (DeviceAction& action : kind.Actions) {
            // Actions fail one by one, and the rest of the menu stays. The "d" before the kind's
            // name keeps these refs apart from the "x" refs of extra actions.
            std::string problem = checkAction(action, folder, addon.File, "d" + kind.Name);
            if (problem.empty()) actions.push_back(std::move(action));
            else addon.Error = "device " + kind.Name + ": " + problem;
        }
        // A kind whose actions were all dropped goes too; its Error was already set by the last of
        // them.
        if (actions.empty()) continue;
        kind.Actions = std::move(actions);
        kept.push_back(std::move(kind));
    }
    addon.Devices = std::move(kept);
}

void checkExtraActions(Addon& addon, const fs::path& folder) {
    std::vector<ExtraAction> kept;
    for (std::size_t position = 0; position < addon.Actions.size(); ++position) {
        ExtraAction& action = addon.Actions[position];
        if (!action.On || action.On->empty()) {
            addon.Error = "action " + action.Label +
                          ": \"on\" names the kinds of value it belongs to (\"ipv4\", \"asn\"\u2026)";
            continue;
        }
        // The scope uses the position in the file, so the second entry has "x1" even if the first
        // was dropped.
        std::string problem = checkAction(action, folder, addon.File, "x" + std::to_string(position));
        if (problem.empty()) kept.push_back(std::move(action));
        else addon.Error = std::move(problem);
    }
    addon.Actions = std::move(kept);
}

void stripProgram(DeviceAction& action) {
    if (action.Run.empty()) return;
    // A fixed word in place of the path keeps Run non-empty, so the page can still tell a program
    // from a link or a command. The writer leaves out the cleared arguments and the zero time-out,
    // while Ref stays to name the program.
    action.Run = "run";
    action.Args.reset();
    action.Timeout = 0;
}

}  // namespace

void toJson(JsonWriter& w, const DeviceAction& action) { w.object([&] { writeActionMembers(w, action); }); }

void toJson(JsonWriter& w, const ExtraAction& action) {
    w.object([&] {
        w.member("on", action.On);
        writeActionMembers(w, action);
    });
}

void toJson(JsonWriter& w, const DeviceKind& kind) {
    w.object([&] {
        w.member("name", kind.Name);
        w.member("pattern", kind.Pattern);
        w.member("actions", kind.Actions);
    });
}

void toJson(JsonWriter& w, const Addon& addon) {
    w.object([&] {
        w.member("file", addon.File);
        w.member("name", addon.Name);
        w.member("triggers", addon.Triggers);
        w.member("devices", addon.Devices);
        w.member("actions", addon.Actions);
        w.member("brands", addon.Brands);
        w.member("error", addon.Error, omit);
    });
}

// "ref" isn't read, so a file can't choose its own; checkAction sets it.
Result<void> fromJson(const JsonObjectReader& in, DeviceAction& a) {
    return in.fields(jsonField("label", a.Label), jsonField("url", a.URL), jsonField("command", a.Command),
                     jsonField("to", a.To), jsonField("run", a.Run), jsonField("args", a.Args),
                     jsonField("timeout", a.Timeout));
}

Result<void> fromJson(const JsonObjectReader& in, ExtraAction& a) {
    return in.fields(jsonField("on", a.On), jsonField("label", a.Label), jsonField("url", a.URL),
                     jsonField("command", a.Command), jsonField("to", a.To), jsonField("run", a.Run),
                     jsonField("args", a.Args), jsonField("timeout", a.Timeout));
}

Result<void> fromJson(const JsonObjectReader& in, DeviceKind& kind) {
    return in.fields(jsonField("name", kind.Name), jsonField("pattern", kind.Pattern), jsonField("actions", kind.Actions));
}

// "file" and "error" are written but not read back: the loader supplies both.
Result<void> fromJson(const JsonObjectReader& in, Addon& addon) {
    return in.fields(jsonField("name", addon.Name), jsonField("triggers", addon.Triggers),
                     jsonField("devices", addon.Devices), jsonField("actions", addon.Actions),
                     jsonField("brands", addon.Brands));
}

// Returns at the first problem and changes the action only when a program has passed, so the
// messages quote Run as the file gave it.
std::string checkAction(DeviceAction& action, const fs::path& folder, std::string_view file, std::string_view scope) {
    // Each test counts as 0 or 1, so a url together with a command gives 2 and is refused, just as
    // none gives 0.
    const int set = !action.URL.empty() + !action.Command.empty() + !action.Run.empty();
    if (action.Label.empty() || set != 1)
        return "action " + action.Label +
               " needs a label and exactly one of an http(s) url, a command or a program to run";
    if (!action.URL.empty() && !webLink(action.URL)) return "action " + action.Label + ": the link must be http(s)";
    if (!action.Run.empty()) {
        fs::path program = action.Run;
        // a relative program stays inside the add-on folder
        const bool escapes = !program.is_absolute() && program.lexically_normal().begin() != program.lexically_normal().end() &&
                             *program.lexically_normal().begin() == "..";
        if (!program.is_absolute()) program = folder / program;
        if (escapes || !executableFile(program))
            return "action " + action.Label + ": " + action.Run + " isn't an executable file";
        action.Run = program.lexically_normal().string();
        // For example "d-devices.json#drouter#Ping". The label is part of it, so renaming an
        // action changes its ref.
        action.Ref = std::string(file) + "#" + std::string(scope) + "#" + action.Label;
    }
    return {};
}

std::vector<Addon> loadAddons(const fs::path& folder) {
    std::vector<Addon> out;
    if (folder.empty()) return out;
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code nothing is thrown for a missing folder: ec is set, the loop doesn't
    // start and the result is empty.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && !it->is_directory(ec)) files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting is what gives the result a steady order.
    std::sort(files.begin(), files.end());

    for (const auto& path : files) {
        Addon addon;
        addon.File = path.filename().string();
        auto text = readFile(path, maxAddonFile);
        Result<void> read = text ? decodeJson(*text, addon) : std::unexpected(text.error());
        if (!read) {
            addon.Error = read.error().message();
            // Only the triggers are emptied after a failed decode. Devices, actions and brands
            // that were filled before the failure still go through the checks below.
            addon.Triggers.clear();
        }
        addon.File = path.filename().string();
        // "a-broken.json" gives "a-broken". The extension test above ensures that the name is long
        // enough.
        if (addon.Name.empty()) addon.Name = addon.File.substr(0, addon.File.size() - std::string_view(".json").size());
        // The order decides which problem is seen: a bad brand hides a bad action, which hides a
        // bad device, which hides a bad trigger.
        checkTriggers(addon);
        checkDevices(addon, folder);
        checkExtraActions(addon, folder);
        keepUsableBrands(addon);
        if (!addon.Error.empty()) logf("addon {}: {}", addon.File, addon.Error);
        out.push_back(std::move(addon));
    }
    return out;
}

std::vector<Addon> addonsForBrowser(std::vector<Addon> addons) {
    for (auto& addon : addons) {
        for (Trigger& trigger : addon.Triggers) {
            // Must come before the reset, which would otherwise make this false for each trigger.
            trigger.HasSummary = trigger.Summary.has_value();
            trigger.Summary.reset();
        }
        for (DeviceKind& kind : addon.Devices)
            for (DeviceAction& action : kind.Actions) stripProgram(action);
        for (ExtraAction& action : addon.Actions) stripProgram(action);
    }
    return addons;
}

}  // namespace velkin
