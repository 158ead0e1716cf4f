// The desktop engine's picture sharing through the real binary: the second listener on
// -share-addr serves the stored pictures and the probe, the main listener the pictures alone,
// and a taken share port leaves the engine serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "links/upload_store.h"
#include "platform/image.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

Upload storedPicture(const std::filesystem::path& dataDir) {
    Image image;
    image.width = 16;
    image.height = 9;
    image.rgba.assign(16 * 9 * 4, 120);
    UploadStore store(dataDir / "uploads");
    auto added = store.Add(*encodePNGImage(image), "shot.png", 250'000'000, 60);
    EXPECT_TRUE(added) << added.error().message();
    return added ? *added : Upload{};
}

Reply get(std::uint16_t port, const std::string& path) {
    auto reply = fetch(port, "GET", path, {{"Host", fmt::format("127.0.0.1:{}", port)}});
    EXPECT_TRUE(reply) << path << ": " << reply.error().message();
    return reply ? *reply : Reply{};
}

TEST(PictureSharing, TheShareListenerServesPicturesAndTheProbe) {
    velkin::testing::TempDir data;
    Upload picture = storedPicture(data.path());
    auto sharePort = testsupport::freeTcpPort();
    ASSERT_TRUE(sharePort);
    EngineRun run;
    run.args = {"-share-addr", fmt::format("127.0.0.1:{}", *sharePort)};
    run.env = {{"JABBER_DATA_DIR", data.path().string()}};
    auto engine = ServingEngine::start({}, std::move(run));
    ASSERT_TRUE(engine) << engine.error().message();
    const std::string link = "/f/local/" + picture.ID + "/" + picture.Medium;

    // With a picture stored and sharing on (the default), start-up opened the listener.
    Reply ping = get(*sharePort, "/f/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "velkin-share\n");
    EXPECT_EQ(ping.headers.get("Cache-Control"), "no-store");
    Reply shared = get(*sharePort, link);
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.headers.get("Content-Security-Policy"), "default-src 'none'; img-src 'self'; sandbox");
    EXPECT_EQ(get(*sharePort, "/api/session").status, 404);
    EXPECT_EQ(get(*sharePort, "/f/0123456789abcdef/" + picture.ID + "/" + picture.Medium).status, 404);

    // The main listener serves the same picture for the local browser, and no probe.
    Reply local = get((*engine)->port(), link);
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body, shared.body);
    EXPECT_EQ(get((*engine)->port(), "/f/ping").status, 404);
}

TEST(PictureSharing, ATakenSharePortLeavesTheEngineServing) {
    velkin::testing::TempDir data;
    Upload picture = storedPicture(data.path());
    auto sharePort = testsupport::freeTcpPort();
    ASSERT_TRUE(sharePort);
    PortHolder holder(*sharePort);
    ASSERT_TRUE(holder.holding());
    EngineRun run;
    run.args = {"-share-addr", fmt::format("127.0.0.1:{}", *sharePort)};
    run.env = {{"JABBER_DATA_DIR", data.path().string()}};
    auto engine = ServingEngine::start({}, std::move(run));
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(get((*engine)->port(), "/f/local/" + picture.ID + "/" + picture.Medium).status, 200);
}

}  // namespace
}  // namespace velkin::enginetest
