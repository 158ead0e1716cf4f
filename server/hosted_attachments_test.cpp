// Identity users' pictures and files on the hosted service: publishing within the service's
// policy through a real client against our stand-in, and sending an attachment once per intent.
#include "server/hosted_attachments.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/app.h"
#include "core/secrets.h"
#include "platform/image.h"
#include "tests/support/tarnu_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

using testing::TarnuStandIn;

// Cases that need another intent replace leading characters with hex digits, which keeps the UUID
// form that publishing demands.
const std::string intent = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives "" for success, so one EXPECT_EQ can state either outcome.
std::string error(const auto& result) { return result ? std::string() : result.error().message(); }

// Fills all four channels of each pixel with the same value: 255 gives opaque white, 128 a half
// transparent grey.
Bytes picture(int w, int h, std::uint8_t alpha = 255) {
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.assign(std::size_t(w) * std::size_t(h) * 4, alpha);
    return *encodePNGImage(img);
}

// Builds a complete policy with one piece of text swapped. `from` must occur in it literally,
// otherwise replace throws on the failed find. The used_bytes of 1234 comes back as "total" in the
// listing test.
std::string policyWith(std::string_view from, std::string_view to) {
    std::string p = R"({"max_file_bytes":33554432,"contract_version":"0.2.0","allowed_kinds":["image","file"],)"
                    R"("allowed_content_types":["image/jpeg","image/png","image/gif","image/webp"],)"
                    R"("max_original_bytes":12582912,"max_bundle_bytes":40000000,"max_pixels":40000000,)"
                    R"("quota_bytes":1000000000,"used_bytes":1234,"retention_days":30,)"
                    R"("idempotency_retention_seconds":86400})";
    if (!from.empty()) p.replace(p.find(from), from.size(), to);
    return p;
}

// Gives each test a service and a client of its own, so attachments, recorded requests and policy
// changes don't carry over from one test to the next.
class HostedAttachments : public ::testing::Test {
protected:
    void SetUp() override {
        TarnuIdentity identity{service.base(), "user-1", "Ada"};
        std::string token = service.grantAccessToken();
        // The token callback ignores the identity it is given and returns the token granted above,
        // so no sign-in takes place in these tests.
        auto made = newTarnuClient(service.base(), identity,
                                   [token](const TarnuIdentity&) -> Result<std::string> { return token; }, TarnuHTTP{},
                                   true);
        ASSERT_TRUE(made) << error(made);
        client = *made;
    }
    // The image parts of the last create, by name.
    std::vector<std::string> lastParts() {
        // Takes the latest request to this path, so call it straight after a publish; with no
        // request recorded, back() would have nothing to return.
        auto seen = service.requestsTo("/api/v1/integrations/quorvel/attachments").back();
        auto parts = testing::parseMultipart(seen.headers.get("Content-Type"), seen.body);
        std::vector<std::string> names;
        // Starts at 1 to pass over the leading part, which is not an image. A body that can't be
        // parsed yields an empty list.
        for (std::size_t i = 1; parts && i < parts->size(); ++i) {
            const std::string& d = (*parts)[i].disposition;
            // Cuts out the text between the quotes. In `form-data; name="thumb"` the match is at
            // 11, the value starts at 11 + 6 = 17 and the closing quote is at 22, so the length is
            // 22 - 11 - 6 = 5.
            names.push_back(d.substr(d.find("name=\"") + 6, d.find('"', d.find("name=\"") + 6) - d.find("name=\"") - 6));
        }
        return names;
    }
    // The service keeps its request record for the whole test, so callers compare the count before
    // and after a step.
    std::size_t policyReads() { return service.requestsTo("/api/v1/integrations/quorvel/policy").size(); }

    // Declared before the client, so it is destroyed after it and the client never outlives the
    // server it talks to.
    TarnuStandIn service{std::string(40, 's')};
    std::shared_ptr<TarnuClient> client;
    const Time now = Time::date(2026, 12, 27, 10, 0, 0);
};

// The widths sit on either side of the edge: at 1280 the medium is the original itself and is left
// out, at 1281 it is a file of its own.
TEST_F(HostedAttachments, PicturesGoWithTheirVariantsAndTheMediumOnlyWhenItIsAFileOfItsOwn) {
    auto small = publishAttachment(*client, picture(1280, 720), "small.png", intent, now);
    ASSERT_TRUE(small) << error(small);
    EXPECT_EQ(lastParts(), (std::vector<std::string>{"original", "thumb"}));
    EXPECT_EQ(small->kind, "image");
    EXPECT_EQ(small->width, 1280);

    // A different intent is needed here, or the service would answer with the small picture's
    // attachment.
    auto large = publishAttachment(*client, picture(1281, 720), "large.png", "1" + intent.substr(1), now);
    ASSERT_TRUE(large) << error(large);
    EXPECT_EQ(lastParts(), (std::vector<std::string>{"original", "medium", "thumb"}));

    // The same intent again: the service answers with the same attachment.
    auto again = publishAttachment(*client, picture(1281, 720), "large.png", "1" + intent.substr(1), now);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, large->id);
    // Three publishes under two intents leave two attachments.
    EXPECT_EQ(service.attachmentCount(), 2u);

    JsonWriter w;
    writeAttachmentView(w, *large);
    auto view = boost::json::parse(w.take()).as_object();
    EXPECT_EQ(view.at("provider"), "tarnu-share");
    EXPECT_EQ(view.at("isFile"), false);
    EXPECT_EQ(view.at("medium"), view.at("links").at("medium"));
    EXPECT_EQ(view.at("links").at("download"), view.at("original"));
    EXPECT_EQ(view.at("created"), "2026-12-27T10:00:00Z");
}

TEST_F(HostedAttachments, PublishingKeepsWithinThePolicy) {
    // readsPolicy tells whether the case gets as far as asking the service: a bad intent must fail
    // before any request.
    struct Case {
        const char* name;
        std::string policy;
        Bytes bytes;
        std::string intent;
        std::string error;
        bool readsPolicy;
    };
    // Only "exactly max pixels" reaches creation, so the rows can share one intent without the
    // service answering one with another's attachment.
    const Case cases[] = {
        {"no intent", policyWith("", ""), picture(10, 10), "", "Upload intent is missing; retry the attachment", false},
        {"intent in braces", policyWith("", ""), picture(10, 10), "{" + intent + "}",
         "Upload intent is missing; retry the attachment", false},
        {"exactly max pixels", policyWith("\"max_pixels\":40000000", "\"max_pixels\":100"), picture(10, 10), intent, "", true},
        {"one pixel more", policyWith("\"max_pixels\":40000000", "\"max_pixels\":99"), picture(10, 10), intent,
         "Image exceeds Share's processing limit", true},
        {"original over its limit", policyWith("\"max_original_bytes\":12582912", "\"max_original_bytes\":10"),
         picture(10, 10), intent, "Image exceeds Share's upload limit", true},
        {"a translucent picture stays PNG", policyWith(R"(["image/jpeg","image/png","image/gif","image/webp"])", R"(["image/jpeg"])"),
         picture(10, 10, 128), intent, "Image format is not allowed by Share", true},
        {"not a picture", policyWith("", ""), Bytes{1, 2, 3}, intent, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.setPolicy(c.policy);
        const std::size_t before = policyReads();
        auto made = publishAttachment(*client, c.bytes, "p.png", c.intent, now);
        // Only the failure itself is expected here, because the wording belongs to prepareUpload.
        if (std::string(c.name) == "not a picture") {
            EXPECT_FALSE(made);  // the picture check's own text
        } else {
            EXPECT_EQ(error(made), c.error);
        }
        EXPECT_EQ(policyReads(), before + (c.readsPolicy ? 1 : 0));
    }
}

TEST_F(HostedAttachments, FilesKeepTheirNameAndTheSizeLimits) {
    const std::string tooBig = "File is empty or exceeds Share's upload limit (up to 32 MB)";
    Bytes one(1, 'x');
    auto made = publishFileAttachment(*client, one, "notes v2.txt", intent);
    ASSERT_TRUE(made) << error(made);
    EXPECT_EQ(made->filename, "notes v2.txt");
    EXPECT_EQ(made->kind, "file");
    EXPECT_TRUE(lastParts() == std::vector<std::string>{"original"});

    EXPECT_EQ(error(publishFileAttachment(*client, Bytes{}, "a", intent)), tooBig);
    // One byte over 32 MB, which breaks both the built-in limit and the policy's max_file_bytes of
    // the same size.
    EXPECT_EQ(error(publishFileAttachment(*client, Bytes((32 << 20) + 1, 'x'), "a", intent)), tooBig);
    // An empty name passes publishFileAttachment's own checks; the refusal comes out of
    // CreateAttachment.
    EXPECT_EQ(error(publishFileAttachment(*client, one, "", intent)), "invalid Tarnu Share upload metadata or intent");
    service.setPolicy(policyWith(R"("allowed_kinds":["image","file"])", R"("allowed_kinds":["image"])"));
    EXPECT_EQ(error(publishFileAttachment(*client, one, "a", intent)), tooBig);
}

TEST_F(HostedAttachments, ListingAndClearingGoPageByPage) {
    for (int i = 0; i < 60; ++i) {
        // Writes the counter over the first eight hex digits, so 59 gives "0000003b" and each of
        // the 60 files has its own intent.
        std::string key = fmt::format("{:08x}", i) + intent.substr(8);
        ASSERT_TRUE(publishFileAttachment(*client, Bytes(1, 'x'), "f", key));
    }
    auto first = listShareAttachments(*client, "", "", false);
    ASSERT_TRUE(first) << error(first);
    auto page = boost::json::parse(*first).as_object();
    EXPECT_EQ(page.at("uploads").as_array().size(), 50u);
    EXPECT_EQ(page.at("nextCursor"), "50");
    EXPECT_EQ(page.at("total"), 1234);
    EXPECT_EQ(page.at("share").at("provider"), "tarnu-share");
    // Of 60 files 10 remain after cursor "50", fewer than the 20 asked for, so there is no next
    // cursor.
    auto rest = boost::json::parse(*listShareAttachments(*client, "20", "50", true)).as_object();
    EXPECT_EQ(rest.at("uploads").as_array().size(), 10u);
    EXPECT_TRUE(rest.at("nextCursor").is_null());
    EXPECT_EQ(error(listShareAttachments(*client, "abc", "", false)), "Invalid page size");
    // Unlike "abc", 500 is a valid number, so this error comes from ListAttachments.
    EXPECT_EQ(error(listShareAttachments(*client, "500", "", false)), "invalid Tarnu Share page size");

    ASSERT_TRUE(clearShareAttachments(*client));
    EXPECT_EQ(service.attachmentCount(), 0u);
}

TEST(ImageSendOnce, AnIntentSendsOnceAndNeverServesAnotherMessage) {
    testing::TempDir dir;
    auto store = OpenStoreAt(dir.path(), memSecrets());
    ASSERT_TRUE(store);
    std::shared_ptr<App> app(App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::yes, Directory()));
    // Counts how often a callback really ran, which tells a send from an answer given without one.
    int sends = 0;
    auto ok = [&]() -> Result<void> {
        ++sends;
        return {};
    };
    auto failing = [&]() -> Result<void> {
        ++sends;
        return fail("connection lost");
    };
    const std::string other = "1" + intent.substr(1);
    EXPECT_EQ(error(app->sendImageOnce("", "f", ok)), "Image send intent missing");
    EXPECT_EQ(error(app->sendImageOnce(intent, "f", ok)), "");
    // The repeat of a finished send reports success without running the callback, so the count
    // stays at 1.
    EXPECT_EQ(error(app->sendImageOnce(intent, "f", ok)), "");
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(error(app->sendImageOnce(intent, "g", ok)), "Image send intent was already used for another message");
    // A failed send leaves its intent unusable: the connection may have dropped after the message
    // arrived. The next try is therefore refused although its callback would succeed, and the
    // count is 2, one success and one failure.
    EXPECT_EQ(error(app->sendImageOnce(other, "f", failing)), "connection lost");
    EXPECT_EQ(error(app->sendImageOnce(other, "f", ok)),
              "That send is pending or uncertain. Check the conversation before sending again.");
    EXPECT_EQ(sends, 2);

    // While the first send of an intent runs, its repeat is refused without sending.
    const std::string third = "2" + intent.substr(1);
    std::string nested;
    // Calls sendImageOnce from inside its own callback, so the callback must run without a lock
    // that the repeat needs. The outer callback doesn't count itself, hence still 2 sends.
    EXPECT_TRUE(app->sendImageOnce(third, "f", [&]() -> Result<void> {
        nested = error(app->sendImageOnce(third, "f", ok));
        return {};
    }));
    EXPECT_EQ(nested, "That send is pending or uncertain. Check the conversation before sending again.");
    EXPECT_EQ(sends, 2);
    app->Close();
}

}  // namespace
}  // namespace velkin
