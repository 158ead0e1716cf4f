/*
 * Follows the engine's event stream and turns its lines into calls of the shell's reactions.
 * watchServer holds its thread in a loop of request, reading and pause, so it connects again after
 * the engine restarts; each line that parses as an event goes to dispatchEvent.
 */
#include "velkin-app/core/event_watcher.h"

#include <thread>

#include "platform/http_client.h"
#include "velkin-app/core/line_reader.h"

namespace velkin::shell {

// Unset reactions are skipped and unknown types ignored. A snapshot also drives the dock reaction,
// with the state it carries.
void dispatchEvent(const EngineEvent& event, const EventReactions& reactions) {
    auto call = [](const auto& reaction, auto&&... arguments) {
        if (reaction) reaction(arguments...);
    };
    if (event.type == "dock") call(reactions.dock, event.on);
    else if (event.type == "snapshot") call(reactions.dock, event.dockContacts);
    else if (event.type == "ui-open") call(reactions.uiOpen);
    else if (event.type == "ui-focus") call(reactions.uiFocus, event.which);
    else if (event.type == "ui-ready") call(reactions.uiReady);
    else if (event.type == "link-render") call(reactions.render, event.id, event.url);
}

void watchServer(const std::string& base, const std::function<Headers()>& headers, const EventReactions& reactions,
                 const std::atomic<bool>& stop, std::chrono::milliseconds retry) {
    while (!stop) {
        HttpClientRequest request;
        request.url = base + "/api/events";
        request.headers = headers();
        // New for each connection, so half a line from a broken one isn't continued by the next.
        LineReader reader;
        auto onLine = [&](std::string_view line) {
            if (auto event = readEventLine(line)) dispatchEvent(*event, reactions);
            return stop ? LineReader::Step::stop : LineReader::Step::more;
        };
        // An overlong line ends this connection; the loop opens another after the pause.
        auto onOverlong = [] { return LineReader::Step::stop; };
        HttpClientSink sink;
        sink.data = [&](std::string_view bytes) {
            if (stop) return false;
            return reader.feed(bytes, onLine, onOverlong) == LineReader::Step::more;
        };
        (void)httpExchange(request, sink);
        if (stop) return;
        std::this_thread::sleep_for(retry);
    }
}

}  // namespace velkin::shell
