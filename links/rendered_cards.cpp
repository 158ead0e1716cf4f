/*
 * Asks the desktop shell to render pages whose link cards say too little, merges the answer into
 * the card, and caches cards by link in memory and in a JSON file. renderMerge decides whether to
 * render, gets the page through renderPage, and returns the merged card together with the
 * picture's bytes; attachShot stores such bytes and points the card at them. The cache reads its
 * file once, on first use, and a cached card counts only while it is young enough and its picture
 * still exists.
 */
#include "links/rendered_cards.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "core/app.h"
#include "links/listing_cards.h"
#include "links/media_item.h"
#include "platform/files.h"
#include "platform/id.h"
#include "platform/image.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

constexpr std::size_t thinDescriptionChars = 60;
constexpr std::int64_t shotBudget = 150'000'000;
constexpr std::int64_t shotDays = 60;
// Has to match the addresses mediaFileURL gives attachShot for "shot", or get and prune would drop
// cards whose pictures are still there.
constexpr std::string_view shotPrefix = "/api/media/f/shot/";

bool underShell() {
    const char* shell = std::getenv("VELKIN_SHELL");
    return shell != nullptr && *shell != '\0';
}

}  // namespace

bool thinPage(const LinkPreview* card) {
    if (card == nullptr) return false;
    // 59 characters are thin, while 60 are thin only if the title equals the site name.
    if (runeCount(card->Description) < thinDescriptionChars) return true;
    return equalFold(trimSpace(card->Title), trimSpace(card->Site));
}

bool shotExists(App& app, std::string_view address) {
    if (!address.starts_with(shotPrefix)) return false;
    const std::string_view rest = address.substr(shotPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view id = rest.substr(0, slash), file = rest.substr(slash + 1);
    // "ab/x.jpg" passes as id "ab" and file "x.jpg"; "ab/c/x.jpg" fails because the file part
    // holds a slash.
    if (id.empty() || file.empty() || file.find('/') != std::string_view::npos) return false;
    return app.media.shots.Path(id, file).has_value();
}

std::optional<RenderedPage> RenderedCards::renderPage(App& app, std::string_view address) {
    Clock& clock = app.clock();
    {
        std::lock_guard lock(renderMu_);
        if (until_ && clock.monotonic() < *until_) return std::nullopt;
    }
    const std::string id = newID();
    // Registered before publishing, since an answer that came before the wait existed would be
    // turned away.
    auto wait = app.renders.expect(id);
    app.hub.Publish("link-render", [&](JsonWriter& w) {
        w.object([&] {
            w.member("id", id);
            w.member("url", address);
        });
    });
    std::optional<RenderedPage> page = wait->get(clock, renderWait);
    wait.reset();  // a later answer for this id finds nobody waiting
    std::lock_guard lock(renderMu_);
    if (page) {
        fails_ = 0;
        return page;
    }
    // The first time-out in a row only counts; the second makes the count 2, starts the pause and
    // resets it, so after the pause it again takes two.
    if (++fails_ > 1) {
        until_ = clock.monotonic() + renderPause;
        fails_ = 0;
    }
    return std::nullopt;
}

RenderMerged RenderedCards::renderMerge(App& app, std::string_view link, LinkPreview card) {
    if (!app.store().Settings().Links.Render || !underShell() || !thinPage(&card)) return {std::move(card), {}};
    std::optional<RenderedPage> page = renderPage(app, link);
    if (!page) return {std::move(card), {}};
    LinkPreview rendered;
    rendered.Title = page->Title;
    rendered.Description = page->Description;
    // Checked before merging, so that a bot-check page's texts never reach the card.
    if (isChallenge(rendered)) return {std::move(card), {}};

    LinkPreview merged = card;
    // A rendered title that is empty or just the site's name would be no better than the one the
    // card has.
    if (!page->Title.empty() && !equalFold(page->Title, card.Title) && !equalFold(page->Title, card.Site))
        merged.Title = page->Title;
    if (runeCount(page->Description) > runeCount(card.Description)) merged.Description = page->Description;
    auto header = readImageHeader(page->Image);
    // Without a readable picture the improved texts are still returned, and the card keeps its own
    // image.
    if (!header || header->height < 1) return {std::move(merged), {}};
    merged.Image.clear();  // the page's picture stands in for any other
    return {std::move(merged), std::move(page->Image)};
}

void RenderedCards::attachShot(App& app, LinkPreview& card, const Bytes& shot) {
    auto stored = app.media.shots.Add(shot, "page", shotBudget, shotDays);
    // If storing fails, the card keeps the image fields it came with.
    if (!stored) return;
    card.Image = mediaFileURL("shot", stored->ID, stored->Thumb);
    card.ImageWide = mediaFileURL("shot", stored->ID, stored->Medium);
    card.Large = true;
}

void RenderedCards::loadLocked(App& app) {
    if (loaded_) return;
    // Set before reading, so a missing or broken file means an empty cache and is not read again
    // on each call.
    loaded_ = true;
    entries_.clear();
    auto text = readFile(app.dirPath / fileName);
    if (!text) return;
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) return;
    for (const auto& [link, value] : parsed->as_object()) {
        Entry entry;
        if (const auto* object = value.if_object()) {
            if (const auto* card = object->if_contains("p"); card != nullptr && card->is_object()) {
                LinkPreview read;
                if (readJson(*card, read)) entry.card = std::move(read);
            }
            if (const auto* at = object->if_contains("at"); at != nullptr && at->is_string()) {
                if (auto time = parseRFC3339(std::string_view(at->as_string()))) entry.at = *time;
            }
        }
        // An entry whose card can't be read is kept without one; get treats it as absent and prune
        // removes it.
        entries_.insert_or_assign(std::string(link), std::move(entry));
    }
}

void RenderedCards::saveLocked(App& app) {
    JsonWriter w;
    w.object([&] {
        for (const auto& [link, entry] : entries_) {
            w.key(link);
            w.object([&] {
                w.key("p");
                if (entry.card) toJson(w, *entry.card);
                else w.null();
                w.member("at", entry.at);
            });
        }
    });
    (void)replaceFile(app.dirPath / fileName, w.take());  // the cache then works from memory
}

bool RenderedCards::stale(App& app, const Entry& entry, const Time& now) {
    if (!entry.card) return true;
    // Uses wall-clock time because the stamp is saved to the file and must hold across restarts,
    // unlike the render pause, which is monotonic.
    if (now.since(entry.at) > cardAge) return true;
    return !entry.card->Image.empty() && !shotExists(app, entry.card->Image);
}

std::optional<LinkPreview> RenderedCards::get(App& app, std::string_view link) {
    std::lock_guard lock(cacheMu_);
    loadLocked(app);
    auto found = entries_.find(link);
    if (found == entries_.end() || !found->second.card) return std::nullopt;
    if (app.clock().now().since(found->second.at) > cardAge) return std::nullopt;  // gone at the next prune
    const LinkPreview& card = *found->second.card;
    if (!card.Image.empty() && !shotExists(app, card.Image)) {
        entries_.erase(found);  // the file follows at the next put or prune
        return std::nullopt;
    }
    // Copied out while the lock is held, as the reference points into the map.
    return card;
}

void RenderedCards::put(App& app, std::string_view link, const LinkPreview& card) {
    std::lock_guard lock(cacheMu_);
    loadLocked(app);
    // Replaces any earlier card for the link and restarts its age. The size limit is not applied
    // here, only in prune.
    entries_.insert_or_assign(std::string(link), Entry{card, app.clock().now()});
    saveLocked(app);
}

void RenderedCards::prune(App& app) {
    std::lock_guard lock(cacheMu_);
    loadLocked(app);
    const std::size_t before = entries_.size();
    const Time now = app.clock().now();
    // Stale entries go first so they don't take places from good ones: of 410 with 7 stale, 403
    // remain and the loop drops the 3 oldest.
    std::erase_if(entries_, [&](const auto& entry) { return stale(app, entry.second, now); });
    while (entries_.size() > keptCards) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        entries_.erase(oldest);
    }
    if (entries_.size() != before) saveLocked(app);
}

}  // namespace velkin
