// The pictures of link cards and of picture links in messages: fetched through the guarded
// fetch, kept in the App's preview store, moved among the kept attachments when the user opens
// one, and pruned with the other stores.
#include <algorithm>

#include "core/app.h"
#include "links/enriched_cards.h"
#include "links/link_sources.h"
#include "links/remote_fetch.h"
#include "platform/image.h"

namespace velkin {

namespace {

// The two caps limit one download and are binary: 6 << 20 is 6,291,456 bytes for a card's picture,
// 12 << 20 is 12,582,912 for a picture linked in a message.
constexpr std::size_t previewPictureCap = 6u << 20;
constexpr std::size_t linkedPictureCap = 12u << 20;
// Store budgets are decimal bytes. The preview pair is passed both when a picture is added and in
// pruneMedia, so both hold the store to the same limits.
constexpr std::int64_t previewBudget = 100'000'000;
constexpr std::int64_t previewDays = 2;
constexpr std::int64_t shotBudget = 150'000'000;
constexpr std::int64_t shotDays = 60;

// The last element of an address's path (trailing slashes dropped), else its host.
std::string pictureName(std::string_view address) {
    std::string_view rest = address;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) path = rest.substr(slash);
    // Query and fragment go before the last slash is looked for, since they may contain slashes
    // themselves.
    if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // A path of slashes alone leaves nothing here, so the host names the picture; an address that
    // can't be parsed gives an empty name.
    if (!path.empty()) return std::string(path);
    auto parsed = parseAddress(address);
    return parsed ? parsed->host : std::string();
}

// Decides whether a card may show its picture large. 512 by 256 has ratio 2 and passes; 320 by 240
// has 1.33 but is under 400 wide, so it passes only with the page's hint. The height check also
// keeps the division from meeting zero.
bool wideEnough(std::int64_t width, std::int64_t height, bool hinted) {
    if (height < 1) return false;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    if (width >= 400 && ratio >= 1.3 && ratio <= 3.5) return true;
    return hinted && width >= 300 && ratio >= 1.2;
}

MediaItem itemOf(Upload u, std::string store) { return MediaItem{std::move(u), std::move(store)}; }

}  // namespace

std::string mediaFileURL(std::string_view store, std::string_view id, std::string_view file) {
    return "/api/media/f/" + std::string(store) + "/" + std::string(id) + "/" + std::string(file);
}

// The record's members and the store word lie side by side in one object. The addresses name the
// store, so they change when a picture moves from "preview" to "kept".
void toJson(JsonWriter& w, const MediaItem& item) {
    const Upload& u = item.upload;
    w.object([&] {
        writeUploadMembers(w, u);
        w.member("store", item.store);
        w.member("thumbUrl", mediaFileURL(item.store, u.ID, u.Thumb));
        w.member("mediumUrl", mediaFileURL(item.store, u.ID, u.Medium));
        w.member("originalUrl", mediaFileURL(item.store, u.ID, u.Original));
    });
}

Result<Fetched> fetchRemoteImage(std::string_view address, const std::vector<std::string>& hosts,
                                 const AddressPolicy& policy, const std::string& extraRoots) {
    fetchOpts o;
    o.Hosts = hosts;
    // TLS settings are set only when there are extra roots; otherwise the options keep their
    // default.
    if (!extraRoots.empty()) o.TLS = RemoteTls{extraRoots};
    return fetchBytes(address, linkedPictureCap, "image/*", o, policy);
}

// Turns the card's drawn bytes or outer picture address into a stored picture. Each failure just
// returns, leaving the card usable without a picture.
void App::attachPreviewImage(LinkPreview& card, const fetchOpts& options) {
    std::string bytes;
    if (!card.PngImage.empty()) {
        bytes.assign(card.PngImage.begin(), card.PngImage.end());
        card.PngImage.clear();
    } else {
        if (card.Image.empty()) return;
        const std::string address = std::move(card.Image);
        // Cleared before the fetch, so a failure can't leave the outer address in the card; a
        // moved-from string is not sure to be empty.
        card.Image.clear();
        auto fetched = fetchBytes(address, previewPictureCap, "image/*", options,
                                  linkAddresses != nullptr ? *linkAddresses : systemAddressPolicy());
        if (!fetched) return;
        bytes = std::move(fetched->body);
    }
    // A card with a drawn picture may also carry an address, which must not survive a failed
    // store.
    card.Image.clear();
    auto stored = media.preview.Add(asBytes(bytes), "preview", previewBudget, previewDays);
    if (!stored) return;
    card.Image = mediaFileURL("preview", stored->ID, stored->Thumb);
    // The shape is judged by the full picture's size, not the thumbnail's. Large and ImageWide are
    // set together or not at all.
    auto header = readImageHeader(asBytes(bytes));
    if (!header || !wideEnough(header->width, header->height, card.HintLarge)) return;
    card.Large = true;
    card.ImageWide = mediaFileURL("preview", stored->ID, stored->Medium);
}

std::optional<MediaItem> App::mediaFind(const std::string& address) {
    // Kept is asked before preview because keeping a picture moves it under the same id, so the
    // remembered id stays good.
    if (auto id = media.idFor(address)) {
        if (auto u = media.kept.Get(*id)) return itemOf(std::move(*u), "kept");
        if (auto u = media.preview.Get(*id)) return itemOf(std::move(*u), "preview");
    }
    // Reached when nothing is remembered, as after a restart, or when the remembered id is gone
    // from both stores. Only kept records are searched by source, so a preview is fetched again
    // then.
    for (auto& u : media.kept.List()) {
        if (u.Source != address) continue;
        media.remember(address, u.ID);
        return itemOf(std::move(u), "kept");
    }
    return std::nullopt;
}

Result<MediaItem> App::MediaPreview(std::string_view address) {
    // The address as given is the key, while the name comes from the address after redirects.
    // Keying by the final address would miss the cache for a link that redirects.
    const std::string key(address);
    if (auto found = mediaFind(key)) return *found;
    VELKIN_TRY(fetched, fetchRemoteImage(address, mediaHosts(),
                                         linkAddresses != nullptr ? *linkAddresses : systemAddressPolicy(),
                                         linkExtraRoots));
    VELKIN_TRY(stored, media.preview.Add(asBytes(fetched.body), pictureName(fetched.finalURL), previewBudget, previewDays));
    // The source is written into the record because the remembered ids don't outlast the process.
    // If the update fails, the picture is still answered.
    auto updated = media.preview.Update(stored.ID, [&](Upload& u) { u.Source = key; });
    if (updated) stored = std::move(*updated);
    media.remember(key, stored.ID);
    return itemOf(std::move(stored), "preview");
}

Result<MediaItem> App::MediaKeep(std::string_view id) {
    // The move comes first and the size check second, so a refused picture is gone from both
    // stores and must be opened again.
    VELKIN_TRY(kept, media.kept.Adopt(media.preview, id, [](Upload&) {}));
    if (kept.Size > mediaLimits().budget) {
        (void)media.kept.Delete(kept.ID);
        return fail("that image is larger than your attachments limit");
    }
    pruneMedia();
    return itemOf(std::move(kept), "kept");
}

// Values below 1 mean the defaults, 250 MB and 30 days; a setting of 5 MB gives 5,000,000 bytes.
App::UploadLimits App::mediaLimits() {
    const MediaSettings settings = store_->Settings().Media;
    return {settings.MaxMB < 1 ? 250'000'000 : settings.MaxMB * 1'000'000, settings.ExpireDays < 1 ? 30 : settings.ExpireDays};
}

// An unset host list counts as empty. The sources' picture hosts are added only while link
// previews are on.
std::vector<std::string> App::mediaHosts() {
    const Settings settings = store_->Settings();
    std::vector<std::string> hosts = settings.Media.Hosts.value_or(std::vector<std::string>{});
    if (settings.Links.Enabled) {
        auto more = providerImageHosts(settings.Links);
        hosts.insert(hosts.end(), more.begin(), more.end());
    }
    return hosts;
}

void App::pruneMedia() {
    // One reading of the clock serves the three stores, so they are pruned as of the same moment.
    const Time now = clock_->now();
    const UploadLimits kept = mediaLimits();
    media.kept.Prune(now, kept.budget, kept.days);
    media.preview.Prune(now, previewBudget, previewDays);
    media.shots.Prune(now, shotBudget, shotDays);
    enrichedCardsOf(*this).prune(*this);
}

}  // namespace velkin
