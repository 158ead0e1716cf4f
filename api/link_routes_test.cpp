// The link preview and picture store routes over the router with a real App.
#include <gtest/gtest.h>

#include <string>

#include "api/routes_testing.h"
#include "core/app.h"
#include "platform/image.h"
#include "platform/json_read.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

// Adds two helpers to the shared fixture: a POST that carries a JSON body, and a way to put a real
// picture straight into one of the App's stores without going through a route.
class LinkRoutes : public RoutesOverApp {
protected:
    HttpResponse post(const std::string& path, std::string body) {
        return request("POST", path, {{"Content-Type", "application/json"}}, std::move(body));
    }
    // Every byte of the 40 by 30 pixel buffer is 255, so the picture is white and fully opaque;
    // its 4800 bytes are four per pixel. The store receives it as an encoded PNG.
    Upload storedPicture(UploadStore& store) {
        Image image{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 255)};
        auto added = store.Add(*encodePNGImage(image), "p.png", 100'000'000, 2);
        EXPECT_TRUE(added);
        return *added;
    }
};

// The ids are compared as an ordered list, so moving a source breaks this test just as adding or
// dropping one does. The oEmbed entry must stay last, and its imageHosts must be an empty array,
// not a missing member.
TEST_F(LinkRoutes, ProvidersListTheSourcesThenOEmbed) {
    auto res = request("GET", "/api/link/providers");
    ASSERT_EQ(res.status, 200);
    auto list = parseJson(res.body);
    ASSERT_TRUE(list && list->is_array());
    std::vector<std::string> ids;
    for (const auto& item : list->get_array()) {
        ids.emplace_back(item.at("id").get_string());
        EXPECT_TRUE(item.at("imageHosts").is_array());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"wikipedia", "github", "stackexchange", "osm", "hackernews", "oembed"}));
    EXPECT_EQ(list->get_array().back().at("name").get_string(),
              "oEmbed (YouTube, Vimeo, Flickr, SoundCloud, Reddit, X and about 330 more)");
    EXPECT_TRUE(list->get_array().back().at("imageHosts").get_array().empty());
}

// With the settings a new App starts with, even a plain https link gets the turned-off error. Once
// previews are enabled and saved, an ftp link is answered with status 400 and an error of its own.
TEST_F(LinkRoutes, PreviewAnswersTheCardOrItsError) {
    EXPECT_EQ(post("/api/link/preview", R"({"url":"https://example.com/"})").body,
              "{\"error\":\"link previews are turned off\"}\n");
    Settings s = app->store().Settings();
    s.Links.Enabled = true;
    ASSERT_TRUE(app->store().SetSettings(s));
    auto res = post("/api/link/preview", R"({"URL":"ftp://example.com/"})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"not a link we can preview\"}\n");
}

TEST_F(LinkRoutes, StoreFilesAreServedAndNothingElse) {
    const Upload u = storedPicture(app->media.preview);
    const std::string path = "/api/media/f/preview/" + u.ID + "/" + u.Thumb;
    auto res = request("GET", path);
    ASSERT_EQ(res.status, 200);
    // An opaque picture gets a JPEG thumbnail although it was stored from a PNG, so the type
    // follows the served file and not the original.
    EXPECT_EQ(res.headers.get("Content-Type"), "image/jpeg");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.get("Cache-Control"), "private, max-age=3600");
    // Both ends of a byte range count, so 0-9 asks for ten bytes.
    auto part = request("GET", path, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 10u);

    // The misses cover a store name this route doesn't serve, an id that sits in the other store,
    // the store's own meta.json, a thumbnail under the wrong extension, an escaped slash inside
    // the file name and an id in capitals. They must share one body, so the answer doesn't tell
    // which part was wrong.
    for (const std::string& miss : {"/api/media/f/uploads/" + u.ID + "/" + u.Thumb, "/api/media/f/kept/" + u.ID + "/" + u.Thumb,
                                    "/api/media/f/preview/" + u.ID + "/meta.json", "/api/media/f/preview/" + u.ID + "/thumb.webp",
                                    "/api/media/f/preview/" + u.ID + "/x%2Fthumb.jpg",
                                    "/api/media/f/preview/" + std::string(32, 'A') + "/" + u.Thumb}) {
        SCOPED_TRACE(miss);
        auto got = request("GET", miss);
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, "404 page not found\n");
    }
}

TEST_F(LinkRoutes, KeptPicturesListPinAndDelete) {
    auto empty = request("GET", "/api/media");
    EXPECT_EQ(empty.body, "{\"items\":[],\"total\":0,\"cap\":250000000,\"days\":30}\n");

    // The picture starts in the preview store, and keep moves it on under the same id: the pin,
    // list and delete steps below still use u.ID.
    const Upload u = storedPicture(app->media.preview);
    auto kept = post("/api/media/keep", R"({"id":")" + u.ID + R"("})");
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_NE(kept.body.find("\"store\":\"kept\""), std::string::npos);
    EXPECT_EQ(post("/api/media/pin", R"({"id":")" + u.ID + R"(","pinned":true})").body, "{\"ok\":true}\n");
    auto listed = parseJson(request("GET", "/api/media").body);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->at("items").get_array().size(), 1u);
    EXPECT_TRUE(listed->at("items").get_array()[0].at("pinned").get_bool());
    EXPECT_EQ(listed->at("total").to_number<std::int64_t>(), u.Size);

    // An id in capitals is refused as malformed, while 32 small letters have the right form and
    // get as far as "not found".
    std::string upper = u.ID;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(post("/api/media/delete", R"({"id":")" + upper + R"("})").body, "{\"error\":\"bad id\"}\n");
    EXPECT_EQ(post("/api/media/pin", R"({"id":")" + std::string(32, 'a') + R"(","pinned":true})").body,
              "{\"error\":\"not found\"}\n");
    EXPECT_EQ(post("/api/media/delete", R"({"id":")" + u.ID + R"("})").body, "{\"ok\":true}\n");
    // Deleting an id that is already gone still answers ok, so a repeated delete is no error,
    // unlike pinning an unknown id.
    EXPECT_EQ(post("/api/media/delete", R"({"id":")" + u.ID + R"("})").body, "{\"ok\":true}\n");
    EXPECT_TRUE(app->media.kept.List().empty());
}

}  // namespace
}  // namespace velkin
