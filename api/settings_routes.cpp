#include "api/settings_routes.h"

#include <algorithm>

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/route.h"
#include "core/app.h"
#include "core/settings_check.h"
#include "core/settings_json.h"
#include "platform/utf8.h"

namespace velkin {

void carryOverOwnRouteFields(Settings& next, const Settings& stored) {
    next.Status = stored.Status;                          // POST /api/status
    next.Aliases = stored.Aliases;                        // alias
    next.Pins = stored.Pins;                              // pins, contact/star
    next.Tabs = stored.Tabs;                              // tabs/order, opening and closing chats
    next.Stars = stored.Stars;                            // star
    next.Reminders = stored.Reminders;                    // reminder
    next.DockContacts = stored.DockContacts;              // ui/dock
    next.VerticalChats = stored.VerticalChats;            // ui/vertical
    next.HistoryKeep = stored.HistoryKeep;                // history/keep
    next.HistoryKeepDefault = stored.HistoryKeepDefault;  // history/keep
    next.ContactAlerts = stored.ContactAlerts;            // contact/alert
    next.PresenceNotes = stored.PresenceNotes;            // contact/notes
    next.BotsNoSummary = stored.BotsNoSummary;            // bot with noSummary
    next.Encryption = stored.Encryption;                  // omemo/mode
    next.Spell.Words = stored.Spell.Words;                // spell/word
    // Not here: the favourites (vips) and the bot list (bots) have routes of their own too,
    // but the settings window edits them as well, so its save must be able to change them.
}

bool setsNothing(const Settings& decoded) { return toJsonText(decoded) == toJsonText(Settings{}); }

namespace {

constexpr std::size_t maxStatusChars = 300;

// A save's body: its members as sent, once they have been read as settings that set something.
struct SettingsBody {
    boost::json::object members;
};

// The body reader's errors as they are, then a JSON object that sets something, or nothing is
// saved.
Result<SettingsBody> settingsBody(HttpRequest& request) {
    auto bytes = request.readAllBody();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    VELKIN_TRY(value, parseJson(*bytes));
    if (!value.is_object()) return fail(std::string(expectedSettingsText));
    Settings decoded{};
    if (auto read = readJson(value, decoded); !read) return std::unexpected(std::move(read.error()));
    if (setsNothing(decoded)) return fail(std::string(expectedSettingsText));
    return SettingsBody{std::move(value.as_object())};
}

bool namedIn(const boost::json::object& body, std::string_view key) {
    return std::ranges::any_of(body, [&](const auto& member) { return equalFold(member.key(), key); });
}

// The record a save stores: the body's members, and the stored record's for every top-level
// key the body doesn't name (compared ignoring case, as reading does), so a body that sends
// only some keys changes only those.
Result<Settings> overStored(const SettingsBody& body, const Settings& stored) {
    VELKIN_TRY(storedValue, parseJson(toJsonText(stored)));
    boost::json::object merged;
    for (const auto& member : storedValue.as_object())
        if (!namedIn(body.members, member.key())) merged.emplace(member.key(), member.value());
    for (const auto& member : body.members) merged.emplace(member.key(), member.value());
    Settings next{};
    if (auto read = readJson(boost::json::value(std::move(merged)), next); !read)
        return std::unexpected(std::move(read.error()));
    return next;
}

// Not StatusChoice itself: its show starts as "available", and a body without one must be
// refused, not taken for it.
struct StatusBody {
    std::string Show;
    std::string Message;
};
Result<void> fromJson(const JsonObjectReader& in, StatusBody& v) {
    return in.fields(jsonField("show", v.Show), jsonField("message", v.Message));
}

Result<ApiValue> saveSettings(App& a, const SettingsBody& body) {
    Settings before;
    auto saved = a.store().UpdateSettings(
        [&](Settings& settings) -> Result<void> {
            before = settings;
            VELKIN_TRY(next, overStored(body, settings));
            // A page never holds secrets: an absent or empty one keeps the stored one.
            keepSettingsSecrets(next, settings);
            if (auto checked = normalizeSettings(a, next, settings); !checked) return checked;
            carryOverOwnRouteFields(next, settings);
            settings = std::move(next);
            return {};
        },
        Write::always, [&](const Settings& done) { a.publishSettings(done); });
    if (!saved) return std::unexpected(saved.error());
    if (saved->Away.AwayMessage != before.Away.AwayMessage) a.broadcastStatus();
    if (saved->Privacy.Carbons != before.Privacy.Carbons) a.applyCarbons();
    a.applyShare();
    return ApiValue(*saved);
}

Result<void> setStatus(App& app, const StatusBody& choice) {
    const std::string& show = choice.Show;
    if (show != "available" && show != "away" && show != "xa" && show != "dnd") return fail("invalid status");
    std::string message = cutRunes(choice.Message, maxStatusChars);
    return app.SetStatus(show, message);
}

}  // namespace

void registerSettingsRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("PUT /api/settings", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      VELKIN_TRY(body, settingsBody(request));
                      return saveSettings(*app, body);
                  }));
    router.handle("POST /api/status", appRoute<StatusBody>(host, setStatus));
}

}  // namespace velkin
