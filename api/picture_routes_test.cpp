// The upload list and the variant files over the router, with a real App and picture store in
// a temp folder.
#include "api/picture_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/routes.h"
#include "api/routes_testing.h"
#include "core/app.h"
#include "platform/http/http_testing.h"
#include "platform/image.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

Bytes picture(int w, int h, std::uint8_t alpha) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t(w) * std::size_t(h) * 4, alpha);
    return *encodePNGImage(img);
}

class PictureRoutes : public RoutesOverApp {
protected:
    HttpResponse get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return request("GET", std::move(path), std::move(headers));
    }
};

TEST_F(PictureRoutes, TheListDescribesEveryStoredPicture) {
    auto empty = boost::json::parse(get("/api/uploads").body).as_object();
    EXPECT_TRUE(empty.at("uploads").as_array().empty());
    EXPECT_EQ(empty.at("total").as_int64(), 0);
    EXPECT_EQ(empty.at("cap").as_int64(), 250'000'000);
    EXPECT_EQ(empty.at("days").as_int64(), 60);

    app->fileBase = [](const HttpRequest&) { return std::string("http://192.0.2.7:8687"); };
    auto added = app->AddUpload(picture(1400, 700, 200), "graph.png");
    ASSERT_TRUE(added) << added.error().message();
    auto list = boost::json::parse(get("/api/uploads").body).as_object();
    const auto& views = list.at("uploads").as_array();
    ASSERT_EQ(views.size(), 1u);
    const auto& v = views[0].as_object();
    EXPECT_EQ(v.at("id").as_string(), added->ID);
    EXPECT_EQ(v.at("name").as_string(), "graph.png");
    EXPECT_EQ(v.at("w").as_int64(), 1400);
    EXPECT_EQ(v.at("thumb").as_string(), "/api/uploads/" + added->ID + "/thumb");
    // a translucent picture keeps PNG variants, and its public link names the medium file
    EXPECT_EQ(v.at("links").as_object().at("medium").as_string(),
              "http://192.0.2.7:8687/f/local/" + added->ID + "/medium.png");
    EXPECT_EQ(list.at("total").as_int64(), added->Size);
    EXPECT_EQ(list.at("share").as_object().at("base").as_string(), "http://192.0.2.7:8687");
}

TEST_F(PictureRoutes, VariantsAreServedByTheirOwnType) {
    auto added = app->AddUpload(picture(1400, 700, 255), "graph.png");
    ASSERT_TRUE(added);
    struct Case {
        std::string path;
        int status;
        const char* type;
    };
    const std::string base = "/api/uploads/" + added->ID;
    const Case cases[] = {
        {base + "/thumb", 200, "image/jpeg"},
        {base + "/medium", 200, "image/jpeg"},
        {base + "/original", 200, "image/png"},
        {base + "/meta", 404, "text/plain; charset=utf-8"},
        {base + "/original.png", 404, "text/plain; charset=utf-8"},
        {"/api/uploads/" + std::string(32, 'c') + "/thumb", 404, "text/plain; charset=utf-8"},
        {"/api/uploads/" + added->ID.substr(2) + "/thumb", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("Content-Type"), c.type);
        if (c.status == 200) {
            EXPECT_EQ(r.headers.get("Cache-Control"), "private, max-age=3600");
            auto header = readImageHeader(asBytes(r.bytes()));
            ASSERT_TRUE(header);
        }
    }
    auto part = get(base + "/thumb", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.bytes().size(), 10u);
}

}  // namespace
}  // namespace velkin
