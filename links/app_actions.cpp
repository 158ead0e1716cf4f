// The App's side of custom actions and add-on files: running a clicked value through a script
// or an endpoint, the scripts folder's listing, add-on programs and trigger summary cards.
#include <algorithm>

#include <fmt/format.h>

#include "core/app.h"
#include "core/startup.h"
#include "core/updater.h"
#include "links/addons.h"
#include "links/custom_actions.h"
#include "links/link_preview.h"
#include "links/plain_client.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

namespace fs = std::filesystem;

// Counted in bytes after trimming: 120 ASCII letters pass, 61 two-byte UTF-8 letters (122 bytes)
// don't.
constexpr std::size_t maxSummaryValue = 120;
constexpr std::size_t summaryAnswerCap = 65536;
constexpr std::chrono::seconds summaryDeadline{12};
constexpr std::int64_t maxAddonTimeout = 60;

fs::path addonFolderOf(const App& app) { return app.addonFolder.empty() ? addonDir() : app.addonFolder; }

bool webAddress(std::string_view url) {
    auto address = parseAddress(url);
    return address && (address->scheme == "http" || address->scheme == "https");
}

}  // namespace

// A trial takes precedence over id: the saved actions are then searched by the trial's own ID, and
// finding none is no error. Trial or saved, the action passes the same body check before it runs.
Result<RunResult> App::RunCustomAction(std::string_view id, const std::optional<CustomAction>& trial,
                                       std::string_view rawValue, std::string_view kind) {
    VELKIN_TRY(value, programValue(rawValue));
    // saved points into this copy of the settings, so the copy must outlive its use. The search
    // doesn't stop at a match: of two actions with one ID the later is taken.
    const Settings settings = store_->Settings();
    const CustomAction* saved = nullptr;
    if (settings.Actions) {
        for (const CustomAction& a : *settings.Actions)
            if (a.ID == (trial ? trial->ID : std::string(id))) saved = &a;
    }
    if (!trial && saved == nullptr) return fail("no such action");
    // A copy, because the key may be filled in below. That happens only while the URL is the saved
    // one; otherwise the stored key would go to whatever address the trial names.
    CustomAction action = trial ? *trial : *saved;
    // a trial of a saved endpoint sent without its key uses the stored one
    if (trial && action.Key.empty() && !action.ClearKey && saved != nullptr && saved->URL == action.URL)
        action.Key = saved->Key;
    const ActionHost host = server ? ActionHost::sharedServer : ActionHost::desktop;
    // On a shared server this refuses scripts, so the script branch below isn't reached there.
    if (auto ok = checkActionBody(action, host); !ok) return std::unexpected(ok.error());
    if (action.Type == "script") {
        const fs::path folder = scriptsDir();
        const fs::path program = folder / action.Script;
        // With ec a file system error doesn't throw; the program then counts as missing.
        std::error_code ec;
        if (folder.empty() || !fs::exists(program, ec) || fs::is_directory(program, ec))
            return failf("{} isn't in the scripts folder ({})", action.Script, folder.string());
        return runProgram(program, folder, action.Args.value_or(std::vector<std::string>{}), value, action.Timeout);
    }
    if (action.Type == "endpoint") return callEndpoint(action, value, kind, {host, actionAddresses, actionExtraRoots});
    return fail("that action is carried out by the page");
}

ScriptListing App::Scripts() {
    const fs::path folder = scriptsDir();
    if (server || folder.empty()) return ScriptListing{.disabled = true, .reason = "shared"};
    return listScripts(folder);
}

// The ref is looked up among an add-on's own actions and those of its device kinds, skipping
// entries without a program. A later match replaces an earlier one, across add-ons too.
Result<RunResult> App::RunAddonAction(std::string_view ref, std::string_view rawValue) {
    VELKIN_TRY(value, programValue(rawValue));
    const fs::path folder = addonFolderOf(*this);
    // Holds a copy, since the list from loadAddons is gone once the loop ends.
    std::optional<DeviceAction> found;
    for (const Addon& addon : loadAddons(folder)) {
        for (const ExtraAction& action : addon.Actions)
            if (!action.Run.empty() && action.Ref == ref) found = action;
        for (const DeviceKind& kind : addon.Devices)
            for (const DeviceAction& action : kind.Actions)
                if (!action.Run.empty() && action.Ref == ref) found = action;
    }
    if (!found) return fail("no such action");
    // The add-on's timeout is forced into 0 to 60: 300 becomes 60, -5 becomes 0.
    return runProgram(found->Run, folder, found->Args.value_or(std::vector<std::string>{}), value,
                      std::clamp<std::int64_t>(found->Timeout, 0, maxAddonTimeout));
}

Result<LinkPreview> App::TriggerSummary(std::string_view id, std::string_view rawValue) {
    const std::string_view value = trimSpace(rawValue);
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as a
    // control character, so a value with an accented letter would be refused.
    const bool control = std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
    if (value.empty() || value.size() > maxSummaryValue || control) return fail("not a value that can be looked up");
    std::optional<Trigger> trigger;
    for (const Addon& addon : loadAddons(addonFolderOf(*this)))
        for (const Trigger& t : addon.Triggers)
            if (t.ID == id && t.Summary) trigger = t;
    if (!trigger) return fail("no such summary service");
    // Comes after the checks of value and trigger, so a call that fails those doesn't get this
    // far.
    if (!linkAllowed()) return fail("too many lookups at once; try again shortly");
    JsonWriter w;
    w.object([&] {
        w.member("trigger", trigger->Name);
        w.member("value", value);
    });
    VELKIN_TRY(request, newJSONRequest(trigger->Summary->URL, w.take(), trigger->Summary->Key));
    auto answer = plainExchange(std::move(request), summaryAnswerCap, summaryDeadline);
    if (!answer) return fail("couldn't reach the summary service");
    if (answer->status != 200) return failf("the summary service answered {}", answer->status);
    LinkPreview card;
    if (!decodeJson(answer->body, card)) return fail("the summary service's answer isn't valid");
    // The service's answer isn't shown as it came: its image is dropped, and a link that isn't
    // http or https is blanked while the card stays. The title is tested last, on the card as
    // cleanPreview leaves it.
    card.Image.clear();
    cleanPreview(card);
    if (!webAddress(card.URL)) card.URL.clear();
    if (card.Title.empty()) return fail("the summary service sent nothing to show");
    return card;
}

}  // namespace velkin
