// The shell's one connection to the engine's live event stream, kept open for the life of the
// application: six event types become window actions, everything else is ignored.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/http/http.h"
#include "velkin-app/core/shell_messages.h"

namespace velkin::shell {

struct EventReactions {
    std::function<void()> uiOpen;
    std::function<void(bool on)> dock;  // `dock` and the snapshot's settings.dockContacts
    std::function<void()> uiReady;
    std::function<void(const std::string& which)> uiFocus;
    // Called on the stream's thread: it must hand the render to a task of its own.
    std::function<void(const std::string& id, const std::string& url)> render;
};

// Hands one decoded event to its reaction.
void dispatchEvent(const EngineEvent& event, const EventReactions& reactions);

// Reads base + "/api/events" with the headers `headers` gives for each connection (the launch
// cookie of the engine running then), reconnecting `retry` after the
// stream fails, ends or sends a line over 8 MiB, until `stop` is set (checked between
// connections and with every piece of the stream).
void watchServer(const std::string& base, const std::function<Headers()>& headers, const EventReactions& reactions,
                 const std::atomic<bool>& stop, std::chrono::milliseconds retry = std::chrono::seconds(1));

}  // namespace velkin::shell
