// Pasted pictures through the real binary: POST /api/uploads with PNG, JPEG and an animated GIF,
// a body one byte over the guard's cut, deleting (a malformed id refused) and clearing.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/image.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"

namespace velkin::enginetest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds a GIF from a fixed head, the same frame repeated, and a closing ";". gif(3) is 19 + 3 *
// 15 + 1 = 65 bytes long.
std::string gif(int frames) {
    // The length is given because the literal contains null bytes; without it the string would end
    // at the first one. The same holds for the frame below, and both numbers must follow any
    // change to the bytes.
    std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00", 19);
    const std::string frame("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
    for (int i = 0; i < frames; ++i) g += frame;
    return g + ";";
}

// Encodes a plain 64 by 48 picture of four bytes per pixel, 12288 bytes in all. A failed encoding
// gives an empty string.
std::string picture(bool jpeg) {
    Image image{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 200)};
    auto bytes = jpeg ? encodeJPEGImage(image, 90) : encodePNGImage(image);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(PastedPictures, AreStoredListedDeletedAndCleared) {
    auto engine = ServingEngine::start();
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    // Sends one request and hands back the reply. If the request itself fails, the failure is
    // recorded and an empty Reply returned, so callers need no check of their own before reading
    // the status.
    auto call = [&](std::string_view method, std::string target, std::string_view body, std::string type) {
        Fields headers{{"Host", fmt::format("127.0.0.1:{}", port)}, {"Content-Type", type}};
        auto reply = fetch(port, method, target, headers, body);
        EXPECT_TRUE(reply) << target << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    };

    std::vector<std::string> ids;
    struct Case {
        const char* name;
        std::string body, type;
        bool animated;
        std::string original;
    } cases[] = {
        {"shot.png", picture(false), "image/png", false, "original.png"},
        {"photo.jpg", picture(true), "image/jpeg", false, "original.jpg"},
        {"moving.gif", gif(3), "application/octet-stream", true, "original.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply added = call("POST", std::string("/api/uploads?name=") + c.name, c.body, c.type);
        ASSERT_EQ(added.status, 200) << added.body;
        auto view = boost::json::parse(added.body).as_object();
        EXPECT_EQ(view["name"].as_string(), c.name);
        EXPECT_EQ(view["animated"].as_bool(), c.animated);
        const std::string id(view["id"].as_string());
        ids.push_back(id);
        EXPECT_TRUE(std::string(view["links"].at("original").as_string()).ends_with("/" + id + "/" + c.original));
        Reply original = call("GET", "/api/uploads/" + id + "/original", "", "application/json");
        EXPECT_EQ(original.status, 200);
        // The animated picture must come back byte for byte; for the still ones just the status is
        // checked.
        if (c.animated) {
            EXPECT_EQ(original.body, c.body);
        }
    }

    // The body is nothing but "x", so it is no picture either. Getting 413 instead of the 400 of
    // the next case shows that the size is judged before the content.
    Reply tooBig = call("POST", "/api/uploads?name=big.png", std::string(12'648'449, 'x'), "image/png");
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.body, "{\"error\":\"that attachment is larger than 12 MB\"}\n");
    // The reverse of the GIF case: a declared image/png does not help when the bytes are plain
    // text.
    Reply notAPicture = call("POST", "/api/uploads?name=a.txt", "hello", "image/png");
    EXPECT_EQ(notAPicture.status, 400);
    EXPECT_EQ(notAPicture.body, "{\"error\":\"that doesn't look like a PNG, JPEG, GIF or WebP image\"}\n");

    // Asks the engine for its list each time it is called, so the counts below follow what is
    // really stored after each step.
    auto listed = [&] {
        Reply list = call("GET", "/api/uploads", "", "application/json");
        return boost::json::parse(list.body).as_object()["uploads"].as_array().size();
    };
    EXPECT_EQ(listed(), 3u);

    std::string upper = ids[0];
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    Reply badID = call("POST", "/api/uploads/delete", R"({"id":")" + upper + R"("})", "application/json");
    EXPECT_EQ(badID.status, 400);
    EXPECT_EQ(badID.body, "{\"error\":\"bad id\"}\n");
    // Still three, so the refused delete removed nothing.
    EXPECT_EQ(listed(), 3u);
    Reply deleted = call("POST", "/api/uploads/delete", R"({"id":")" + ids[0] + R"("})", "application/json");
    EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
    EXPECT_EQ(listed(), 2u);
    // Deleting takes the derived files' addresses away too: the thumbnail of the deleted picture
    // is no longer found.
    EXPECT_EQ(call("GET", "/api/uploads/" + ids[0] + "/thumb", "", "application/json").status, 404);

    // Two pictures are left at this point, so the zero below comes from the clearing and not from
    // the delete before it.
    Reply cleared = call("POST", "/api/uploads/clear", "{}", "application/json");
    EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
    EXPECT_EQ(listed(), 0u);
}

}  // namespace
}  // namespace velkin::enginetest
