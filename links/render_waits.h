// Link previews that wait for the desktop shell to render a page in its hidden window: each
// waits under an id of its own, and the shell's delivery (POST /api/ui/rendered) wakes it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/encoding.h"

namespace velkin {

// What the shell made of the page: texts already trimmed and cut, the picture's bytes (empty
// when it had none that could be used).
struct RenderedPage {
    std::string Title;
    std::string Description;
    Bytes Image;
};

class RenderWaits {
public:
    class Wait {
    public:
        // The page once it is delivered, or none when the time runs out first on the clock.
        std::optional<RenderedPage> get(Clock& clock, std::chrono::milliseconds timeout);

    private:
        friend class RenderWaits;
        std::mutex mu_;
        std::condition_variable_any arrived_;
        std::optional<RenderedPage> page_;
    };

    // Waits for the page of this id; the wait ends when the handle is dropped (a later
    // delivery for the id then finds nobody). A second wait under the same id replaces the first.
    std::shared_ptr<Wait> expect(const std::string& id);
    // Hands the page to the wait of that id; false when nobody waits for it.
    bool deliver(std::string_view id, RenderedPage page);

private:
    std::mutex mu_;
    std::map<std::string, std::weak_ptr<Wait>, std::less<>> waits_;
};

}  // namespace velkin
