// Add-on files through the real binary (-addons): a program action run by its ref, a trigger's
// summary card from a loopback service, and the list the page gets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/files.h"
#include "tests/engine/engine_process.h"
#include "tests/engine/http_client.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/temp_dir.h"

namespace velkin::enginetest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(AddonFiles, ProgramsAndSummariesThroughTheRoutes) {
    velkin::testing::HttpStandIn service([](const velkin::testing::StandInRequest& r) {
        // Without the key the service answers 401, so a filled card proves that the engine sent
        // the key from the file.
        if (r.header("Authorization") != "Bearer sum-key") return velkin::testing::standInAnswer(401, "", "");
        return velkin::testing::standInAnswer(
            200, R"({"title":"Ticket T-7","description":"Printer on fire","image":"https://i.example/x.png","url":"javascript:x"})",
            "Content-Type: application/json\r\n");
    });
    velkin::testing::TempDir addons;
    ASSERT_TRUE(writeFile(addons.path() / "echo.sh", "#!/bin/sh\necho \"device $1\"\n"));
    ::chmod((addons.path() / "echo.sh").c_str(), 0700);
    // The text passes through fmt, so doubled braces come out single and {{value}} is written as
    // {value}. The doubled backslashes are JSON escapes: the pattern itself is T-\d+.
    ASSERT_TRUE(writeFile(addons.path() / "ops.json", fmt::format(R"j({{
        "triggers":[{{"name":"Ticket","pattern":"T-\\d+","url":"https://t.example/{{value}}",
                      "summary":{{"url":"{}","key":"sum-key"}}}}],
        "devices":[{{"name":"router","pattern":"rt-\\d+","actions":[{{"label":"Echo","run":"echo.sh","timeout":5}}]}}]
    }})j", service.url("/summary"))));
    EngineRun run;
    run.args = {"-addons", addons.path().string()};
    auto engine = ServingEngine::start({}, std::move(run));
    ASSERT_TRUE(engine) << engine.error().message();
    const std::uint16_t port = (*engine)->port();
    auto call = [&](std::string_view method, std::string_view target, std::string_view body = {}) {
        Fields headers{{"Host", fmt::format("127.0.0.1:{}", port)}, {"Content-Type", "application/json"}};
        auto reply = fetch(port, method, target, headers, body);
        EXPECT_TRUE(reply) << target << ": " << reply.error().message();
        return reply ? *reply : Reply{};
    };

    Reply list = call("GET", "/api/addons");
    // The page must not learn the key, the program's name or the service's address; it gets a ref
    // to send back instead.
    EXPECT_EQ(list.body.find("sum-key"), std::string::npos);
    EXPECT_EQ(list.body.find("echo.sh"), std::string::npos);
    EXPECT_EQ(list.body.find(service.url()), std::string::npos);
    // The ref joins the file name, the device name behind a d, and the action's label.
    EXPECT_NE(list.body.find(R"("ref":"ops.json#drouter#Echo")"), std::string::npos) << list.body;

    Reply ran = call("POST", "/api/addons/run", R"({"ref":"ops.json#drouter#Echo","value":"rt-12"})");
    ASSERT_EQ(ran.status, 200) << ran.body;
    auto result = boost::json::parse(ran.body).as_object();
    EXPECT_TRUE(result["ok"].as_bool());
    // No arguments are configured, so the value arrives as $1.
    EXPECT_EQ(result["output"].as_string(), "device rt-12");

    Reply card = call("POST", "/api/trigger/summary", R"({"id":"addon:ops.json:a","value":"T-7"})");
    ASSERT_EQ(card.status, 200) << card.body;
    // The image is dropped and the javascript: address comes back as an empty url.
    EXPECT_EQ(card.body, "{\"url\":\"\",\"title\":\"Ticket T-7\",\"description\":\"Printer on fire\"}\n");
    // A count of one shows that neither the listing nor the program run called the service. It
    // also guards the index below.
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, R"({"trigger":"Ticket","value":"T-7"})");

    // the file changes under the engine: the old ref is gone
    ASSERT_TRUE(writeFile(addons.path() / "ops.json", R"({"devices":[]})"));
    EXPECT_EQ(call("POST", "/api/addons/run", R"({"ref":"ops.json#drouter#Echo","value":"rt-12"})").body,
              "{\"error\":\"no such action\"}\n");
    // The new file has no triggers either, so the summary id that worked above fails too, with an
    // error text of its own.
    EXPECT_EQ(call("POST", "/api/trigger/summary", R"({"id":"addon:ops.json:a","value":"T-7"})").body,
              "{\"error\":\"no such summary service\"}\n");
}

}  // namespace
}  // namespace velkin::enginetest
