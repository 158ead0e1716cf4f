// The hidden page renderer: loads an outside page in a window that is never shown, on a web
// context of its own (no cookies, storage or cache shared with the engine's windows), extracts
// its title and text once it settled, takes its picture and posts the result.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "velkin-app/gtk_support.h"

namespace velkin::shell {

class PageRenderer {
public:
    // Results go to base + "/api/ui/rendered" with the token of what `engine` gives at the
    // time of the post (the engine running then).
    explicit PageRenderer(std::function<EngineAccess()> engine) : engine_(std::move(engine)) {}
    // Renders one page; call it on a task of its own (it waits for the slot, the load and the
    // script). Only http and https addresses with a host are rendered.
    void render(const std::string& id, const std::string& address);

private:
    std::function<EngineAccess()> engine_;
    std::timed_mutex slot_;  // one render at a time
};

}  // namespace velkin::shell
