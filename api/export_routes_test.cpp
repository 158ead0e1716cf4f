// The backup download's two endings: a whole archive closes the answer; a client that leaves
// halfway gets it cut off as failed, never ended as if it were complete.
#include "api/export_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/app.h"
#include "core/app_testing.h"
#include "platform/http/http_testing.h"
#include "platform/id.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::TempFolder;

// Each block of the test makes its own Served, so the large file and the ended stream of one can't
// affect the other. The folder is declared first and so outlives the App.
struct Served {
    TempFolder dir;
    std::shared_ptr<App> app;
    Router router;

    Served() {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        // EXPECT is used because ASSERT returns from the function, which a constructor doesn't
        // allow.
        EXPECT_TRUE(store);
        app = App::NewApp(std::move(*store), dir.path(), Native::yes, ServerMode::no, Directory());
        registerExportRoutes(router, std::make_shared<singleHost>(app));
    }
    ~Served() { app->Close(); }
};

TEST(BackupRoute, AWholeArchiveEndsTheAnswerAndALeavingClientCutsItOff) {
    {
        SCOPED_TRACE("whole");
        Served served;
        TestExchange exchange("GET", "/api/backup");
        HttpResponse response = exchange.run(served.router.handler());
        auto head = exchange.begunHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->headers.get("Content-Type"), "application/zip");
        std::string bytes;
        for (auto& piece : exchange.takeStreamed()) bytes += piece;
        // These four bytes open the first file entry of a ZIP archive.
        EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
        EXPECT_TRUE(exchange.streamClosed());
        EXPECT_FALSE(exchange.streamAborted());
    }
    {
        SCOPED_TRACE("client leaves");
        Served served;
        // incompressible, and larger than the answer's queue holds
        std::string noise(4 << 20, '\0');
        randomBytes({reinterpret_cast<std::uint8_t*>(noise.data()), noise.size()});
        std::filesystem::create_directories(served.dir / "avatars");
        std::ofstream(served.dir / "avatars" / "big.png", std::ios::binary) << noise;

        TestExchange exchange("GET", "/api/backup");
        // The handler needs its own thread: nothing takes the pieces, so it blocks once the queue
        // is full, and this thread must be free to end the stream.
        std::thread handler([&] { exchange.run(served.router.handler()); });
        // Waits at most 600 × 50 ms, or 30 seconds, for the headers, so that the client leaves
        // during the download and not before it.
        for (int i = 0; i < 600 && !exchange.begunHead(); ++i) std::this_thread::sleep_for(50ms);
        bool begun = exchange.begunHead().has_value();
        exchange.endStream();
        handler.join();
        // The check waits until after the join, because returning early with a joinable thread
        // would terminate the whole test program.
        ASSERT_TRUE(begun);
        EXPECT_TRUE(exchange.streamAborted());
    }
}

}  // namespace
}  // namespace velkin
