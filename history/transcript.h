// Chat transcripts: what is on screen joined with what the history holds, once each and in
// time order, rendered as plain text, Markdown or JSON; and the naming and headers every
// download of the engine (transcripts, the settings file, the backup) goes out with.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "messages/msg.h"
#include "platform/http/http.h"
#include "platform/time.h"

namespace velkin {

// One conversation ready for rendering.
struct Transcript {
    std::string name;  // the conversation's display name
    std::string kind;  // "chat" or "muc"
    std::vector<Msg> msgs;
};

// Every on-screen message (repeats included), then each saved message not seen yet, keyed by
// its uid or, without one, by its UTC time, sender JID and body; system lines dropped; sorted
// by time, equal times keeping their order.
std::vector<Msg> mergeTranscript(const std::vector<Msg>& onScreen, const std::vector<Msg>& saved);

struct RenderedTranscript {
    std::string content;
    std::string extension;  // "txt", "json", "md"
    std::string mediaType;
};

// "txt", "json" or Markdown for any other format. Local times use the process's time zone;
// `now` is the export time (the Markdown heading and the JSON "exported").
RenderedTranscript renderTranscript(std::string_view name, std::string_view format, const std::vector<Msg>& msgs,
                                    const Time& now);

// A name safe for a file: runs of anything but ASCII letters, digits, ".", "_" and "-" become
// one "-", "-" and "." go from both ends, at most 60 bytes; "chat" when nothing is left.
std::string fileSafe(std::string_view text);

// The local date of t as eight digits, year, month and day ("20240305"), for download names.
std::string fileDate(const Time& t);

// The download headers: Content-Type, Content-Disposition "attachment; filename=" with the
// name (its extension kept, the rest through fileSafe) in double quotes, Cache-Control
// "no-store".
void attachment(HttpResponse& response, std::string_view mediaType, std::string_view fileName);

}  // namespace velkin
