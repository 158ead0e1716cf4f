/*
 * Turns the bytes of a picture into a folder of variant files with a meta.json, and keeps such
 * folders within limits of age and total size. prepareUpload decodes, scales and encodes in
 * memory; Add then writes the result to a staging folder, renames that to the upload's id and
 * prunes. The folders on disk are the record: listing, reading and updating load meta.json anew,
 * and a folder whose metadata can't be read counts as absent. The methods ending in Locked expect
 * the caller to hold mu_. Adopt moves a folder from one store to another, and mediaState ties
 * three stores to a map from address to id.
 */
#include "links/upload_store.h"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/id.h"
#include "platform/image.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// The message in prepareUpload states the 12 as a number of its own, so the two must change
// together.
constexpr std::int64_t maxUploadBytes = 12 * 1024 * 1024;
// Limits a single picture and also the sum of all frames of a GIF: 8000 by 5000 just passes, as do
// 40 frames of 1000 by 1000.
constexpr std::int64_t maxPixels = 40'000'000;
constexpr std::size_t maxAnimatedMediumCopy = 4 * 1024 * 1024;

// Ids become folder names under dir_, so this check comes before any path is built from a caller's
// id. No dot or separator gets through, and ".tmp-" folders fail it too.
bool validID(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The extension must be the whole rest of the name: "thumb.jpg" passes, "thumb.jpg.png" and
// "meta.json" don't.
bool validVariantFile(std::string_view file) {
    for (std::string_view stem : {"thumb.", "medium.", "original."}) {
        if (!file.starts_with(stem)) continue;
        std::string_view ext = file.substr(stem.size());
        return ext == "jpg" || ext == "png" || ext == "gif";
    }
    return false;
}

// A view, not a copy: the bytes must outlive its use.
std::string_view asText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The picture itself when it fits in a square of the given side, else a scaled copy whose
// longer side is that.
Image scaleDown(const Image& image, int side) {
    if (image.width <= side && image.height <= side) return image;
    int w = side, h = side;
    if (image.width >= image.height) {
        // The product is taken in 64 bits before dividing. 4000 by 3000 with side 320 gives 3000 *
        // 320 / 4000 = 240.
        h = int(std::int64_t(image.height) * side / image.width);
    } else {
        w = int(std::int64_t(image.width) * side / image.height);
    }
    // A very flat picture would round to nothing: 5000 by 10 with side 320 gives a height of 0,
    // raised to 1 here.
    return resampleImage(image, std::max(w, 1), std::max(h, 1));
}

struct Encoded {
    Bytes bytes;
    std::string ext;
};

// Pictures with transparency stay PNG; the others become JPEG over white.
Result<Encoded> encode(const Image& image, int quality) {
    // JPEG has no transparency, so such pictures take this branch, where quality plays no part.
    if (!image.opaque()) {
        auto png = encodePNGImage(image);
        if (!png) return std::unexpected(std::move(png.error()));
        return Encoded{std::move(*png), "png"};
    }
    auto jpeg = encodeJPEGImage(image, quality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    return Encoded{std::move(*jpeg), "jpg"};
}

// Gives nothing for a file that is missing, unreadable, too long or not valid, and callers treat
// all of these as "no such upload".
std::optional<Upload> readMeta(const std::filesystem::path& folder, std::string_view id) {
    auto text = readFile(folder / "meta.json", 1 << 20);
    if (!text) return std::nullopt;
    Upload u;
    // The stored id must equal the folder's name, because pruneLocked builds the path it deletes
    // from the ID in the metadata.
    if (!decodeJson(*text, u) || u.ID != id) return std::nullopt;
    return u;
}

void removeAll(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
}

}  // namespace

// Two variants may name the same file: a small still picture has its original as its medium. An
// unknown variant gives an empty name.
std::string Upload::variantFile(std::string_view variant) const {
    if (variant == "thumb") return Thumb;
    if (variant == "medium") return Medium;
    if (variant == "original") return Original;
    return {};
}

// Writes members only, so the caller must have opened the object, as toJson does.
void writeUploadBasics(JsonWriter& w, const Upload& u) {
    w.member("id", u.ID);
    w.member("name", u.Name);
    w.member("created", u.Created);
    w.member("size", u.Size);
    w.member("w", u.W);
    w.member("h", u.H);
}

void writeUploadMembers(JsonWriter& w, const Upload& u) {
    writeUploadBasics(w, u);
    w.member("thumb", u.Thumb);
    w.member("medium", u.Medium);
    w.member("original", u.Original);
    w.member("animated", u.Animated);
    // An upload that isn't pinned or has no source leaves these members out, so metadata without
    // them is normal.
    w.member("pinned", u.Pinned, Omit::whenEmpty);
    w.member("source", u.Source, Omit::whenEmpty);
}

void toJson(JsonWriter& w, const Upload& u) {
    w.object([&] { writeUploadMembers(w, u); });
}

// Names here must match those written by writeUploadMembers, or a value is lost on the next read
// and rewrite of meta.json.
Result<void> fromJson(const JsonObjectReader& in, Upload& u) {
    return in.fields(jsonField("id", u.ID), jsonField("name", u.Name), jsonField("created", u.Created),
                     jsonField("size", u.Size), jsonField("w", u.W), jsonField("h", u.H), jsonField("thumb", u.Thumb),
                     jsonField("medium", u.Medium), jsonField("original", u.Original),
                     jsonField("animated", u.Animated), jsonField("pinned", u.Pinned), jsonField("source", u.Source));
}

// 16 bytes give 32 hex digits, the length validID asks for.
std::string newUploadID() {
    std::array<std::uint8_t, 16> raw{};
    randomBytes(raw);
    return hexEncode(raw);
}

std::string cleanName(std::string_view name) {
    std::string s(name);
    // Done first so that the cut at the last slash works for Windows paths too: "C:\pics\a.png"
    // becomes "a.png".
    std::replace(s.begin(), s.end(), '\\', '/');
    if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
    std::string clean;
    for (char c : s) {
        // Without the cast, bytes of multi-byte characters would be negative where char is signed,
        // and would be dropped as control characters.
        if (static_cast<unsigned char>(c) < 32 || c == 127) continue;
        clean += c;
    }
    // ".." names no file either, and file transfer names the files it saves with this
    if (clean.empty() || clean == "." || clean == ".." || clean == "/") return "image";
    clean = toValidUtf8(clean);
    // Counts characters, not bytes, so none is cut in half. This needs the valid UTF-8 made on the
    // line before, and the result has at most 81 with the ellipsis.
    if (runeCount(clean) > 80) clean = std::string(prefixRunes(clean, 80)) + "…";
    return clean;
}

// Looks for the dot in the last path part only. Any extension but these two lower-case ones, or
// none, counts as JPEG.
std::string ctypeFor(std::string_view file) {
    auto sep = file.find_last_of("/\\");
    std::string_view base = sep == std::string_view::npos ? file : file.substr(sep + 1);
    auto dot = base.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
    if (ext == ".gif") return "image/gif";
    if (ext == ".png") return "image/png";
    return "image/jpeg";
}

// Walks the GIF's blocks without decompressing them and adds up the frame areas, so that too
// costly a file is refused before decodeGIF does the work.
Result<void> validateUploadGIFBudget(std::span<const std::uint8_t> d) {
    if (d.size() < 13) return fail("gif header");
    // The 6-byte signature and the 7-byte screen descriptor. If the flag bit is set a colour table
    // follows: low bits of 7 mean 3 * 256 = 768 bytes.
    std::size_t at = 13;
    if (d[10] & 0x80) at += 3u * (1u << ((d[10] & 7) + 1));
    // Sub-blocks are a length byte and that many bytes, ended by a zero length. Both checks are
    // needed: one before reading a length, one after jumping over the data.
    auto skipSubBlocks = [&](std::string_view error) -> Result<void> {
        for (;;) {
            if (at >= d.size()) return fail(std::string(error));
            std::size_t n = d[at++];
            if (n == 0) return {};
            at += n;
            if (at > d.size()) return fail(std::string(error));
        }
    };
    int frames = 0;
    std::int64_t pixels = 0;
    for (;;) {
        if (at >= d.size()) return fail("gif incomplete");
        switch (d[at]) {
            case 0x21: {
                // Skips the marker and the label. This may step past the end, which skipSubBlocks
                // tests before it reads.
                at += 2;
                if (auto ok = skipSubBlocks("gif extension"); !ok) return ok;
                break;
            }
            case 0x2C: {
                if (d.size() - at < 10) return fail("gif frame");
                ++frames;
                // Width and height are little-endian pairs. A 500 by 400 frame adds 200,000, so
                // the 201st such frame goes over the limit.
                pixels += std::int64_t(d[at + 5] | d[at + 6] << 8) * std::int64_t(d[at + 7] | d[at + 8] << 8);
                if (frames > 600 || pixels > maxPixels) return fail("gif budget");
                const std::uint8_t flags = d[at + 9];
                at += 10;
                if (flags & 0x80) at += 3u * (1u << ((flags & 7) + 1));
                at += 1;  // minimum code size
                if (at > d.size()) return fail("gif data");
                if (auto ok = skipSubBlocks("gif data"); !ok) return ok;
                break;
            }
            case 0x3B:
                // The trailer must be the last byte and follow at least one frame; extra bytes
                // after it make the file invalid.
                if (frames > 0 && at == d.size() - 1) return {};
                return fail("gif trailer");
            default: return fail("gif block");
        }
    }
}

// Checks run from cheap to costly: length, header, dimensions, and only then decoding. Nothing is
// written to disk, so a failure leaves nothing to clean up.
Result<PreparedUpload> prepareUpload(std::span<const std::uint8_t> data, std::string_view name, const Time& now) {
    if (data.empty()) return fail("that image is empty");
    if (std::int64_t(data.size()) > maxUploadBytes) return failf("that image is larger than {} MB", 12);
    auto header = readImageHeader(data);
    if (!header) return fail("that doesn't look like a PNG, JPEG, GIF or WebP image");
    if (header->width <= 0 || header->height <= 0 || header->width * header->height > maxPixels) {
        return fail("that image is too large to process");
    }
    PreparedUpload out;
    Upload& u = out.meta;
    u.ID = newUploadID();
    u.Name = cleanName(name);
    u.Created = now;
    u.W = header->width;
    u.H = header->height;

    Image picture;
    if (header->format == ImageFormat::gif) {
        if (auto ok = validateUploadGIFBudget(data); !ok) return std::unexpected(std::move(ok.error()));
        auto gif = decodeGIF(data);
        if (!gif || gif->frames < 1) return fail("that GIF couldn't be read");
        // A GIF with one frame skips this branch and is later encoded like any still picture.
        if (gif->frames >= 2 && gif->frames <= 600) {
            u.Animated = true;
            u.Original = "original.gif";
            // The animation is kept byte for byte, since only its first frame is decoded into
            // picture for the scaled copies.
            out.files.emplace_back(u.Original, Bytes(data.begin(), data.end()));
            if (data.size() <= maxAnimatedMediumCopy) {
                u.Medium = "medium.gif";
                out.files.emplace_back(u.Medium, Bytes(data.begin(), data.end()));
            }
        }
        picture = std::move(gif->first);
    } else {
        auto decoded = decodeImage(data, header->format);
        if (!decoded) return fail("that image couldn't be read");
        picture = std::move(*decoded);
    }

    if (u.Original.empty()) {
        auto original = encode(picture, 92);
        if (!original) return std::unexpected(std::move(original.error()));
        // PNG and WebP sources keep a lossless original
        if (header->format == ImageFormat::png || header->format == ImageFormat::webp) {
            // If this encoding fails, the version made above stays as the original.
            if (auto png = encodePNGImage(picture)) *original = Encoded{std::move(*png), "png"};
        }
        u.Original = "original." + original->ext;
        out.files.emplace_back(u.Original, std::move(original->bytes));
    }
    if (u.Medium.empty()) {
        const bool fits = picture.width <= 1280 && picture.height <= 1280;
        // An animated GIF gets here only when it is over the 4 MiB limit, so sharing its original
        // would defeat the smaller copy even where the dimensions fit.
        if (fits && !u.Animated) {
            // No file is added, so the shared bytes count once in Size.
            u.Medium = u.Original;
        } else {
            auto medium = encode(scaleDown(picture, 1280), 85);
            if (!medium) return std::unexpected(std::move(medium.error()));
            u.Medium = "medium." + medium->ext;
            out.files.emplace_back(u.Medium, std::move(medium->bytes));
        }
    }
    auto thumb = encode(scaleDown(picture, 320), 80);
    if (!thumb) return std::unexpected(std::move(thumb.error()));
    u.Thumb = "thumb." + thumb->ext;
    out.files.emplace_back(u.Thumb, std::move(thumb->bytes));

    // Counts the files really stored, without meta.json. An animated GIF of 3 MiB therefore counts
    // twice, plus its thumb.
    for (const auto& [file, bytes] : out.files) u.Size += std::int64_t(bytes.size());
    return out;
}

// ---- the store ----

Result<Upload> UploadStore::Add(std::span<const std::uint8_t> bytes, std::string_view name, int64_t budget,
                                int64_t days) {
    // One time serves as both the creation date and the pruning date.
    const Time now = Time::now();
    auto prepared = prepareUpload(bytes, name, now);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const Upload& u = prepared->meta;
    // Refused before anything is written: pruning would otherwise remove every older unpinned
    // upload and then this one as well.
    if (u.Size > budget) {
        return failf("that image needs {:.1f} MB, more than the {} MB upload limit", double(u.Size) / 1e6,
                     budget / 1'000'000);
    }
    // Taken only after the decoding and encoding, so slow pictures don't hold up other calls.
    std::lock_guard lock(mu_);
    // Lies inside dir_ so that a plain rename can finish the job, and its name fails validID, so
    // listings pass over it.
    const auto staging = dir_ / (".tmp-" + u.ID);
    auto write = [&]() -> Result<void> {
        if (auto ok = makeDirs(staging); !ok) return ok;
        for (const auto& [file, data] : prepared->files) {
            if (auto ok = writeFile(staging / file, asText(data)); !ok) return ok;
        }
        JsonWriter w;
        toJson(w, u);
        if (auto ok = writeFile(staging / "meta.json", w.take()); !ok) return ok;
        std::error_code ec;
        // Comes last: the folder appears under its id only once all its files and the metadata are
        // there.
        std::filesystem::rename(staging, dir_ / u.ID, ec);
        if (ec) return fail("rename " + (dir_ / u.ID).string() + ": " + ec.message());
        return {};
    };
    if (auto ok = write(); !ok) {
        removeAll(staging);
        return std::unexpected(std::move(ok.error()));
    }
    (void)pruneLocked(now, budget, days);  // its count is not used here
    return u;
}

std::vector<Upload> UploadStore::listLocked() const {
    std::vector<Upload> out;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty list, not an error.
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        if (!validID(id) || !it->is_directory(ec)) continue;
        if (auto u = readMeta(it->path(), id)) out.push_back(std::move(*u));
    }
    // Newest first. pruneLocked relies on this order when it removes from the back.
    std::stable_sort(out.begin(), out.end(), [](const Upload& a, const Upload& b) { return a.Created > b.Created; });
    return out;
}

std::vector<Upload> UploadStore::List() const {
    std::lock_guard lock(mu_);
    return listLocked();
}

std::optional<Upload> UploadStore::Get(std::string_view id) const {
    if (!validID(id)) return std::nullopt;
    std::lock_guard lock(mu_);
    return readMeta(dir_ / std::string(id), id);
}

std::optional<std::filesystem::path> UploadStore::Path(std::string_view id, std::string_view file) const {
    if (!validID(id) || !validVariantFile(file)) return std::nullopt;
    auto p = dir_ / std::string(id) / std::string(file);
    struct stat st{};
    // lstat doesn't follow symbolic links, so a link under a variant's name is refused like a
    // missing file.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return p;
}

Result<void> UploadStore::Delete(std::string_view id) {
    if (!validID(id)) return fail("bad id");
    std::lock_guard lock(mu_);
    std::error_code ec;
    // Removing a folder that doesn't exist is no error, so deleting an unknown id succeeds.
    std::filesystem::remove_all(dir_ / std::string(id), ec);
    if (ec) return fail("remove " + (dir_ / std::string(id)).string() + ": " + ec.message());
    return {};
}

// The caller must hold mu_ and have checked the id. change runs under that lock on a fresh copy
// from disk, which is returned only once it has been written back.
Result<Upload> UploadStore::updateLocked(std::string_view id, const std::function<void(Upload&)>& change) {
    const auto folder = dir_ / std::string(id);
    auto u = readMeta(folder, id);
    if (!u) return fail("not found");
    change(*u);
    JsonWriter w;
    toJson(w, *u);
    if (auto ok = writeFile(folder / "meta.json", w.take()); !ok) return std::unexpected(std::move(ok.error()));
    return *u;
}

Result<Upload> UploadStore::Update(std::string_view id, const std::function<void(Upload&)>& change) {
    if (!validID(id)) return fail("bad id");
    std::lock_guard lock(mu_);
    return updateLocked(id, change);
}

Result<Upload> UploadStore::Adopt(UploadStore& source, std::string_view id, const std::function<void(Upload&)>& change) {
    if (!validID(id)) return fail("bad id");
    std::lock_guard lock(mu_);
    std::error_code ec;
    // Already adopted: only the change is applied, the creation date stays and the source isn't
    // touched, so a repeated call works.
    if (std::filesystem::is_directory(dir_ / std::string(id), ec)) return updateLocked(id, change);
    // The lock order is this store, then the source. Two stores must not adopt from each other at
    // the same time, or each could wait for the other.
    std::lock_guard sourceLock(source.mu_);
    std::filesystem::rename(source.dir_ / std::string(id), dir_ / std::string(id), ec);
    if (ec) return fail("that preview has expired; open it again");
    const Time now = Time::now();
    return updateLocked(id, [&](Upload& u) {
        // Age now counts from the adoption, not from the preview. It is set before change runs, so
        // change may still override it.
        u.Created = now;
        change(u);
    });
}

std::size_t UploadStore::Prune(const Time& now, int64_t budget, int64_t days) {
    std::lock_guard lock(mu_);
    return pruneLocked(now, budget, days);
}

// Three passes: uploads past the age limit, then the oldest until the total fits the budget, then
// leftover staging folders. Pinned uploads are spared by the first two.
std::size_t UploadStore::pruneLocked(const Time& now, int64_t budget, int64_t days) {
    // Zero or a negative number means the default of 60 days, not "remove everything".
    if (days < 1) days = 60;
    const Time cutoff = now.add(-std::chrono::hours(24 * days));
    std::vector<Upload> kept;
    std::size_t removed = 0;
    for (auto& u : listLocked()) {
        if (!u.Pinned && u.Created.before(cutoff)) {
            removeAll(dir_ / u.ID);
            ++removed;
        } else {
            kept.push_back(std::move(u));
        }
    }
    std::int64_t total = 0;
    // Pinned uploads count towards the total though they are never removed, so they leave less
    // room for the others.
    for (const auto& u : kept) total += u.Size;
    // From the oldest on. With 5, 4 and 3 MB, newest first, and a budget of 8, the total of 12
    // falls to 9 and then 5, so only the newest stays.
    for (auto it = kept.rbegin(); it != kept.rend() && total > budget; ++it) {
        if (it->Pinned) continue;
        removeAll(dir_ / it->ID);
        total -= it->Size;
        ++removed;
    }
    std::error_code ec;
    // An hour's grace spares a folder that may still be filling; older ones are left from an Add
    // that ended before its rename. They don't count in the result.
    const auto staleBefore = now.add(-std::chrono::hours(1)).toSystem();
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(".tmp-")) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (std::chrono::system_clock::from_time_t(st.st_mtime) < staleBefore) removeAll(it->path());
    }
    return removed;
}

// The stores sit side by side under one data folder, which normally lets Adopt move an upload
// between them with a rename.
mediaState::mediaState(const std::filesystem::path& dataDir)
    : preview(dataDir / "media-preview"), kept(dataDir / "attachments"), shots(dataDir / "link-shots") {}

// Returns a copy, so it stays valid after the lock is released. The id isn't checked against a
// store and may name an upload that has since been pruned.
std::optional<std::string> mediaState::idFor(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = byURL_.find(address);
    if (it == byURL_.end()) return std::nullopt;
    return it->second;
}

void mediaState::remember(const std::string& address, const std::string& id) {
    std::lock_guard lock(mu_);
    // A later id for the same address replaces the earlier one.
    byURL_[address] = id;
}

}  // namespace velkin
