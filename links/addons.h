// Add-on files: one JSON file per add-on in the add-on folder, read again and checked on every
// use. Whatever fails a check is dropped and its problem kept as the add-on's error (the last
// one wins); the browser copy leaves out summary services and program details.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/settings.h"
#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin {

// One entry of a device kind's menu, or (with `on`) of a built-in kind's: exactly one of a
// link, a text for the composer and a program.
struct DeviceAction {
    std::string Label;
    std::string URL;      // omitted when empty
    std::string Command;  // omitted when empty
    std::string To;       // omitted when empty
    std::string Run;      // the program, resolved by the loader; "run" in the browser copy
    TextList Args;        // omitted when empty
    std::int64_t Timeout = 0;  // omitted when 0
    std::string Ref;      // set by the loader for programs: file "#" scope "#" label
};

struct ExtraAction : DeviceAction {
    TextList On;  // the value kinds it is added to
};

struct DeviceKind {
    std::string Name;
    std::string Pattern;
    std::vector<DeviceAction> Actions;
};

struct Addon {
    std::string File;                  // "file": the file's name
    std::string Name;                  // "name": the file name less ".json" when the file has none
    std::vector<Trigger> Triggers;     // "triggers"
    std::vector<DeviceKind> Devices;   // "devices"
    std::vector<ExtraAction> Actions;  // "actions"
    boost::json::value Brands;         // "brands": the usable ones, as written
    std::string Error;                 // "error", left out when empty
};

void toJson(JsonWriter& w, const DeviceAction& action);
void toJson(JsonWriter& w, const ExtraAction& action);
void toJson(JsonWriter& w, const DeviceKind& kind);
void toJson(JsonWriter& w, const Addon& addon);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DeviceAction& action);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, ExtraAction& action);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DeviceKind& kind);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, Addon& addon);

inline constexpr std::size_t maxDeviceActions = 12;

// Every "*.json" file directly in the folder, in file-name order, checked. An empty folder
// setting or a missing folder gives none.
std::vector<Addon> loadAddons(const std::filesystem::path& folder);

// The problem of one action ("" when it is usable); a program's path is resolved against the
// folder and its `ref` set from the file name and the scope.
std::string checkAction(DeviceAction& action, const std::filesystem::path& folder, std::string_view file,
                        std::string_view scope);

// The copy for the page: triggers lose their summary service (keeping "hasSummary": true),
// program actions lose their program, arguments and time limit ("run" becomes "run").
std::vector<Addon> addonsForBrowser(std::vector<Addon> addons);

}  // namespace velkin
