/*
 * Turns the engine's text into structs and the shell's answers into JSON. Decoding goes through
 * the fromJson overloads, which name the wanted keys and where each value goes; a live event is
 * read into nested records and then flattened into an EngineEvent. notificationId and openTarget
 * are a pair: one writes the identifier that the other takes apart after a click.
 */
#include "velkin-app/core/shell_messages.h"

#include "platform/json.h"
#include "platform/json_read.h"

namespace velkin::shell {

Result<void> fromJson(const JsonObjectReader& in, Notification& n) {
    return in.fields(jsonField("title", n.title), jsonField("subtitle", n.subtitle), jsonField("body", n.body),
                     jsonField("hash", n.hash), jsonField("group", n.group));
}

namespace {

struct EventSettings {
    bool dockContacts = false;
};
Result<void> fromJson(const JsonObjectReader& in, EventSettings& s) {
    return in.fields(jsonField("dockContacts", s.dockContacts));
}

// Holds the keys of several event types at once; those a record doesn't carry keep their defaults.
struct EventData {
    bool on = false;
    std::string which, id, url;
    EventSettings settings;
};
Result<void> fromJson(const JsonObjectReader& in, EventData& d) {
    return in.fields(jsonField("on", d.on), jsonField("which", d.which), jsonField("id", d.id),
                     jsonField("url", d.url), jsonField("settings", d.settings));
}

struct EventRecord {
    std::string type;
    EventData data;
};
Result<void> fromJson(const JsonObjectReader& in, EventRecord& r) {
    return in.fields(jsonField("type", r.type), jsonField("data", r.data));
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

}  // namespace

OutputLine readOutputLine(std::string_view line, Notification& out) {
    // The marker alone passes this test, but leaves no JSON and so counts as broken.
    if (line.size() <= 14 || !line.starts_with(notifyMarker)) return OutputLine::plain;
    // Decoded into a local first, so `out` is untouched when the line is broken.
    Notification n;
    if (!decodeJson(line.substr(notifyMarker.size()), n)) return OutputLine::broken;
    out = std::move(n);
    return OutputLine::notification;
}

std::optional<EngineEvent> readEventLine(std::string_view line) {
    if (!line.starts_with("data:")) return std::nullopt;
    EventRecord record;
    // 5 is the length of "data:". Trimming accepts the record with or without a blank after the
    // colon, and with blanks behind it.
    if (!decodeJson(trim(line.substr(5)), record)) return std::nullopt;
    return EngineEvent{.type = std::move(record.type),
                       .on = record.data.on,
                       .which = std::move(record.data.which),
                       .id = std::move(record.data.id),
                       .url = std::move(record.data.url),
                       .dockContacts = record.data.settings.dockContacts};
}

std::string notificationId(const Notification& n) { return "chat:" + n.hash; }

OpenTarget openTarget(std::string_view identifier) {
    if (identifier.starts_with("chat:")) identifier.remove_prefix(5);
    // Only the first bar separates: "chat:a|b|c" gives account "a" and jid "b|c". Without a bar
    // the whole text is the account and the jid is empty.
    auto bar = identifier.find('|');
    if (bar == std::string_view::npos) return {std::string(identifier), ""};
    return {std::string(identifier.substr(0, bar)), std::string(identifier.substr(bar + 1))};
}

std::string dockBody(bool on) { return on ? R"({"on":true})" : R"({"on":false})"; }

std::string openBody(const OpenTarget& target) {
    JsonWriter w;
    w.beginObject().key("account").string(target.account).key("jid").string(target.jid).endObject();
    return w.take();
}

// The keys are written in alphabetical order, and the test compares the exact bytes.
std::string renderedBody(std::string_view id, std::string_view title, std::string_view description,
                         std::string_view image) {
    JsonWriter w;
    w.beginObject()
        .key("description").string(description)
        .key("id").string(id)
        .key("image").string(image)
        .key("title").string(title)
        .endObject();
    return w.take() + "\n";
}

}  // namespace velkin::shell
