// Add-on files: one JSON file per add-on in the add-on folder, read again on every use.
//
// This is the reading and the browser copy the page asks for. Brands are checked: a failing
// one is dropped and its problem kept as the add-on's error. Triggers, device kinds and
// actions (and their ids and refs) are not checked here: the lists are passed on as the file
// holds them, with the secrets and program details taken out of the browser copy.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/json.h"

namespace velkin {

struct Addon {
    std::string File;             // "file": the file's name
    std::string Name;             // "name": the file name less ".json" when the file has none
    boost::json::value Triggers;  // "triggers"
    boost::json::value Devices;   // "devices"
    boost::json::value Actions;   // "actions"
    boost::json::value Brands;    // "brands"
    std::string Error;            // "error", left out when empty
};

void toJson(JsonWriter& w, const Addon& addon);

// Every "*.json" file directly in the folder, in file-name order; a file that cannot be read
// or parsed is listed with its error. An empty folder setting or a missing folder gives none.
std::vector<Addon> loadAddons(const std::filesystem::path& folder);

// The copy for the page: triggers lose their summary service (keeping "hasSummary": true),
// program actions lose their program, arguments and time limit ("run" becomes "run").
std::vector<Addon> addonsForBrowser(std::vector<Addon> addons);

}  // namespace velkin
