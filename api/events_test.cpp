/*
 * Checks the avatar, add-on and event stream functions by calling them directly, without a Router
 * or a Host. The fixture builds a fresh App over a temporary folder for each test, and the tests
 * put files into that folder or publish through the App's hub. A TestExchange plays the client: it
 * supplies the request and collects what is streamed after the first answer.
 */
#include "api/events.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"

namespace velkin {
namespace {

using testing_support::spit;
using testing_support::TempFolder;

// SetUp stops at a failed ASSERT and GoogleTest then skips the test body, so the tests may use app
// without a null check.
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        ASSERT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(),
                          AppOptions{.clock = &clock});
    }
    HttpResponse avatar(std::string hash) {
        TestExchange exchange("GET", "/avatars/" + hash);
        // No router has matched the path here, so the hash that serveAvatar reads as a path value
        // must be set by hand.
        exchange.request().setParam("hash", hash);
        return serveAvatar(*app, exchange.request());
    }

    // The order of these members matters. They are destroyed in reverse, so the App goes first,
    // while the clock it points to and the folder it works in still exist.
    TempFolder dir;
    FakeClock clock;
    std::unique_ptr<App> app;
};

const std::string hash(40, 'a');

// Bytes of a literal, NULs included.
template <std::size_t N>
std::string bin(const char (&bytes)[N]) {
    // N counts the literal's closing NUL, so one is taken off: the WebP row has N = 21 and gives
    // 20 bytes. Building the string from a plain pointer would stop at the first NUL, after 5
    // bytes.
    return std::string(bytes, N - 1);
}

TEST_F(Routes, AvatarsServeOnlyPicturesUnderTheirHash) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* type;  // nullptr: 404
    };
    // The refused rows include HTML and SVG, which can carry script. The AVI row shares its first
    // 8 bytes with the WebP row and differs only from offset 8, so a check for RIFF alone would
    // fail here.
    const Case cases[] = {
        {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
        {"jpeg", "\xff\xd8\xff\xe0 jfif", "image/jpeg"},
        {"gif87", "GIF87a...", "image/gif"},
        {"gif89", "GIF89a...", "image/gif"},
        {"webp", bin("RIFF\x10\0\0\0WEBPVP8 data"), "image/webp"},
        {"html", "<html><script>alert(1)</script>", nullptr},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", nullptr},
        {"riff but not webp", bin("RIFF\x10\0\0\0AVI LIST"), nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row writes to the same name, so the type has to come from the bytes now in the
        // file; neither the name nor an earlier answer can decide it.
        spit(app->avatarDir / hash, c.bytes);
        HttpResponse r = avatar(hash);
        if (!c.type) {
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "404 page not found\n");
            continue;
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("Content-Type"), c.type);
        // The age is one year, 365 × 86400 seconds. The next two headers keep a picture opened as
        // a page from running script and the browser from guessing another type.
        EXPECT_EQ(r.headers.get("Cache-Control"), "private, max-age=31536000, immutable");
        EXPECT_EQ(r.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
        EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, c.bytes);
    }
}

TEST_F(Routes, AvatarNamesOtherThanFortyLowerHexDigitsAre404) {
    // The content is a valid PNG signature, so the check on the bytes would let it pass. The last
    // two names in the list are 40 characters long, which leaves only their dots as a reason for
    // refusal.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    // Files under each name exist, so only the name check can refuse them.
    for (std::string name : {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'),
                             std::string(39, 'a') + ".", std::string(38, 'a') + ".."}) {
        SCOPED_TRACE(name);
        spit(app->avatarDir / name, png);
        EXPECT_EQ(avatar(name).status, 404);
    }
    EXPECT_EQ(avatar(std::string(40, 'b')).status, 404);  // no such file
    std::filesystem::create_directory(app->avatarDir / std::string(40, 'c'));
    EXPECT_EQ(avatar(std::string(40, 'c')).status, 404);  // unreadable as a file
}

TEST_F(Routes, AddonListIsEmptyWithoutAFolder) {
    EXPECT_EQ(toJsonText(addonList("")), "[]");
    EXPECT_EQ(toJsonText(addonList(dir / "no-such-folder")), "[]");
}

TEST_F(Routes, AddonListHidesSummaryServicesAndPrograms) {
    auto addons = dir / "addons";
    std::filesystem::create_directory(addons);
    spit(addons / "b-tickets.json", R"json({
        "triggers": [
            {"name": "Ticket", "pattern": "T-(\\d+)", "url": "https://t.example/{value}",
             "summary": {"url": "https://s.example", "key": "sekret"}},
            {"name": "Plain", "pattern": "P-\\d+", "url": ""}
        ],
        "devices": [{"name": "router", "pattern": "rt-\\d+", "actions": [
            {"label": "Ping", "run": "ping-it", "args": ["{value}"], "timeout": 5, "ref": "b-tickets.json#drouter#Ping"},
            {"label": "Open", "url": "https://r.example/{value}"}
        ]}],
        "actions": [{"on": ["ipv4"], "label": "Trace", "run": "trace.sh", "args": ["-n"]}]
    })json");
    // A file that can't be parsed must still be listed, with its error, and must not keep the
    // other file from loading.
    spit(addons / "a-broken.json", "{ not json");
    // The programs exist and are executable, so their names can't be absent from the answer merely
    // because the files are missing.
    for (const char* program : {"ping-it", "trace.sh"}) {
        spit(addons / program, "#!/bin/sh\n");
        std::filesystem::permissions(addons / program, std::filesystem::perms::owner_all);
    }
    spit(addons / "notes.txt", "not an add-on");

    auto list = addonList(addons);
    // Two entries mean that notes.txt and the programs were passed over. The broken file comes
    // first although it was written second, so the list follows the names.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].File, "a-broken.json");
    EXPECT_EQ(list[0].Name, "a-broken");
    EXPECT_FALSE(list[0].Error.empty());

    std::string json = toJsonText(list[1]);
    EXPECT_EQ(list[1].Name, "b-tickets");
    EXPECT_EQ(json.find("sekret"), std::string::npos);
    EXPECT_EQ(json.find("s.example"), std::string::npos);
    EXPECT_EQ(json.find("ping-it"), std::string::npos);
    EXPECT_EQ(json.find("trace.sh"), std::string::npos);
    EXPECT_EQ(json.find("\"args\""), std::string::npos);
    EXPECT_EQ(json.find("\"timeout\""), std::string::npos);
    EXPECT_NE(json.find("\"hasSummary\":true"), std::string::npos);
    EXPECT_NE(json.find("\"ref\":\"b-tickets.json#drouter#Ping\""), std::string::npos);
    // The page learns that an action runs something, but gets the fixed word "run" in place of the
    // program's name.
    EXPECT_NE(json.find("\"run\":\"run\""), std::string::npos);
    EXPECT_NE(json.find("\"url\":\"https://r.example/{value}\""), std::string::npos);
    // The search starts at "Plain", which follows "Ticket" in the file, so the flag found above
    // can't satisfy it: a trigger without a summary must not claim one.
    EXPECT_EQ(json.find("\"hasSummary\":true", json.find("\"Plain\"")), std::string::npos);
}

TEST_F(Routes, EventStreamStartsWithTheSnapshot) {
    TestExchange exchange("GET", "/api/events");
    HttpResponse head = serveEvents(*app, exchange.request());
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.starts_with("data: {\"data\":{\"accounts\":[],\"autoAway\":false,"));
    EXPECT_TRUE(head.body.ends_with(",\"type\":\"snapshot\"}\n\n"));
    app->hub.Publish("status", 1);
    // Exactly one frame is expected: the snapshot went out in the first answer's body and must not
    // be repeated on the stream.
    EXPECT_EQ(exchange.takeStreamed(), std::vector<std::string>{"data: {\"data\":1,\"type\":\"status\"}\n\n"});
    exchange.endStream();
    // Once the client has gone the hub must have dropped its subscriber, or ended streams would
    // pile up.
    EXPECT_EQ(app->hub.Count(), 0u);
}

}  // namespace
}  // namespace velkin
