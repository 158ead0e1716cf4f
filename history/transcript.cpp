#include "history/transcript.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "platform/json.h"

namespace velkin {

namespace {

std::string identity(const Msg& m) {
    if (!m.UID.empty()) return m.UID;
    return m.TS.utc().rfc3339Nano() + "|" + m.FromJID + "|" + m.Body;
}

std::string whoWrote(const Msg& m) {
    if (m.Out) return "Me";
    if (!m.Real().empty()) return m.Real();
    return m.From;
}

constexpr const char* weekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

std::string dayMinute(const CivilTime& c) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string longDate(const CivilTime& c) {
    return fmt::format("{}, {} {}, {}", weekdays[c.weekday], months[c.month - 1], c.day, c.year);
}

std::string clock12(const CivilTime& c) {
    int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
    return fmt::format("{}:{:02} {}", hour, c.minute, c.hour < 12 ? "AM" : "PM");
}

std::vector<std::string_view> lines(std::string_view body) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = body.find('\n');
        out.push_back(body.substr(0, at));
        if (at == std::string_view::npos) return out;
        body.remove_prefix(at + 1);
    }
}

// Markdown-escaping of what people wrote, so a transcript renders as the text that was
// written: markup characters are backslash-escaped and "<", ">" and "&" become entities, which
// also keeps code spans, autolinks and raw HTML from forming (inside those a backslash would
// show). Every renderer that knows entities shows them as the characters.
void escapeInline(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\\': case '`': case '*': case '_': case '[': case ']': case '~': case '|': case '#':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
}

// A name or a reaction on one line: its line breaks become blanks, so it can't start a block.
std::string inlineText(std::string_view text) {
    std::string flat(text);
    for (char& c : flat) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string out;
    escapeInline(out, flat);
    return out;
}

// The lines of a body, a carriage return (alone or before a line feed) ending a line too, as
// Markdown takes it.
std::vector<std::string_view> textLines(std::string_view body) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = body.find_first_of("\r\n");
        out.push_back(body.substr(0, at));
        if (at == std::string_view::npos) return out;
        std::size_t skip = body.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        body.remove_prefix(at + skip);
    }
}

// One line of written text as a Markdown line. Leading blanks become no-break spaces (four for
// a tab), so no line turns into a code block; what would start a heading, list or rule at the
// start of a line ("#", "-", "+", "=", "1." and "1)") is escaped; a line of blanks is empty.
std::string markdownLine(std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return "";
    std::string out;
    std::size_t i = 0;
    for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) out += line[i] == ' ' ? "&nbsp;" : "&nbsp;&nbsp;&nbsp;&nbsp;";
    std::string_view rest = line.substr(i);
    if (rest.front() == '-' || rest.front() == '+' || rest.front() == '=') {
        out += '\\';
    } else {
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits > 0 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')')) {
            escapeInline(out, rest.substr(0, digits));
            out += '\\';
            rest.remove_prefix(digits);
        }
    }
    escapeInline(out, rest);
    return out;
}

// Written text of one or more lines, each line behind `prefix` (the quote marker of a reply).
std::string markdownText(std::string_view text, std::string_view prefix = "") {
    std::string out;
    bool first = true;
    for (auto line : textLines(text)) {
        if (!first) out += "\n";
        first = false;
        out += prefix;
        out += markdownLine(line);
    }
    return out;
}

std::string renderText(const std::vector<Msg>& msgs) {
    std::string out;
    for (const auto& m : msgs) {
        if (m.Deleted) continue;
        auto parts = lines(m.Body);
        out += fmt::format("[{}] {}: {}\n", dayMinute(m.TS.local().civil()), whoWrote(m), parts.front());
        for (std::size_t i = 1; i < parts.size(); ++i) out += fmt::format("    {}\n", parts[i]);
    }
    return out;
}

std::string renderMarkdown(std::string_view name, const std::vector<Msg>& msgs, const Time& now) {
    std::string out = fmt::format("# {}\n\n_Exported {}_\n", inlineText(name), dayMinute(now.local().civil()));
    std::string lastDay;
    for (const auto& m : msgs) {
        CivilTime c = m.TS.local().civil();
        std::string day = longDate(c);
        if (day != lastDay) out += fmt::format("\n## {}\n", day);
        lastDay = day;
        out += fmt::format("\n**{}** · {}", inlineText(whoWrote(m)), clock12(c));
        if (m.Edited) out += " _(edited)_";
        out += "\n";
        if (m.Deleted) {
            out += "_This message was deleted_\n";
            continue;
        }
        if (!m.ReplyText().empty()) {
            out += fmt::format("> {}: ", inlineText(m.ReplyFrom()));
            // the first line follows the sender; each further line is quoted on its own
            std::string quoted = markdownText(m.ReplyText(), "> ");
            out += std::string_view(quoted).substr(2);
            out += "\n\n";
        }
        out += markdownText(m.Body);
        out += "\n";
        if (!m.Reactions().empty()) {
            std::vector<std::string> counted;
            for (const auto& [reaction, who] : m.Reactions()) counted.push_back(fmt::format("{} ×{}", inlineText(reaction), who.size()));
            std::sort(counted.begin(), counted.end());
            out += "\n";
            for (std::size_t i = 0; i < counted.size(); ++i) {
                if (i > 0) out += "  ";
                out += counted[i];
            }
            out += "\n";
        }
    }
    return out;
}

// One message of a JSON transcript.
struct JsonLine {
    const Msg& m;
};

void toJson(JsonWriter& w, const JsonLine& line) {
    const Msg& m = line.m;
    constexpr Omit omit = Omit::whenEmpty;
    w.object([&] {
        w.member("time", m.TS);
        w.member("from", m.From);
        w.member("realName", m.Real(), omit);
        w.member("me", m.Out, omit);
        w.member("body", m.Body);
        w.member("edited", m.Edited, omit);
        w.member("deleted", m.Deleted, omit);
        // the quoted text, not the replied-to message's key
        w.member("replyTo", m.ReplyText(), omit);
        w.member("reactions", m.Reactions(), omit);
        w.member("automated", m.Feed(), omit);
    });
}

std::string renderJson(std::string_view name, const std::vector<Msg>& msgs, const Time& now) {
    JsonWriter w = JsonWriter::indented("  ");
    w.object([&] {
        w.member("conversation", name);
        w.member("exported", now.utc());
        w.key("messages");
        w.array([&] {
            for (const auto& m : msgs) w.value(JsonLine{m});
        });
    });
    return w.take();
}

bool safeByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::vector<Msg> mergeTranscript(const std::vector<Msg>& onScreen, const std::vector<Msg>& saved) {
    std::vector<Msg> out;
    std::unordered_set<std::string> seen;
    for (const auto& m : onScreen) {
        seen.insert(identity(m));
        out.push_back(m);
    }
    for (const auto& m : saved) {
        if (seen.insert(identity(m)).second) out.push_back(m);
    }
    std::erase_if(out, [](const Msg& m) { return m.System; });
    std::stable_sort(out.begin(), out.end(), [](const Msg& a, const Msg& b) { return a.TS < b.TS; });
    return out;
}

RenderedTranscript renderTranscript(std::string_view name, std::string_view format, const std::vector<Msg>& msgs,
                                    const Time& now) {
    if (format == "txt") return {renderText(msgs), "txt", "text/plain; charset=utf-8"};
    if (format == "json") return {renderJson(name, msgs, now), "json", "application/json"};
    return {renderMarkdown(name, msgs, now), "md", "text/markdown; charset=utf-8"};
}

std::string fileSafe(std::string_view text) {
    std::string out;
    bool inRun = false;
    for (char c : text) {
        if (safeByte(c)) {
            out += c;
            inRun = false;
        } else if (!inRun) {
            out += '-';
            inRun = true;
        }
    }
    auto trimmable = [](char c) { return c == '-' || c == '.'; };
    std::size_t start = 0;
    while (start < out.size() && trimmable(out[start])) ++start;
    std::size_t end = out.size();
    while (end > start && trimmable(out[end - 1])) --end;
    out = out.substr(start, std::min<std::size_t>(end - start, 60));
    return out.empty() ? "chat" : out;
}

std::string fileDate(const Time& t) {
    CivilTime c = t.local().civil();
    return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

void attachment(HttpResponse& response, std::string_view mediaType, std::string_view fileName) {
    std::string_view rest = fileName;
    std::string_view extension;
    if (auto dot = fileName.rfind('.'); dot != std::string_view::npos) {
        if (fileName.find_first_of("/\\", dot) == std::string_view::npos) {
            rest = fileName.substr(0, dot);
            extension = fileName.substr(dot);
        }
    }
    // The extension is one of ours; whatever else a name holds cannot leave the quotes.
    std::string cleanExtension;
    for (char c : extension) {
        if (safeByte(c)) cleanExtension += c;
    }
    response.headers.set("Content-Type", mediaType);
    response.headers.set("Content-Disposition", "attachment; filename=\"" + fileSafe(rest) + cleanExtension + "\"");
    response.headers.set("Cache-Control", "no-store");
}

}  // namespace velkin
