// The picture store: what a pasted picture becomes on disk, what is refused, and what pruning
// keeps, against a real folder.
#include "links/upload_store.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <set>

#include <sys/stat.h>
#include <utime.h>
#include <webp/encode.h>

#include "core/app_testing.h"
#include "platform/files.h"
#include "platform/image.h"

namespace velkin {
namespace {

using testing_support::TempFolder;

// Alpha is the same for the whole picture, so 255 gives an opaque one and 128 one that needs a
// format with transparency. Red follows the byte offset modulo 251 while green and blue stay
// fixed, so neighbouring pixels differ and the encoders get more than a flat colour.
Image filled(int w, int h, std::uint8_t alpha = 255) {
    Image img;
    img.width = w;
    img.height = h;
    // Widened before multiplying, so the byte count is not worked out in int.
    img.rgba.resize(std::size_t(w) * std::size_t(h) * 4);
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
        img.rgba[i] = std::uint8_t(i % 251);
        img.rgba[i + 1] = 90;
        img.rgba[i + 2] = 200;
        img.rgba[i + 3] = alpha;
    }
    return img;
}

Bytes png(int w, int h, std::uint8_t alpha = 255) { return *encodePNGImage(filled(w, h, alpha)); }

// The encoder allocates the output itself and returns its length, so the bytes are copied out
// before WebPFree releases them. The stride is w * 4 because rows are packed RGBA without padding.
Bytes webp(int w, int h) {
    Image img = filled(w, h);
    std::uint8_t* out = nullptr;
    std::size_t n = WebPEncodeLosslessRGBA(img.rgba.data(), w, h, w * 4, &out);
    Bytes bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

// A 1x1 GIF whose one frame is the given block; frames repeats it.
Bytes gif(int frames, std::string_view trailer = ";") {
    // The length is given because the literal holds zero bytes: built from the bare pointer, the
    // string would end at the first of them. The 19 here and the 15 of the frame must follow any
    // edit to the literals.
    std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
    const std::string frame("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    // Each frame adds 15 bytes, so 601 frames come to 19 + 601 * 15 + 1 = 9035 bytes. That is far
    // below the 12 MiB limit, which leaves the frame count as the reason for a refusal.
    for (int i = 0; i < frames; ++i) g += frame;
    g += trailer;
    return Bytes(g.begin(), g.end());
}

// The format comes from the file's own header and not from its extension, so a test learns the
// real dimensions of what was stored. EXPECT is used because the ASSERT macros only work in
// functions that return void.
Image decoded(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    EXPECT_TRUE(bytes);
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    auto header = readImageHeader(data);
    EXPECT_TRUE(header);
    return *decodeImage(data, header->format);
}

TEST(UploadStore, PicturesBecomeTheirSizeVariants) {
    struct Case {
        const char* name;
        Bytes input;
        std::string original, medium, thumb;
        int mediumW, mediumH, thumbW, thumbH;
    };
    // The longer side is brought down to 1280 for the medium and 320 for the thumb, and the other
    // side is cut to a whole number, not rounded. For 1281 by 720 the thumb height is 720 * 320 /
    // 1281 = 179.85, stored as 179; for 300 by 1400 the thumb width is 68.57, stored as 68.
    const Case cases[] = {
        {"fits: the medium is the original", png(1280, 720), "original.png", "original.png", "thumb.jpg", 1280, 720, 320, 180},
        {"one pixel wider is scaled", png(1281, 720), "original.png", "medium.jpg", "thumb.jpg", 1280, 719, 320, 179},
        {"portrait", png(300, 1400), "original.png", "medium.jpg", "thumb.jpg", 274, 1280, 68, 320},
        {"transparency stays PNG", png(400, 200, 128), "original.png", "original.png",
         "thumb.png", 400, 200, 320, 160},
        {"a WebP source keeps a lossless original", webp(1500, 500), "original.png", "medium.jpg", "thumb.jpg", 1280, 426, 320, 106},
        {"a JPEG source is re-encoded", *encodeJPEGImage(filled(640, 480), 90), "original.jpg", "original.jpg", "thumb.jpg",
         640, 480, 320, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the count of one entry at the end holds whatever ran
        // before.
        TempFolder dir;
        UploadStore store(dir.path() / "uploads");
        auto added = store.Add(c.input, "shot.png", 250'000'000, 60);
        ASSERT_TRUE(added) << added.error().message();
        EXPECT_EQ(added->Original, c.original);
        EXPECT_EQ(added->Medium, c.medium);
        EXPECT_EQ(added->Thumb, c.thumb);
        auto medium = decoded(*store.Path(added->ID, added->Medium));
        EXPECT_EQ(medium.width, c.mediumW);
        EXPECT_EQ(medium.height, c.mediumH);
        auto thumb = decoded(*store.Path(added->ID, added->Thumb));
        EXPECT_EQ(thumb.width, c.thumbW);
        EXPECT_EQ(thumb.height, c.thumbH);

        // the size counts each file once, and the entry reads back as written
        std::int64_t onDisk = 0;
        // A set, because Medium and Original name the same file when the picture already fits. The
        // 1280 by 720 case has two files on disk, and adding up all three names would count
        // original.png twice.
        for (const auto& f : std::set<std::string>{added->Original, added->Medium, added->Thumb}) {
            onDisk += std::int64_t(std::filesystem::file_size(dir.path() / "uploads" / added->ID / f));
        }
        EXPECT_EQ(added->Size, onDisk);
        auto got = store.Get(added->ID);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Name, "shot.png");
        EXPECT_EQ(got->W, added->W);
        ASSERT_EQ(store.List().size(), 1u);
    }
}

TEST(UploadStore, RefusedPicturesLeaveNothingBehind) {
    struct Case {
        const char* name;
        Bytes input;
        int64_t budget;
        std::string error;
    };
    // These are 12,582,913 zero bytes, which are no picture either. Expecting the size message
    // therefore also fixes the order: length is checked before the format.
    Bytes big(12 * 1024 * 1024 + 1, 0);
    const Bytes small = png(8, 8);
    // A PNG keeps its width in bytes 16 to 19 and its height in 20 to 23, highest byte first:
    // 0x2710 is 10000 and 0x1388 is 5000. The pixel data still belongs to the 8 by 8 picture, so
    // the expected message has to come from the claimed dimensions, before any decoding fails.
    Bytes huge = small;
    // a header that claims 10000 by 5000 pixels
    huge[16] = 0, huge[17] = 0, huge[18] = 0x27, huge[19] = 0x10;
    huge[20] = 0, huge[21] = 0, huge[22] = 0x13, huge[23] = 0x88;
    // An empty error marks the case whose message holds a size that depends on the encoder. The
    // broken PNG keeps 40 bytes: its signature and header chunk take 33, so it is recognised as a
    // PNG and fails only when decoded. The 601 frames are one more than the budget allows.
    const Case cases[] = {
        {"empty", {}, 250'000'000, "that image is empty"},
        {"over 12 MiB", big, 250'000'000, "that image is larger than 12 MB"},
        {"not a picture", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 250'000'000,
         "that doesn't look like a PNG, JPEG, GIF or WebP image"},
        {"too many pixels", huge, 250'000'000, "that image is too large to process"},
        {"broken PNG", Bytes(small.begin(), small.begin() + 40), 250'000'000, "that image couldn't be read"},
        {"over the budget", png(1400, 900), 1000, ""},
        {"byte after the GIF trailer", gif(1, ";;"), 250'000'000, "gif trailer"},
        {"601 frames", gif(601), 250'000'000, "gif budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        UploadStore store(dir.path() / "uploads");
        auto added = store.Add(c.input, "x.png", c.budget, 60);
        ASSERT_FALSE(added);
        if (!c.error.empty()) {
            EXPECT_EQ(added.error().message(), c.error);
        } else {
            // Only the fixed parts are compared, as the encoded size may vary. The 1000-byte
            // budget is shown as 0 MB.
            EXPECT_TRUE(added.error().message().starts_with("that image needs 0.") &&
                        added.error().message().ends_with(" MB, more than the 0 MB upload limit")) << added.error().message();
        }
        EXPECT_TRUE(store.List().empty());
    }
}

// A GIF with one frame is stored as a still picture in another format, while one with two frames
// keeps its GIF files.
TEST(UploadStore, GIFsAnimateFromTwoFrames) {
    TempFolder dir;
    UploadStore store(dir.path() / "uploads");
    auto still = store.Add(gif(1), "one.gif", 250'000'000, 60);
    ASSERT_TRUE(still) << still.error().message();
    EXPECT_FALSE(still->Animated);
    EXPECT_NE(still->Original, "original.gif");

    const Bytes two = gif(2);
    auto moving = store.Add(two, "two.gif", 250'000'000, 60);
    ASSERT_TRUE(moving) << moving.error().message();
    EXPECT_TRUE(moving->Animated);
    EXPECT_EQ(moving->Original, "original.gif");
    EXPECT_EQ(moving->Medium, "medium.gif");
    // The animated original must be the input byte for byte, since re-encoding could lose frames
    // or timing.
    auto kept = readFile(*store.Path(moving->ID, "original.gif"));
    EXPECT_EQ(*kept, std::string(two.begin(), two.end()));
    EXPECT_EQ(ctypeFor(moving->Medium), "image/gif");
}

TEST(UploadStore, IdsAndFileNamesAreChecked) {
    TempFolder dir;
    UploadStore store(dir.path() / "uploads");
    auto u = store.Add(png(40, 30), "a.png", 250'000'000, 60);
    ASSERT_TRUE(u);
    std::string upper = u->ID;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Each id breaks one rule: capitals, 31 characters, and a path that climbs out of the folder.
    // The last drops three digits for the three characters it adds, so it still has 32 and length
    // alone can't refuse it.
    for (const std::string& id : {upper, u->ID.substr(1), std::string("../") + u->ID.substr(3)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(store.Get(id));
        EXPECT_FALSE(store.Path(id, u->Thumb));
        auto gone = store.Delete(id);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message(), "bad id");
    }
    EXPECT_FALSE(store.Path(u->ID, "thumb.jpeg"));
    // This file does exist in the entry's folder, but it is the record and not a variant, so Path
    // doesn't give it out.
    EXPECT_FALSE(store.Path(u->ID, "meta.json"));
    EXPECT_FALSE(store.Path(u->ID, "medium.png"));  // not written
    EXPECT_TRUE(store.Delete(std::string(32, 'a')));  // well formed, absent: no error
    EXPECT_TRUE(store.Delete(u->ID));
    EXPECT_TRUE(store.List().empty());
}

TEST(UploadStore, PruningKeepsPinsAndFreshStaging) {
    TempFolder dir;
    const auto folder = dir.path() / "uploads";
    UploadStore store(folder);
    auto old = store.Add(png(64, 64), "old.png", 250'000'000, 60);
    auto pinned = store.Add(png(64, 64), "pinned.png", 250'000'000, 60);
    auto fresh = store.Add(png(64, 64), "fresh.png", 250'000'000, 60);
    ASSERT_TRUE(old && pinned && fresh);
    // pin one by rewriting its meta.json as the store writes it
    Upload p = *pinned;
    p.Pinned = true;
    JsonWriter w;
    toJson(w, p);
    ASSERT_TRUE(writeFile(folder / p.ID / "meta.json", w.take()));

    // The age is set through the folder's modification time, after the folder is made, because
    // making it would set the time to now.
    auto stage = [&](const std::string& name, int minutesOld) {
        ASSERT_TRUE(makeDirs(folder / name));
        struct utimbuf times{};
        times.actime = times.modtime = std::time(nullptr) - minutesOld * 60;
        ASSERT_EQ(::utime((folder / name).c_str(), &times), 0);
    };
    // The two ages lie on either side of one hour, with a minute to spare each way for the time
    // the test itself takes.
    stage(".tmp-young", 59);
    stage(".tmp-stale", 61);

    // a budget below one picture: every unpinned entry goes, the newest included
    EXPECT_EQ(store.Prune(Time::now(), 1, 60), 2u);  // the stale staging folder is not an entry
    // The pinned picture alone is still over the budget of one byte, yet a second run removes
    // nothing.
    EXPECT_EQ(store.Prune(Time::now(), 1, 60), 0u);
    auto left = store.List();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ID, p.ID);
    EXPECT_TRUE(std::filesystem::exists(folder / ".tmp-young"));
    EXPECT_FALSE(std::filesystem::exists(folder / ".tmp-stale"));

    // an entry whose meta.json names another id is no entry at all
    auto other = store.Add(png(8, 8), "x.png", 250'000'000, 60);
    ASSERT_TRUE(other);
    Upload lying = *other;
    // The false id is well formed, so only the mismatch with the folder's name can hide the entry.
    lying.ID = std::string(32, 'b');
    JsonWriter lw;
    toJson(lw, lying);
    ASSERT_TRUE(writeFile(folder / other->ID / "meta.json", lw.take()));
    EXPECT_FALSE(store.Get(other->ID));
    EXPECT_EQ(store.List().size(), 1u);
}

TEST(UploadStore, NamesAndTypes) {
    struct NameCase {
        std::string in, out;
    };
    const NameCase names[] = {
        {"C:\\Users\\me\\shot\x01.png", "shot.png"},
        {"", "image"},
        {".", "image"},
        {"dir/", "image"},
        {std::string(100, 'n'), std::string(80, 'n') + "…"},
    };
    for (const auto& c : names) EXPECT_EQ(cleanName(c.in), c.out) << c.in;
    EXPECT_EQ(ctypeFor("medium.png"), "image/png");
    // Only the last path element counts, so the .gif in the folder name is ignored, and a name
    // without a known extension falls back to JPEG. The next line shows that a backslash separates
    // elements too.
    EXPECT_EQ(ctypeFor("a.gif/thumb"), "image/jpeg");
    EXPECT_EQ(ctypeFor("x\\original.gif"), "image/gif");
    EXPECT_EQ(newUploadID().size(), 32u);
}

// Entries written by earlier versions, read back.
std::string readingMeta(std::string_view id, std::string_view created, std::string_view medium = "medium.jpg") {
    // Doubled braces are fmt's escape for literal ones. The record has no "pinned" or "source"
    // member, and the listing test expects it to be read all the same.
    return fmt::format("{{\"id\":\"{}\",\"name\":\"a.jpg\",\"created\":\"{}\",\"size\":3,\"w\":2,\"h\":1,"
                       "\"thumb\":\"thumb.jpg\",\"medium\":\"{}\",\"original\":\"original.jpg\",\"animated\":false}}",
                       id, created, medium);
}

// The store works directly in the temporary folder, so entries can be laid out by hand without
// Add. `dir` must stay declared before `store`: members are built in that order, and the store's
// path is taken from it.
struct ReadingDir {
    ReadingDir() : store(dir.path()) {}
    // The folder name and the record are passed separately, so a test can make them disagree.
    void entry(const std::string& folder, const std::string& metaText) {
        fs::create_directories(dir.path() / folder);
        ASSERT_TRUE(writeFile(dir.path() / folder / "meta.json", metaText));
    }
    velkin::testing::TempDir dir;
    UploadStore store;
};

TEST(UploadStoreReading, ListsValidEntriesNewestFirst) {
    ReadingDir s;
    // The entries that must be skipped are dated April, later than both valid ones, so any that
    // slipped through would come first in the list.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    s.entry(a, readingMeta(a, "2026-01-01T10:00:00Z"));
    s.entry(b, readingMeta(b, "2026-03-01T10:00:00.25+02:00"));
    s.entry(c, readingMeta(d, "2026-04-01T10:00:00Z"));        // names another id
    s.entry(std::string(32, 'E'), readingMeta(std::string(32, 'E'), "2026-04-01T10:00:00Z"));  // capitals
    s.entry(".tmp-" + d, readingMeta(d, "2026-04-01T10:00:00Z"));  // being written
    s.entry(d, "{not json");
    // A plain file with a well-formed id as its name: an entry has to be a folder.
    ASSERT_TRUE(writeFile(s.dir.path() / std::string(32, 'f'), readingMeta(std::string(32, 'f'), "2026-04-01T10:00:00Z")));

    const auto list = s.store.List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, b);
    EXPECT_EQ(list[1].ID, a);
    EXPECT_EQ(list[1].Medium, "medium.jpg");
    EXPECT_EQ(list[1].W, 2);

    UploadStore missing(s.dir.path() / "nothing-here");
    EXPECT_TRUE(missing.List().empty());
}

TEST(UploadStoreReading, PathOnlyForWellFormedNamesOfRegularFiles) {
    ReadingDir s;
    const std::string id(32, 'a');
    s.entry(id, readingMeta(id, "2026-01-01T10:00:00Z"));
    // medium.jpeg and original.webp are really written, so their refusal below comes from the name
    // and not from a missing file.
    for (const char* f : {"medium.jpg", "medium.jpeg", "thumb.png", "original.webp"})
        ASSERT_TRUE(writeFile(s.dir.path() / id / f, "x"));
    fs::create_directories(s.dir.path() / id / "original.gif");
    // The link leads to a file that Path accepts under its own name, so it is refused for being a
    // link.
    fs::create_symlink(s.dir.path() / id / "medium.jpg", s.dir.path() / id / "original.png");

    struct Case {
        std::string id, file;
        bool found;
    } cases[] = {
        {id, "medium.jpg", true},
        {id, "thumb.png", true},
        {id, "medium.jpeg", false},     // no variant name
        {id, "original.webp", false},
        {id, "original.gif", false},    // a folder
        {id, "original.png", false},    // a link
        {id, "original.jpg", false},    // not there
        {id, "../" + id + "/medium.jpg", false},
        {std::string(32, 'A'), "medium.jpg", false},
        {std::string(31, 'a'), "medium.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + "/" + c.file);
        auto p = s.store.Path(c.id, c.file);
        EXPECT_EQ(p.has_value(), c.found);
        if (p) {
            EXPECT_EQ(*p, s.dir.path() / c.id / c.file);
        }
    }
}

TEST(CleanName, KeepsTheLastElementWithoutControlCharacters) {
    // Control characters go before the dots are checked: "..\x01" becomes ".." and then "image",
    // while "..." is an ordinary name. The literal with \x01 is split because a hex escape would
    // take the following b as another digit. At 80 characters a name is kept whole; at 81 it is
    // cut to 80 and gets an ellipsis.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"C:\\Users\\me\\Desktop\\photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"a\x01" "b\x7f" "c\n.txt", "abc.txt"},
        {"", "image"},
        {".", "image"},
        {"..", "image"},
        {"shots/..", "image"},
        {"..\x01", "image"},
        {"...", "..."},
        {"/", "image"},
        {"dir/", "image"},
        {std::string(81, 'x'), std::string(80, 'x') + "\u2026"},
        {std::string(80, 'x'), std::string(80, 'x')},
        {"\u00e9t\u00e9.png", "\u00e9t\u00e9.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanName(c.in), c.out);
    }
}


}  // namespace
}  // namespace velkin
