// Linked pictures from allowed hosts: fetched once into the preview store, found again by
// address, kept among the attachments within their limit, and the stores' limits.
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "core/secrets.h"
#include "links/link_test_app.h"
#include "platform/image.h"

namespace velkin {
namespace {

using testing::answer;
using testing::OutsideWorld;

std::string png(int w, int h) { return testing::testPNG(w, h, 90); }

// Noise does not compress: its stored variants take well over 1 MB.
const std::string& bigPicture() {
    // Built on first use and shared by later calls, since making and encoding the noise is the
    // costly part.
    static const std::string bytes = [] {
        Image image{700, 700, std::vector<std::uint8_t>(700 * 700 * 4)};
        // A fixed seed gives the same picture on each run. The unsigned product wraps, and the
        // cast keeps only bits 16 to 23 of each new value.
        std::uint32_t x = 12345;
        for (auto& b : image.rgba) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
        // Every fourth byte is alpha; 255 makes the picture opaque, so the noise in the colours is
        // what has to be stored.
        for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
        auto encoded = encodePNGImage(image);
        return std::string(encoded->begin(), encoded->end());
    }();
    return bytes;
}

class MediaPictures : public ::testing::Test {
protected:
    MediaPictures()
        : world({"pics.example", "other.example"}, [](HttpRequest& r, const std::string&) {
              // A path that ends in ".png" but answers HTML, to show that the content decides and
              // not the name.
              if (r.path() == "/page.png") return answer(200, "<html>not a picture</html>");
              return answer(200, png(64, 48), "image/png");
          }) {}

    void SetUp() override { openApp(); }
    // Kept apart from SetUp so that a test can open a second App on the same folder. Only
    // pics.example is allowed; other.example is served too, so its refusal must come from the host
    // list.
    void openApp() {
        app = testing::appForLinks(dir.path(), world);
        Settings s = app->store().Settings();
        s.Media.Hosts = std::vector<std::string>{"pics.example"};
        ASSERT_TRUE(app->store().SetSettings(s));
    }

    OutsideWorld world;
    testing_support::TempFolder dir;
    std::unique_ptr<App> app;
};

TEST_F(MediaPictures, FetchedOnceThenKept) {
    const std::string address = world.url("pics.example", "/photos/cat.png?size=l");
    auto first = app->MediaPreview(address);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->store, "preview");
    // The query is cut from the name but stays in the source, because the whole address is the key
    // for finding the picture again.
    EXPECT_EQ(first->upload.Name, "cat.png");
    EXPECT_EQ(first->upload.Source, address);
    auto again = app->MediaPreview(address);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->upload.ID, first->upload.ID);
    // The second call was answered from the store, without a request.
    EXPECT_EQ(world.asked("pics.example /photos/cat.png?size=l"), 1);

    auto kept = app->MediaKeep(first->upload.ID);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->store, "kept");
    EXPECT_EQ(kept->upload.ID, first->upload.ID);
    // Keeping moves the picture instead of copying it, and the id stays the same.
    EXPECT_TRUE(app->media.preview.List().empty());
    auto keptAgain = app->MediaKeep(first->upload.ID);  // already kept: answered as it is
    ASSERT_TRUE(keptAgain);
    // The remembered id now leads to the kept store, which is looked in first.
    auto found = app->MediaPreview(address);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->store, "kept");

    JsonWriter w;
    toJson(w, *found);
    const std::string id = found->upload.ID;
    // The addresses must follow the store that holds the picture now, so "preview" may not linger
    // in them.
    EXPECT_NE(w.text().find(R"("store":"kept","thumbUrl":"/api/media/f/kept/)" + id + "/" + found->upload.Thumb + "\""),
              std::string::npos)
        << w.text();
}

TEST_F(MediaPictures, KeptPictureFoundAfterRestartByItsSource) {
    const std::string address = world.url("pics.example", "/a.png");
    auto first = app->MediaPreview(address);
    ASSERT_TRUE(first);
    ASSERT_TRUE(app->MediaKeep(first->upload.ID));
    // The counterpart: a picture that was opened but never kept.
    const std::string previewOnly = world.url("pics.example", "/b.png");
    ASSERT_TRUE(app->MediaPreview(previewOnly));

    // The old App must be gone before the new one opens the folder. The assignment in openApp
    // alone would build the new App first and destroy the old one after.
    app.reset();
    openApp();

    auto kept = app->MediaPreview(address);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->store, "kept");
    // Still one request: the kept record was found by its stored source.
    EXPECT_EQ(world.asked("pics.example /a.png"), 1);
    ASSERT_TRUE(app->MediaPreview(previewOnly));
    // Previews are not searched by source, so after the restart this one is fetched a second time.
    EXPECT_EQ(world.asked("pics.example /b.png"), 2);
}

TEST_F(MediaPictures, NamesAndRefusals) {
    struct Case {
        std::string address;
        const char* nameOrError;
        bool ok;
    };
    // Addresses without a last path element take the host as name, and a trailing slash is dropped
    // before the name is taken. The other three fail on the host list, the scheme and the content.
    const Case cases[] = {
        {world.url("pics.example", "/"), "pics.example", true},
        {world.url("pics.example", "///"), "pics.example", true},
        {world.url("pics.example", "/albums/summer/"), "summer", true},
        {world.url("other.example", "/x.png"), "that host isn't allowed", false},
        {"http://pics.example:" + std::to_string(world.port()) + "/x.png", "only https links can be previewed", false},
        {world.url("pics.example", "/page.png"), "that doesn't look like a PNG, JPEG, GIF or WebP image", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = app->MediaPreview(c.address);
        ASSERT_EQ(bool(got), c.ok);
        EXPECT_EQ(c.ok ? got->upload.Name : got.error().message(), c.nameOrError);
    }
    // The host was refused before a request went out, not after.
    EXPECT_EQ(world.asked("other.example /x.png"), 0);
}

TEST_F(MediaPictures, KeepingWithinTheLimit) {
    Settings s = app->store().Settings();
    // One MB here is 1,000,000 bytes.
    s.Media.MaxMB = 1;
    ASSERT_TRUE(app->store().SetSettings(s));
    // Added straight to the store with a budget of 100 MB, so that only the attachments limit can
    // refuse it.
    auto big = app->media.preview.Add(asBytes(bigPicture()), "big.png", 100'000'000, 2);
    ASSERT_TRUE(big) << big.error().message();
    // Guards the test itself: with a smaller picture the refusal below would prove nothing.
    ASSERT_GT(big->Size, 1'000'000);
    auto refused = app->MediaKeep(big->ID);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "that image is larger than your attachments limit");
    // The picture was moved before its size was checked, so after the refusal neither store has
    // it.
    EXPECT_TRUE(app->media.kept.List().empty());
    EXPECT_TRUE(app->media.preview.List().empty());

    auto pruned = app->MediaPreview(world.url("pics.example", "/c.png"));
    ASSERT_TRUE(pruned);
    // Deleting the preview stands for its expiry between opening and keeping.
    ASSERT_TRUE(app->media.preview.Delete(pruned->upload.ID));
    auto expired = app->MediaKeep(pruned->upload.ID);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "that preview has expired; open it again");
    // An id that is really a path gets its own error, distinct from the one for an expired
    // preview.
    auto bad = app->MediaKeep("../etc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad id");
}

TEST_F(MediaPictures, LimitsAndHosts) {
    Settings s = app->store().Settings();
    // Zero counts as not set, so the defaults apply.
    s.Media.MaxMB = 0;
    s.Media.ExpireDays = 0;
    ASSERT_TRUE(app->store().SetSettings(s));
    EXPECT_EQ(app->mediaLimits().budget, 250'000'000);
    EXPECT_EQ(app->mediaLimits().days, 30);
    s.Media.MaxMB = 5;
    s.Media.ExpireDays = 3;
    ASSERT_TRUE(app->store().SetSettings(s));
    EXPECT_EQ(app->mediaLimits().budget, 5'000'000);
    EXPECT_EQ(app->mediaLimits().days, 3);

    // previews off: the media hosts alone; on: the sources' picture hosts follow, unless off
    EXPECT_EQ(app->mediaHosts(), std::vector<std::string>{"pics.example"});
    s.Links.Enabled = true;
    // "github" is off, so none of its picture hosts may appear. The user's own hosts come first
    // and the remaining sources' hosts follow.
    s.Links.Off = std::vector<std::string>{"github"};
    ASSERT_TRUE(app->store().SetSettings(s));
    EXPECT_EQ(app->mediaHosts(), (std::vector<std::string>{"pics.example", "upload.wikimedia.org", "i.sstatic.net"}));
}

}  // namespace
}  // namespace velkin

