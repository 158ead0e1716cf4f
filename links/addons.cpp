#include "links/addons.h"

#include <algorithm>
#include <system_error>

#include "links/brands.h"
#include "platform/files.h"
#include "platform/json_read.h"

namespace velkin {

namespace {

namespace json = boost::json;

constexpr std::size_t maxAddonFile = 4 << 20;

void stripProgram(json::value& action) {
    auto* object = action.if_object();
    if (!object) return;
    auto run = object->find("run");
    if (run == object->end() || run->value().is_null() ||
        (run->value().is_string() && run->value().get_string().empty())) {
        return;
    }
    run->value() = "run";
    object->erase("args");
    object->erase("timeout");
}

// Keeps the usable brands; each failing one is dropped and its problem becomes the add-on's
// error (a later problem overwrites an earlier one).
void keepUsableBrands(Addon& addon) {
    auto* brands = addon.Brands.if_array();
    if (!brands) return;
    json::array kept;
    for (const auto& value : *brands) {
        Brand brand;
        std::string problem;
        if (auto read = readJson(value, brand); !read) problem = "brand: " + read.error().message();
        else problem = validBrand(brand);
        if (problem.empty()) kept.push_back(value);
        else addon.Error = std::move(problem);
    }
    *brands = std::move(kept);
}

}  // namespace

void toJson(JsonWriter& w, const Addon& addon) {
    w.object([&] {
        w.member("file", addon.File);
        w.member("name", addon.Name);
        w.member("triggers", addon.Triggers);
        w.member("devices", addon.Devices);
        w.member("actions", addon.Actions);
        w.member("brands", addon.Brands);
        w.member("error", addon.Error, Omit::whenEmpty);
    });
}

std::vector<Addon> loadAddons(const std::filesystem::path& folder) {
    std::vector<Addon> out;
    if (folder.empty()) return out;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && !it->is_directory(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    for (const auto& path : files) {
        Addon addon;
        addon.File = path.filename().string();
        auto text = readFile(path, maxAddonFile);
        Result<json::value> parsed = text ? parseJson(*text) : std::unexpected(text.error());
        if (!parsed) {
            addon.Error = parsed.error().message();
        } else if (auto* object = parsed->if_object()) {
            auto take = [&](const char* key, json::value& into) {
                if (auto* v = object->if_contains(key)) into = *v;
            };
            if (auto* name = object->if_contains("name"); name && name->is_string()) addon.Name = name->get_string();
            take("triggers", addon.Triggers);
            take("devices", addon.Devices);
            take("actions", addon.Actions);
            take("brands", addon.Brands);
            keepUsableBrands(addon);
        } else {
            addon.Error = "an add-on file holds one JSON object";
        }
        if (addon.Name.empty()) {
            addon.Name = addon.File.substr(0, addon.File.size() - std::string_view(".json").size());
        }
        out.push_back(std::move(addon));
    }
    return out;
}

std::vector<Addon> addonsForBrowser(std::vector<Addon> addons) {
    for (auto& addon : addons) {
        if (auto* triggers = addon.Triggers.if_array()) {
            for (auto& trigger : *triggers) {
                auto* object = trigger.if_object();
                if (!object) continue;
                bool had = object->contains("summary") && !object->at("summary").is_null();
                object->erase("summary");
                object->erase("hasSummary");
                if (had) (*object)["hasSummary"] = true;
            }
        }
        if (auto* devices = addon.Devices.if_array()) {
            for (auto& device : *devices) {
                auto* object = device.if_object();
                if (!object) continue;
                if (auto* actions = object->if_contains("actions"); actions && actions->is_array()) {
                    for (auto& action : actions->get_array()) stripProgram(action);
                }
            }
        }
        if (auto* actions = addon.Actions.if_array()) {
            for (auto& action : *actions) stripProgram(action);
        }
    }
    return addons;
}

}  // namespace velkin
