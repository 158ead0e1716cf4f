/*
 * One thread registers an id and blocks on the handle it gets, and another wakes it by delivering
 * a page under that id.
 */
#include "links/render_waits.h"

namespace velkin {

std::optional<RenderedPage> RenderWaits::Wait::get(Clock& clock, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    clock.waitFor(lock, arrived_, timeout, {}, [&] { return page_.has_value(); });
    return page_;
}

std::shared_ptr<RenderWaits::Wait> RenderWaits::expect(const std::string& id) {
    auto wait = std::make_shared<Wait>();
    std::lock_guard lock(mu_);
    // Clears out waits whose handles are gone, which would otherwise stay in the map until a
    // delivery or new wait named their id.
    std::erase_if(waits_, [](const auto& entry) { return entry.second.expired(); });
    waits_[id] = wait;
    return wait;
}

bool RenderWaits::deliver(std::string_view id, RenderedPage page) {
    std::shared_ptr<Wait> wait;
    {
        std::lock_guard lock(mu_);
        auto found = waits_.find(id);
        if (found == waits_.end()) return false;
        wait = found->second.lock();
        // One delivery uses up the id, so a second one for it returns false.
        waits_.erase(found);
    }
    if (!wait) return false;
    {
        std::lock_guard lock(wait->mu_);
        wait->page_ = std::move(page);
    }
    wait->arrived_.notify_all();
    return true;
}

}  // namespace velkin
