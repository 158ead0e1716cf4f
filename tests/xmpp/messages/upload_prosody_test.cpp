// File transfer against a real Prosody and its file share: two engine accounts of one App
// upload plain and sealed files for each other, the receiving account opens the encrypted
// link, and the file routes are driven the way the page calls them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "api/conv_routes.h"
#include "api/file_routes.h"
#include "core/app.h"
#include "messages/file_transfer.h"
#include "messages/send.h"
#include "platform/http/http_testing.h"
#include "platform/http/router.h"
#include "platform/http_client.h"
#include "tests/xmpp/accounts/harness.h"
#include "tests/xmpp/accounts/in_process_engine.h"

namespace velkin::accounts_test {
namespace {

constexpr std::int64_t fixtureLimit = 16 * 1024 * 1024;  // what the fixture's file share allows

std::string plainGet(const std::string& url, int* status = nullptr) {
    std::string body;
    HttpClientResult result = getInto(url, body);
    EXPECT_TRUE(result.gotHead) << url << ": " << (result.error ? result.error->message() : "");
    if (status) *status = result.head.status;
    return body;
}

std::string queryEscape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

class UploadProsody : public InProcessEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startEngine({{"alice", "alice-pw"}, {"bob", "bob-pw"}}, "velkin-upload-"));
    }

    // The body of the first message the account gets in that chat satisfying pred.
    std::string received(const std::string& account, const std::string& jid,
                         const std::function<bool(const std::string& body)>& pred) {
        auto e = events->waitFor(
            "message",
            [&](const auto& d) {
                return str(d, "account") == account && str(d, "jid") == jid && pred(str(d.at("msg"), "body"));
            },
            20s);
        return e ? str(e->data.at("msg"), "body") : std::string();
    }

    // The page's routes over this App, served in this process.
    Router routes() {
        Router r;
        auto host = std::make_shared<singleHost>(std::shared_ptr<App>(app.get(), [](App*) {}));
        registerConvRoutes(r, host);
        registerFileRoutes(r, host);
        return r;
    }
};

TEST_F(UploadProsody, PlainFileGoesToTheShareAndItsAddressToTheChat) {
    Conn& alice = online("a1", "alice");
    online("b1", "bob");

    auto svc = alice.fileTransfer().uploadService();
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ(svc->JID, server->uploadDomain());
    EXPECT_EQ(svc->Max, fixtureLimit);

    const std::string data = "minutes of the meeting\nitem one\n";
    auto sent = alice.fileTransfer().sendFile("bob@localhost", "chat", "C:\\docs\\minutes.txt", "", data);
    ASSERT_TRUE(sent) << sent.error().message();
    // the server's own host, over plain HTTP: the account names it as its server
    EXPECT_TRUE(sent->starts_with("http://127.0.0.1:" + std::to_string(server->httpPort()) + "/")) << *sent;
    EXPECT_TRUE(sent->ends_with("/minutes.txt")) << *sent;
    EXPECT_EQ(plainGet(*sent), data);

    EXPECT_EQ(received("b1", "alice@localhost", [&](const std::string& b) { return b == *sent; }), *sent);
}

TEST_F(UploadProsody, SealedFileOpensOnTheReceivingAccount) {
    Conn& alice = online("a1", "alice");
    online("b1", "bob");

    std::string data(300'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    auto link = alice.fileTransfer().uploadFile("holiday photo.jpg", "image/jpeg", data, FileTransfer::Seal::yes);
    ASSERT_TRUE(link) << link.error().message();
    ASSERT_TRUE(link->starts_with("aesgcm+http://127.0.0.1:")) << *link;
    const auto hash = link->rfind('#');
    ASSERT_NE(hash, std::string::npos);
    EXPECT_EQ(link->size() - hash - 1, 88u);

    // what the server holds is the ciphertext with its tag, not the picture
    auto parsed = parseAESGCM(*link);
    ASSERT_TRUE(parsed);
    const std::string stored = plainGet(parsed->address);
    EXPECT_EQ(stored.size(), data.size() + 16);
    EXPECT_NE(stored.substr(0, 64), data.substr(0, 64));

    ASSERT_TRUE(alice.sender().sendAttachmentLink("bob@localhost", "chat", *link));
    const std::string body = received("b1", "alice@localhost", [](const std::string& b) { return b.starts_with("aesgcm"); });
    ASSERT_EQ(body, *link);

    auto opened = app->FetchEncryptedFile(body);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->data, data);
    EXPECT_EQ(opened->name, "holiday photo.jpg");

    // The page opens it through the engine; the key never leaves it.
    Router r = routes();
    TestExchange whole("GET", "/api/files/aesgcm?u=" + queryEscape(body));
    HttpResponse served = r.serve(whole.request());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.bytes(), data);
    EXPECT_EQ(served.headers.get("Content-Type"), "application/octet-stream");  // no picture by its bytes
    EXPECT_EQ(served.headers.get("Content-Disposition"), "attachment; filename=\"holiday photo.jpg\"");
    EXPECT_EQ(served.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
    TestExchange part("GET", "/api/files/aesgcm?u=" + queryEscape(body), {{"Range", "bytes=10-19"}});
    HttpResponse ranged = r.serve(part.request());
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.bytes(), data.substr(10, 10));
    TestExchange again("GET", "/api/files/aesgcm?u=" + queryEscape(body),
                       {{"If-None-Match", std::string(served.headers.get("ETag"))}});
    EXPECT_EQ(r.serve(again.request()).status, 304);

    // a wrong key is refused, and so is a link to somebody else's plain-HTTP host
    std::string wrong = body;
    wrong[wrong.size() - 1] = wrong.back() == '0' ? '1' : '0';
    auto refused = app->FetchEncryptedFile(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "couldn't decrypt that file (the key doesn't fit it)");
    auto foreign = app->FetchEncryptedFile("aesgcm+http://files.example.net/x#" + body.substr(hash + 1));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "that link isn't secure");
    TestExchange bad("GET", "/api/files/aesgcm?u=" + queryEscape(wrong));
    HttpResponse badServed = r.serve(bad.request());
    EXPECT_EQ(badServed.status, 502);
    EXPECT_EQ(badServed.body, "couldn't decrypt that file (the key doesn't fit it)\n");
}

TEST_F(UploadProsody, RefusedSlotsAndFailedPuts) {
    Conn& alice = online("a1", "alice");
    auto svc = alice.fileTransfer().uploadService();
    ASSERT_TRUE(svc) << svc.error().message();

    // The announced limit is checked before asking: exactly the limit would be asked for,
    // one byte more is refused with the limit in MB.
    const std::string tooLarge(static_cast<std::size_t>(fixtureLimit) + 1, 'x');
    auto big = alice.fileTransfer().sendFile("bob@localhost", "chat", "big.bin", "application/octet-stream", tooLarge);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "that file is larger than the server accepts (16 MB)");
    // A sealed file counts its tag: 16 bytes under the limit plus the tag is still allowed,
    // one more is not.
    auto sealedOver = alice.fileTransfer().uploadFile(
        "big.bin", "", std::string(static_cast<std::size_t>(fixtureLimit) - 15, 'x'), FileTransfer::Seal::yes);
    ASSERT_FALSE(sealedOver);
    EXPECT_EQ(sealedOver.error().message(), "that file is larger than the server accepts (16 MB)");

    // The server's own refusal of a slot that is too large.
    auto slot = alice.fileTransfer().requestSlot(svc->JID, "big.bin", fixtureLimit + 1, "application/octet-stream");
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().message(), "that file is larger than the server accepts");

    // A PUT the share refuses: more bytes than the slot was made for; then a slot used twice.
    auto small = alice.fileTransfer().requestSlot(svc->JID, "note.txt", 5, "text/plain");
    ASSERT_TRUE(small) << small.error().message();
    auto wrongSize = alice.fileTransfer().putFile("123456", "text/plain", *small);
    ASSERT_FALSE(wrongSize);
    EXPECT_EQ(wrongSize.error().message(), "the server refused the file (413)");
    ASSERT_TRUE(alice.fileTransfer().putFile("12345", "text/plain", *small));
    auto twice = alice.fileTransfer().putFile("12345", "text/plain", *small);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "the server refused the file (409)");
    EXPECT_EQ(plainGet(small->Get.Url), "12345");

    auto empty = alice.fileTransfer().sendFile("bob@localhost", "chat", "empty.txt", "", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "that file is empty");
}

TEST_F(UploadProsody, FileRouteSendsAndAStoredPictureNeedsALinkThatOpens) {
    online("a1", "alice");
    online("b1", "bob");
    Router r = routes();

    // POST /api/files/send: the raw body is the file.
    TestExchange send("POST", "/api/files/send?account=a1&jid=bob%40localhost&kind=chat&name=report.pdf",
                      {{"Content-Type", "application/pdf"}}, "%PDF-1.7 tiny");
    HttpResponse answer = r.serve(send.request());
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto url = str(boost::json::parse(answer.body), "url");
    EXPECT_TRUE(url.ends_with("/report.pdf")) << url;
    EXPECT_EQ(received("b1", "alice@localhost", [&](const std::string& b) { return b == url; }), url);
    TestExchange nobody("POST", "/api/files/send?account=zz&jid=bob%40localhost", {{"Content-Type", "text/plain"}}, "x");
    HttpResponse unknown = r.serve(nobody.request());
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "{\"error\":\"unknown account\"}\n");

    // A stored picture goes by upload.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const fs::path entry = app->uploads.dir() / id;
    fs::create_directories(entry);
    const std::string png = "\x89PNG\r\n\x1a\nnot really a picture";
    ASSERT_TRUE(writeFile(entry / "medium.png", png));
    ASSERT_TRUE(writeFile(entry / "meta.json",
                          fmt::format("{{\"id\":\"{}\",\"name\":\"screen.png\",\"created\":\"2026-01-02T03:04:05.5Z\","
                                      "\"size\":{},\"w\":1,\"h\":1,\"thumb\":\"thumb.png\",\"medium\":\"medium.png\","
                                      "\"original\":\"medium.png\",\"animated\":false}}",
                                      id, png.size())));
    const auto post = [&](std::string body) {
        TestExchange e("POST", "/api/send", {{"Content-Type", "application/json"}}, std::move(body));
        return r.serve(e.request());
    };
    HttpResponse picture = post(R"({"account":"a1","jid":"bob@localhost","kind":"chat","upload":")" + id +
                                R"(","body":"ignored"})");
    ASSERT_EQ(picture.status, 200) << picture.body;
    const std::string pictureURL =
        received("b1", "alice@localhost", [](const std::string& b) { return b.ends_with("/screen.png"); });
    ASSERT_FALSE(pictureURL.empty());
    EXPECT_EQ(plainGet(pictureURL), png);

    HttpResponse gone = post(R"({"account":"a1","jid":"bob@localhost","upload":"ffffffffffffffffffffffffffffffff"})");
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(gone.body, "{\"error\":\"that image is no longer available (uploads expire)\"}\n");

    // The medium file went missing: the upload cannot happen, and with no sharing listener
    // running the answer is that error, not a link nobody can open.
    fs::remove(entry / "medium.png");
    const std::string ask = R"({"account":"a1","jid":"bob@localhost","kind":"chat","upload":")" + id + R"("})";
    HttpResponse dead = post(ask);
    EXPECT_EQ(dead.status, 400);
    EXPECT_EQ(dead.body, "{\"error\":\"that image is no longer available (uploads expire)\"}\n");
    app->fileBase = [](const HttpRequest&) { return std::string("http://192.0.2.7:8687"); };
    EXPECT_EQ(post(ask).status, 400);  // a base address, but no listener
    app->shareRunning = [] { return true; };
    HttpResponse linked = post(ask);
    EXPECT_EQ(linked.status, 200) << linked.body;
    EXPECT_EQ(received("b1", "alice@localhost", [](const std::string& b) { return b.find("/f/") != std::string::npos; }),
              "http://192.0.2.7:8687/f/local/" + id + "/medium.png");
    app->fileBase = [](const HttpRequest&) { return std::string(); };
    EXPECT_EQ(post(ask).status, 400);  // a listener, but no base address
}

}  // namespace
}  // namespace velkin::accounts_test
