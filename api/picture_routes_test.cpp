// The upload list and the variant files over the router, with a real App and picture store in
// a temp folder.
#include "api/picture_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/routes.h"
#include "api/routes_testing.h"
#include "core/app.h"
#include "platform/http/http_testing.h"
#include "platform/http/server.h"
#include "platform/image.h"
#include "server/picture_share.h"

namespace velkin {
namespace {

using testing_support::RoutesOverApp;

// Fills the four channels of every pixel with the same value, so alpha also sets the color: 255
// gives opaque white, 200 a translucent light grey. The choice decides whether the variants become
// JPEG or PNG.
Bytes picture(int w, int h, std::uint8_t alpha) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t(w) * std::size_t(h) * 4, alpha);
    return *encodePNGImage(img);
}

// Shortens GET requests, with optional headers such as Range.
class PictureRoutes : public RoutesOverApp {
protected:
    HttpResponse get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return request("GET", std::move(path), std::move(headers));
    }
};

// Looks at the list before and after one upload, so both the empty form and the description of a
// picture are fixed.
TEST_F(PictureRoutes, TheListDescribesEveryStoredPicture) {
    auto empty = boost::json::parse(get("/api/uploads").body).as_object();
    EXPECT_TRUE(empty.at("uploads").as_array().empty());
    EXPECT_EQ(empty.at("total").as_int64(), 0);
    // The cap and the 60 days come from the settings a new App starts with.
    EXPECT_EQ(empty.at("cap").as_int64(), 250'000'000);
    EXPECT_EQ(empty.at("days").as_int64(), 60);

    // The hook is asked while the list is written, not when the picture is stored, so it has to be
    // in place before the second list request.
    app->fileBase = [](const HttpRequest&) { return std::string("http://192.0.2.7:8687"); };
    // Alpha 200 makes the picture translucent, which is what leads to "medium.png" in the link
    // below.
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
    // With a single picture the total equals its stored size, which the store itself reported.
    EXPECT_EQ(list.at("total").as_int64(), added->Size);
    EXPECT_EQ(list.at("share").as_object().at("base").as_string(), "http://192.0.2.7:8687");
}

TEST_F(PictureRoutes, VariantsAreServedByTheirOwnType) {
    // Opaque this time, so the thumbnail and medium size are JPEG while the original stays the PNG
    // it was.
    auto added = app->AddUpload(picture(1400, 700, 255), "graph.png");
    ASSERT_TRUE(added);
    // One address with the status and content type it must give.
    struct Case {
        std::string path;
        int status;
        const char* type;
    };
    const std::string base = "/api/uploads/" + added->ID;
    // The misses are a variant that doesn't exist, a file name where a variant name belongs, a
    // well-formed id that isn't stored and an id two characters short. They must all give the
    // plain text 404.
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
            // Reading the header shows that the body really is a picture and not just labeled as
            // one.
            auto header = readImageHeader(asBytes(r.bytes()));
            ASSERT_TRUE(header);
        }
    }
    // Ten bytes for 0-9, as both ends count. This also covers the copied body, since a range is
    // answered from the short-lived tree too.
    auto part = get(base + "/thumb", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.bytes().size(), 10u);
}

// A free loopback address: listened on once and let go.
std::string freeAddress() {
    // Port 0 lets the system pick a free port. The listener closes when probe goes out of scope,
    // so the address returned has nobody behind it.
    auto probe = HttpServer::listen("127.0.0.1:0");
    EXPECT_TRUE(probe);
    return probe ? (*probe)->address() : std::string();
}

// The desktop's sharing wiring over a real listener, as start-up makes it, with every switch
// of the listener counted.
struct SharingOverApp {
    // The share hook holds this object by pointer, so the object must outlive the last call that
    // switches sharing. The two status hooks hold their own reference to the controller instead.
    // The file lookup finds nothing, since these tests need a listener that answers and no files
    // from it.
    SharingOverApp(App& app, const std::string& addr)
        : ctl(std::make_shared<ShareCtl>(addr, fileHandler([](std::string_view) { return nullptr; }))) {
        app.share = [this](bool on) {
            switched.push_back(on);
            ctl->Apply(on);
        };
        app.shareRunning = [c = ctl] { return c->Status().running; };
        app.shareError = [c = ctl] { return c->Status().error; };
        app.fileBase = [addr](const HttpRequest&) { return "http://" + addr; };
    }
    // Stops the listener at the end of the test. It calls the controller directly, so this switch
    // isn't recorded in switched.
    ~SharingOverApp() { ctl->Apply(false); }
    std::shared_ptr<ShareCtl> ctl;
    // Records the value of each call through app.share in order, which lets a test prove that no
    // call was made.
    std::vector<bool> switched;
};

TEST_F(PictureRoutes, TheSelfTestProbesTheListenerAsItIsAndNeverSwitchesItOn) {
    // Nothing listens here until sharing is applied, which is what the "refused" step depends on.
    const std::string addr = freeAddress();
    SharingOverApp sharing(*app, addr);
    auto selftest = [&] { return boost::json::parse(get("/api/uploads/selftest").body).as_object(); };

    // Changes the stored setting alone, without applying it, so the wish and the listener's real
    // state can be made to differ.
    auto setShare = [&](bool on) {
        ASSERT_TRUE(app->store().UpdateSettings([on](Settings& s) -> Result<void> {
            s.Uploads.Share = on;
            return {};
        }));
    };
    // Sharing off: nothing probed, no problem named.
    setShare(false);
    auto off = selftest();
    EXPECT_EQ(off.at("ok"), false);
    EXPECT_EQ(off.at("enabled"), false);
    EXPECT_EQ(off.at("base").as_string(), "http://" + addr);
    EXPECT_FALSE(off.at("exe").as_string().empty());
    // The member must be absent and not empty: an empty problem is what a successful probe gives.
    EXPECT_FALSE(off.contains("problem"));

    // Sharing switched on in the store and a picture kept, but nothing has applied it yet: the
    // self test finds nobody listening and leaves it so.
    setShare(true);
    // Adds to the store directly because the App's AddUpload would apply sharing and start the
    // listener too early.
    ASSERT_TRUE(app->uploads.Add(picture(64, 64, 255), "a.png", 250'000'000, 60));
    auto refused = selftest();
    EXPECT_EQ(refused.at("ok"), false);
    EXPECT_EQ(refused.at("enabled"), true);
    EXPECT_EQ(refused.at("problem").as_string(), "refused");
    // The central check: the probe reported the refusal without a single call to the share hook,
    // neither on nor off.
    EXPECT_TRUE(sharing.switched.empty());
    EXPECT_FALSE(sharing.ctl->Status().running);

    // Once the settings' rule is applied the listener answers as itself.
    app->applyShare();
    ASSERT_TRUE(sharing.ctl->Status().running);
    auto ok = selftest();
    EXPECT_EQ(ok.at("ok"), true);
    EXPECT_EQ(ok.at("problem").as_string(), "");
    // Exactly one switch, made by applyShare; the second self test added none.
    EXPECT_EQ(sharing.switched, std::vector<bool>{true});
    auto share = boost::json::parse(get("/api/uploads").body).as_object().at("share").as_object();
    EXPECT_EQ(share.at("running"), true);
    EXPECT_EQ(share.at("error").as_string(), "");
}

TEST_F(PictureRoutes, ATakenSharePortIsReportedWithItsListenFailure) {
    // Must live to the end of the test, since it is what keeps the port taken.
    auto holder = HttpServer::listen("127.0.0.1:0");
    ASSERT_TRUE(holder);
    // Wired up before the upload, because AddUpload reaches the listener through these hooks.
    SharingOverApp sharing(*app, (*holder)->address());
    ASSERT_TRUE(app->store().UpdateSettings([](Settings& s) -> Result<void> {
        s.Uploads.Share = true;
        return {};
    }));
    auto added = app->AddUpload(picture(64, 64, 255), "a.png");  // applies sharing: the port is taken
    // The upload succeeds although sharing could not start, so a taken port doesn't cost the user
    // the picture.
    ASSERT_TRUE(added);
    auto answer = boost::json::parse(get("/api/uploads/selftest").body).as_object();
    EXPECT_EQ(answer.at("ok"), false);
    // "port" and not "refused": the listener's own failure is reported and no probe is made. The
    // holder does listen on that address, so a probe would have met the wrong server.
    EXPECT_EQ(answer.at("problem").as_string(), "port");
    EXPECT_NE(answer.at("detail").as_string().find("address already in use"), std::string::npos)
        << answer.at("detail");
    // the list says so too, for the dialog's note
    auto share = boost::json::parse(get("/api/uploads").body).as_object().at("share").as_object();
    EXPECT_EQ(share.at("running"), false);
    // Both routes read the same shareError hook, so the dialog and the self test show the same
    // text.
    EXPECT_EQ(share.at("error"), answer.at("detail"));
}

}  // namespace
}  // namespace velkin
