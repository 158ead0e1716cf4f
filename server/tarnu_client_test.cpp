// The attachment service client against our stand-in of the service on loopback: what it
// sends, and every answer it must refuse.
#include "server/tarnu_client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/tarnu_stand_in.h"

namespace velkin {
namespace {

using testing::TarnuStandIn;

// Success gives an empty string, so comparing with "" asserts success and prints the message when
// that fails.
std::string error(const auto& result) { return result ? std::string() : result.error().message(); }

const std::string uuid = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

// Each test gets its own service, identity and client, so requests and answers set up in one test
// don't show in another.
class TarnuClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The identity must be set before make() runs, because make() passes it to newTarnuClient.
        identity = TarnuIdentity{service.base(), "user-1", "Ada"};
        client = make(service.base());
    }

    // A client whose token source hands out an access token the stand-in knows.
    std::shared_ptr<TarnuClient> make(const std::string& base, TarnuTokenSource source = {}) {
        // The source holds this, so a client made here must not be used after its fixture is gone.
        // The token is fetched at the first call and not when the client is made.
        if (!source) source = [this](const TarnuIdentity&) -> Result<std::string> { return token(); };
        auto made = newTarnuClient(base, identity, std::move(source), TarnuHTTP{}, true);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. A failure
        // therefore hands back a null client.
        EXPECT_TRUE(made) << error(made);
        return made ? *made : nullptr;
    }

    std::string token() {
        // Kept after the first grant, so a test can compare the Authorization header with token()
        // and see the same value.
        if (token_.empty()) token_ = service.grantAccessToken();
        return token_;
    }

    // Every request of one answer replaced.
    void answerWith(const std::string& path, HttpResponse response) {
        // The response is captured by value, since the handler is called after this function has
        // returned.
        service.answer("/api/v1/integrations/quorvel" + path, [response](const TarnuStandIn::Seen&) { return response; });
    }

    // A valid picture without a medium, which tests then change one field at a time. The data is
    // filler: the client checks its length and declared type and does not decode it.
    static TarnuBundle pictureBundle() {
        TarnuBundle b;
        b.idempotencyKey = uuid;
        b.metadata = {"cat.png", "image", 40, 30, false};
        b.original = {"image/png", std::string(100, 'o')};
        b.thumb = TarnuImage{"image/jpeg", std::string(10, 't')};
        return b;
    }

    // Declared before service because members are built in this order and service is constructed
    // from it.
    const std::string secret = std::string(40, 's');
    TarnuStandIn service{secret};
    TarnuIdentity identity;
    std::shared_ptr<TarnuClient> client;
    std::string token_;
};

TEST_F(TarnuClientTest, TheBaseMustBeARootAddress) {
    // Each refused address breaks one rule: a path beyond the root, a bare "?", a user part, or
    // plain http to a host that is not loopback. The flag for http is on throughout, so the
    // loopback rule is what decides the last of these.
    const std::pair<std::string, bool> cases[] = {
        {service.base(), true},
        {service.base() + "/", true},
        {service.base() + "/api", false},
        {service.base() + "/?", false},
        {"http://user@127.0.0.1:1", false},
        {"http://192.0.2.1", false},  // plain http off loopback
        {"https://share.example", true},
    };
    for (const auto& [base, ok] : cases) {
        // The fixed token "t" is never sent: making a client does not call the source.
        auto made = newTarnuClient(base, identity, [](const TarnuIdentity&) -> Result<std::string> { return "t"; },
                                   TarnuHTTP{}, true);
        EXPECT_EQ(error(made), ok ? "" : "invalid Tarnu Share configuration") << base;
    }
    EXPECT_EQ(tarnuIntegrationBase("https://share.example/"), "https://share.example/api/v1/integrations/quorvel");
    // The address is good here, so the empty token source alone causes the refusal.
    EXPECT_EQ(error(newTarnuClient(service.base(), identity, {}, TarnuHTTP{}, true)),
              "invalid Tarnu Share configuration");
    // Address and source are both good, so the identity's own check is reached and its text comes
    // through unchanged.
    EXPECT_EQ(error(newTarnuClient(service.base(), TarnuIdentity{service.base(), "", ""},
                                   [](const TarnuIdentity&) -> Result<std::string> { return "t"; }, TarnuHTTP{}, true)),
              "invalid Tarnu subject");
}

TEST_F(TarnuClientTest, AccountAndPolicyComeFromTheServiceWithTheUsersToken) {
    // The client compares the answer's user with its identity, so this passes because the service
    // speaks for "user-1".
    auto account = client->EnsureAccount();
    ASSERT_TRUE(account) << error(account);
    EXPECT_EQ(account->shareUserID, "share-user-1");
    auto seen = service.requestsTo("/api/v1/integrations/quorvel/me");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // Holds because token() returns the cached token that the default source also handed out.
    EXPECT_EQ(std::string(seen[0].headers.get("Authorization")), "Bearer " + token());
    EXPECT_EQ(std::string(seen[0].headers.get("Accept")), "application/json");

    auto policy = client->Policy();
    ASSERT_TRUE(policy) << error(policy);
    // A value of the service's own, which shows that the policy was decoded and not left at its
    // defaults.
    EXPECT_EQ(policy->usedBytes, 1234);

    // another person's account is refused
    service.setUser("user-2", "Bea");
    // The client still carries "user-1", so an otherwise valid account for "user-2" has to fail.
    EXPECT_EQ(error(client->EnsureAccount()), "Tarnu Share account does not match the authenticated identity");
}

TEST_F(TarnuClientTest, TheTokenSourcesFailuresAreItsOwnTexts) {
    // The source's text must not come through; the expected error is the client's fixed one.
    auto failing = make(service.base(), [](const TarnuIdentity&) -> Result<std::string> { return fail("secret detail"); });
    EXPECT_EQ(error(failing->Policy()), "Tarnu Share user token unavailable");
    // A token with a space would break the Authorization value, so it is refused although the
    // source reported success.
    auto blank = make(service.base(), [](const TarnuIdentity&) -> Result<std::string> { return std::string("a b"); });
    EXPECT_EQ(error(blank->Policy()), "invalid Tarnu Share user token");
    // Both failures happen before the exchange, so the service must have seen no request at all.
    EXPECT_TRUE(service.requestsTo("/api/").empty());
}

TEST_F(TarnuClientTest, AnswersAreCheckedBeforeAnythingIsTrusted) {
    // Each number is the smallest the client accepts: 1 for the limits, 0 for the used bytes and
    // 86400 for the idempotency period. Lowering one of them is enough to make the policy fail.
    const std::string policy(R"({"max_file_bytes":1,"contract_version":"0.1.0","allowed_kinds":["image"],)"
                             R"("allowed_content_types":["image/png"],"max_original_bytes":1,"max_bundle_bytes":1,)"
                             R"("max_pixels":1,"quota_bytes":1,"used_bytes":0,"retention_days":1,)"
                             R"("idempotency_retention_seconds":86400})");
    auto typed = [](std::string type, std::string body, int status = 200) {
        HttpResponse r;
        r.status = status;
        r.headers.set("Content-Type", std::move(type));
        r.body = std::move(body);
        return r;
    };
    // The text to replace must occur in the policy: otherwise find gives npos and replace throws,
    // so a case can't pass by changing nothing.
    auto withField = [&](std::string_view from, std::string_view to) {
        std::string out = policy;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // Spaces after a JSON value are allowed, so this stays a valid policy while its length is
    // exactly 2,097,152 bytes. One more space then tests the size limit and nothing else.
    std::string padded = policy + std::string((2 << 20) - policy.size(), ' ');
    struct Case {
        const char* name;
        HttpResponse answer;
        std::string error;
    };
    // The first three cases must pass. The others each fail at one stage: size, media type,
    // decoding, status or the policy's values. The redirect carries a valid policy, so its status
    // alone refuses it, and the file case drops max_file_bytes, which then counts as 0.
    const Case cases[] = {
        {"charset parameter", typed("application/json; charset=utf-8", policy), ""},
        {"upper case", typed("APPLICATION/JSON", policy), ""},
        {"exactly 2 MiB", typed("application/json", padded), ""},
        {"2 MiB and one byte", typed("application/json", padded + " "), "invalid Tarnu Share response size"},
        {"plain text", typed("text/plain", policy), "invalid Tarnu Share JSON response"},
        {"not JSON", typed("application/json", "{"), "invalid Tarnu Share JSON response"},
        {"redirect", typed("application/json", policy, 302), "Tarnu Share request failed (HTTP 302)"},
        {"retention 86399", typed("application/json", withField("86400", "86399")),
         "unsupported or invalid Tarnu Share policy"},
        {"version", typed("application/json", withField("0.1.0", "0.3.0")), "unsupported or invalid Tarnu Share policy"},
        {"file without its limit",
         typed("application/json", withField(R"("max_file_bytes":1,"contract_version":"0.1.0","allowed_kinds":["image"])",
                                             R"("contract_version":"0.1.0","allowed_kinds":["file"])")),
         "unsupported Tarnu Share attachment kind"},
        {"video", typed("application/json", withField(R"(["image"])", R"(["image","video"])")),
         "unsupported Tarnu Share attachment kind"},
        {"no kinds", typed("application/json", withField(R"(["image"])", "[]")), "unsupported or invalid Tarnu Share policy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the answer of the case before, so each case is judged by its own.
        service.clearAnswers();
        answerWith("/policy", c.answer);
        // The client is shared by all cases, which works because a failed call leaves nothing
        // behind in it.
        EXPECT_EQ(error(client->Policy()), c.error);
    }
}

// (A 204 never has a body on the wire: the HTTP client reads none, whatever follows it.)
TEST_F(TarnuClientTest, DeletesExpectA204) {
    ASSERT_TRUE(client->CreateAttachment(pictureBundle()));
    // Limit 0 asks for the default page size; the list is read here to learn the id the service
    // gave.
    auto page = client->ListAttachments(std::nullopt, 0);
    ASSERT_TRUE(page && page->attachments.size() == 1);
    // An empty error text means the 204 was accepted; the count below shows that the service
    // really dropped the attachment.
    EXPECT_EQ(error(client->DeleteAttachment(page->attachments[0].id)), "");
    EXPECT_EQ(service.attachmentCount(), 0u);

    // A success status other than 204 is still refused, even with a readable JSON body.
    answerWith("/attachments/a1", HttpResponse::json(200, "{}"));
    EXPECT_EQ(error(client->DeleteAttachment("a1")), "Tarnu Share request failed (HTTP 200)");
    service.clearAnswers();
    // The redirect has to be reported as a failed status and not followed, which the missing
    // request to "/elsewhere" confirms.
    answerWith("/attachments/a1", HttpResponse::redirect(302, "/elsewhere"));
    EXPECT_EQ(error(client->DeleteAttachment("a1")), "Tarnu Share request failed (HTTP 302)");
    EXPECT_TRUE(service.requestsTo("/elsewhere").empty());
}

TEST(TarnuAPIErrors, RetryAfterInSecondsOrAsAnyHTTPDate) {
    // A fixed now makes the waits from dates exact and independent of the clock.
    const Time now = Time::unix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* retryAfter;
        std::int64_t seconds;
    };
    // The three date forms lie 120, 60 and 10 seconds after now. "-5" parses as a number but is
    // below 1, "soon" is neither a number nor a date, and both leave the wait at zero.
    const Case cases[] = {
        {"120", 120},
        {"0", 0},
        {"-5", 0},
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60},
        {"Sun Nov  6 08:49:47 1994", 10},
        {"Sun, 06 Nov 1994 08:48:37 GMT", 0},  // past
        {"soon", 0},
    };
    for (const auto& c : cases) {
        Headers headers;
        headers.add("Retry-After", c.retryAfter);
        headers.add("Content-Type", "application/json");
        // The body stays the same in every case, so the checks below show that a useless
        // Retry-After does not disturb the error fields.
        TarnuAPIError e = readTarnuAPIError(
            429, headers, R"({"error":{"code":"rate_limited","request_id":"r-9","retryable":true}})", now);
        EXPECT_EQ(e.retryAfter.count(), c.seconds) << c.retryAfter;
        EXPECT_EQ(e.code, "rate_limited");
        EXPECT_EQ(e.requestID, "r-9");
        EXPECT_TRUE(e.retryable);
        EXPECT_EQ(e.text(), "Tarnu Share request failed (HTTP 429)");
    }
    // The body looks like the service's error but is labelled plain text, so it is not decoded and
    // the code stays empty.
    Headers plain;
    plain.add("Content-Type", "text/plain");
    TarnuAPIError e = readTarnuAPIError(500, plain, R"({"error":{"code":"x"}})", now);
    EXPECT_EQ(e.code, "");
}

TEST_F(TarnuClientTest, ListsArePagedAndEveryAttachmentChecked) {
    // An empty list is a valid answer, unlike the missing list at the end of this test.
    auto empty = client->ListAttachments(std::nullopt, 0);
    ASSERT_TRUE(empty) << error(empty);
    EXPECT_TRUE(empty->attachments.empty());
    EXPECT_FALSE(empty->nextCursor);

    // Looks at the latest request, so it has to be called right after the call it is about.
    auto asked = [&] { return service.requestsTo("/api/v1/integrations/quorvel/attachments").back().target; };
    EXPECT_EQ(asked(), "/api/v1/integrations/quorvel/attachments?limit=50");
    // 200 is the largest page allowed. The space in the cursor shows the query form of escaping,
    // where it becomes "+".
    ASSERT_TRUE(client->ListAttachments(std::string("a b"), 200));
    EXPECT_EQ(asked(), "/api/v1/integrations/quorvel/attachments?cursor=a+b&limit=200");
    // The count is taken first to prove that the two refused sizes send nothing.
    const std::size_t before = service.requests().size();
    EXPECT_EQ(error(client->ListAttachments(std::nullopt, 201)), "invalid Tarnu Share page size");
    EXPECT_EQ(error(client->ListAttachments(std::nullopt, -1)), "invalid Tarnu Share page size");
    EXPECT_EQ(service.requests().size(), before);

    // The null cursor is fine by itself; the absent "attachments" is what makes the answer
    // invalid.
    answerWith("/attachments?", HttpResponse::json(200, R"({"next_cursor":null})"));
    EXPECT_EQ(error(client->ListAttachments(std::nullopt, 0)), "invalid Tarnu Share attachment list");
}

TEST_F(TarnuClientTest, CreatedPicturesGoAsOneFormAndComeBackChecked) {
    auto made = client->CreateAttachment(pictureBundle());
    ASSERT_TRUE(made) << error(made);
    auto seen = service.requestsTo("/api/v1/integrations/quorvel/attachments").back();
    // The bundle's key travels as a header and not as a part of the form.
    EXPECT_EQ(std::string(seen.headers.get("Idempotency-Key")), uuid);
    auto parts = testing::parseMultipart(seen.headers.get("Content-Type"), seen.body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);  // metadata, original, thumb: no medium given
    EXPECT_EQ((*parts)[0].disposition, "form-data; name=\"metadata\"");
    EXPECT_EQ((*parts)[0].contentType, "application/json");
    // Compared as exact text, so a changed key order or a lost newline at the end fails the test.
    EXPECT_EQ((*parts)[0].body, R"({"filename":"cat.png","kind":"image","width":40,"height":30,"animated":false})"
                                "\n");
    EXPECT_EQ((*parts)[1].disposition, "form-data; name=\"original\"; filename=\"original\"");
    EXPECT_EQ((*parts)[1].contentType, "image/png");
    EXPECT_EQ((*parts)[1].body, std::string(100, 'o'));
    EXPECT_EQ((*parts)[2].disposition, "form-data; name=\"thumb\"; filename=\"thumb\"");

    // The same again, read back by id.
    auto got = client->GetAttachment(made->id);
    ASSERT_TRUE(got) << error(got);
    EXPECT_EQ(got->original.url, made->original.url);

    // An answer whose attachment fails a check fails as a whole.
    auto attachmentJSON = [&](auto change) {
        // Describes a valid picture under the id just created. Its addresses use plain http on
        // loopback, which passes because make() allows it. The attachment's 110 bytes need not
        // match a variant's 100: that comparison applies to files.
        boost::json::object a{{"id", made->id},       {"filename", "cat.png"}, {"kind", "image"},
                              {"source", "quorvel"},  {"created_at", "2026-12-27T10:00:00Z"},
                              {"expires_at", "2027-01-26T10:00:00Z"},          {"size_bytes", 110},
                              {"width", 40},          {"height", 30},          {"animated", false},
                              {"view_url", service.base() + "/v/1"}};
        boost::json::object variant{{"url", service.base() + "/f/o"}, {"content_type", "image/png"},
                                    {"size_bytes", 100}, {"width", 40}, {"height", 30}};
        a["variants"] = boost::json::object{{"original", variant}, {"medium", variant}, {"thumb", variant}};
        // Runs after the variants are in place, so a case can reach into them as well as into the
        // top level.
        change(a);
        return boost::json::serialize(a);
    };
    struct Case {
        const char* name;
        std::function<void(boost::json::object&)> change;
        bool ok;
    };
    // The first case changes nothing and must pass, which shows that the others fail through their
    // one change. "another id" is well formed in itself and fails just the comparison with the id
    // asked for.
    const Case cases[] = {
        {"as made", [](boost::json::object&) {}, true},
        {"thumb of width 0", [](boost::json::object& a) { a["variants"].as_object()["thumb"].as_object()["width"] = 0; }, false},
        {"other source", [](boost::json::object& a) { a["source"] = "elsewhere"; }, false},
        {"plain http on a public host",
         [](boost::json::object& a) { a["variants"].as_object()["medium"].as_object()["url"] = "http://share.example/m"; },
         false},
        {"no view address", [](boost::json::object& a) { a.erase("view_url"); }, false},
        {"unknown kind", [](boost::json::object& a) { a["kind"] = "video"; }, false},
        {"another id", [](boost::json::object& a) { a["id"] = "other"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, an earlier case's answer for the same path could still be in force.
        service.clearAnswers();
        answerWith("/attachments/" + made->id, HttpResponse::json(200, attachmentJSON(c.change)));
        auto answer = client->GetAttachment(made->id);
        EXPECT_EQ(bool(answer), c.ok) << error(answer);
    }
}

TEST_F(TarnuClientTest, BundlesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<void(TarnuBundle&)> change;
        std::string error;
    };
    // "é" takes two bytes in UTF-8, so this name is 510 bytes but 255 characters. It passes, and
    // one more "a" makes it 256 and fails, which shows that the limit counts characters.
    const std::string multiByte255 = [] {
        std::string s;
        for (int i = 0; i < 255; ++i) s += "é";
        return s;
    }();
    // An empty error marks a bundle that must be accepted. The key may be in upper case but has to
    // keep its hyphens and go without braces.
    const Case cases[] = {
        {"upper-case key", [](TarnuBundle& b) { b.idempotencyKey = "1B4E28BA-2FA1-4D2B-883F-0016D3CCA427"; }, ""},
        {"key in braces", [](TarnuBundle& b) { b.idempotencyKey = "{" + uuid + "}"; },
         "invalid Tarnu Share upload metadata or intent"},
        {"key without hyphens", [](TarnuBundle& b) { b.idempotencyKey = "1b4e28ba2fa14d2b883f0016d3cca427"; },
         "invalid Tarnu Share upload metadata or intent"},
        {"255 characters", [&](TarnuBundle& b) { b.metadata.filename = multiByte255; }, ""},
        {"256 characters", [&](TarnuBundle& b) { b.metadata.filename = multiByte255 + "a"; },
         "invalid Tarnu Share upload metadata or intent"},
        {"empty name", [](TarnuBundle& b) { b.metadata.filename = ""; }, "invalid Tarnu Share upload metadata or intent"},
        {"no height", [](TarnuBundle& b) { b.metadata.height = 0; }, "invalid Tarnu Share upload metadata or intent"},
        {"empty thumb", [](TarnuBundle& b) { b.thumb->data.clear(); }, "invalid Tarnu Share upload image"},
        {"bmp", [](TarnuBundle& b) { b.original.contentType = "image/bmp"; }, "invalid Tarnu Share upload image"},
        {"file with a thumb",
         [](TarnuBundle& b) {
             // The thumb of the sample bundle stays, and it alone breaks the rule that a file has
             // no smaller pictures.
             b.metadata = {"a.bin", "file", 0, 0, false};
             b.original.contentType = "application/octet-stream";
         },
         "invalid Tarnu Share upload metadata or intent"},
        {"file of the wrong type",
         [](TarnuBundle& b) {
             // With the thumb gone the metadata is valid, so the check reaches the original, which
             // is still "image/png" and not the type a file must have.
             b.metadata = {"a.bin", "file", 0, 0, false};
             b.thumb.reset();
         },
         "invalid Share file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh bundle, so changes don't add up.
        TarnuBundle b = pictureBundle();
        c.change(b);
        const std::size_t before = service.requestsTo("/api/").size();
        EXPECT_EQ(error(client->CreateAttachment(b)), c.error);
        // An accepted bundle makes exactly one request and a refused one makes none, so the
        // refusals come from the client and not from the service.
        EXPECT_EQ(service.requestsTo("/api/").size(), before + (c.error.empty() ? 1 : 0));
    }
}

TEST(TarnuAttachmentPath, RefusesIdsThatCouldLeaveTheirSegment) {
    // An empty path marks an id that must be refused. The NUL case gives its length of 3, since
    // the literal would otherwise end after "a". The last two sit on either side of the 1024-byte
    // limit.
    const std::pair<std::string, std::string> cases[] = {
        {"a1", "/attachments/a1"},
        {"a b", "/attachments/a%20b"},
        {"..", ""},
        {".", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {std::string("a\0b", 3), ""},
        {"", ""},
        {std::string(1024, 'x'), "/attachments/" + std::string(1024, 'x')},
        {std::string(1025, 'x'), ""},
    };
    for (const auto& [id, path] : cases) {
        auto made = tarnuAttachmentPath(id);
        if (path.empty()) {
            EXPECT_EQ(error(made), "invalid Tarnu Share attachment ID") << id;
        } else {
            // value_or turns an unexpected refusal into a failed comparison with "" where reading
            // the missing value would not be valid.
            EXPECT_EQ(made.value_or(""), path);
        }
    }
}

}  // namespace
}  // namespace velkin
