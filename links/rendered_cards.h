// Thin link cards improved by the desktop shell's hidden renderer. The engine publishes
// "link-render" with an id and the page's address and waits up to 20 seconds for the shell's
// answer (POST /api/ui/rendered); two time-outs in a row pause rendering for 10 minutes. An
// improved card gets the rendered page's picture as its large picture (shot store "shot") and
// is kept in link-enriched.json for 60 days, at most 400 of them after a prune.
//
// Locks: the render lock guards the time-out count and the pause and is never held while
// waiting; the cache lock is held over the whole of get, put and prune, file reads and writes
// included, and is taken without the link cache's lock. Neither is taken under the other.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "links/enriched_cards.h"
#include "links/render_waits.h"
#include "platform/clock.h"
#include "platform/time.h"

namespace velkin {

// A card worth rendering: a description under 60 characters, or a title that is only the
// site's name (both trimmed, ignoring case). No card is not thin.
bool thinPage(const LinkPreview* card);

// Whether the address names an existing variant file of a page shot:
// "/api/media/f/shot/ID/FILE" only.
bool shotExists(App& app, std::string_view address);

class RenderedCards final : public EnrichedCards {
public:
    static constexpr std::chrono::seconds renderWait{20};
    static constexpr std::chrono::minutes renderPause{10};
    static constexpr std::chrono::seconds cardAge{60 * 24 * 3600};
    static constexpr std::size_t keptCards = 400;
    static constexpr const char* fileName = "link-enriched.json";

    std::optional<LinkPreview> get(App& app, std::string_view link) override;
    void put(App& app, std::string_view link, const LinkPreview& card) override;
    void prune(App& app) override;
    // Renders only with link rendering switched on, under the desktop shell, for a thin card;
    // a bot-check page or no answer leaves the card as it was.
    RenderMerged renderMerge(App& app, std::string_view link, LinkPreview card) override;
    void attachShot(App& app, LinkPreview& card, const Bytes& shot) override;

    // The page as the shell rendered it, or none: paused, or no answer within 20 seconds.
    std::optional<RenderedPage> renderPage(App& app, std::string_view address);

private:
    struct Entry {
        std::optional<LinkPreview> card;
        Time at;
    };
    void loadLocked(App& app);
    void saveLocked(App& app);
    bool stale(App& app, const Entry& entry, const Time& now);

    std::mutex renderMu_;
    int fails_ = 0;
    std::optional<Clock::Monotonic> until_;

    std::mutex cacheMu_;
    bool loaded_ = false;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace velkin
