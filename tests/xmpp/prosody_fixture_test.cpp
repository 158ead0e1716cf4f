// The C++ side of the Prosody fixture, as GoogleTest suites labelled xmpp will use it.
#include "tests/support/prosody_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace velkin::testsupport {
namespace {

using namespace std::chrono_literals;

// Reads the process state from Linux's /proc. Once the process is gone its stat file can't be
// opened, the text stays empty, no ')' is found and the answer is false.
bool processRunning(int pid) {
    // a daemon's parent is init, which may reap late: a zombie has stopped
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "42 (lua) S 1" the last ')' is at index 7 and the state letter two further
    // on, at 9.
    auto close = text.rfind(')');
    // The npos test must come first: npos + 2 wraps round to 1 and could pass the size check.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProsodyFixture, StartsListensRegistersAndStops) {
    auto started = ProsodyFixture::start({.users = {{"alice", "alice-pw"}}});
    ASSERT_TRUE(started) << started.error().message();
    // The first * opens the result, the second the pointer it holds; the ASSERT above ends the
    // test before a failed start is dereferenced.
    ProsodyFixture& server = **started;

    EXPECT_EQ(server.domain(), "localhost");
    EXPECT_EQ(server.mucDomain(), "conference.localhost");
    EXPECT_EQ(server.uploadDomain(), "upload.localhost");
    EXPECT_EQ(server.host(), "127.0.0.1");
    EXPECT_EQ(server.jid("alice"), "alice@localhost");
    EXPECT_TRUE(std::filesystem::is_regular_file(server.caPath()));
    EXPECT_TRUE(std::filesystem::is_regular_file(server.certPath()));
    // The script's fact is compared with the canonical path, so a symlink in the temporary
    // folder's path must already be resolved in XMPP_DIR.
    EXPECT_EQ(server.facts().at("XMPP_DIR"), std::filesystem::canonical(server.dir()).string());

    // Copied out here because the same ports are probed again after the stop.
    const std::uint16_t ports[] = {server.c2sPort(), server.tlsPort(), server.httpPort()};
    for (auto port : ports) {
        SCOPED_TRACE(port);
        // 5222 is the standard XMPP client port, which a system-wide server may already hold.
        EXPECT_NE(port, 5222);
        EXPECT_TRUE(tcpAccepts(port)) << server.logText();
    }
    EXPECT_NE(server.c2sPort(), server.tlsPort());
    EXPECT_TRUE(processRunning(server.pid()));

    auto registered = server.registerUser("bob", "bob-pw");
    EXPECT_TRUE(registered) << registered.error().message();
    auto invite = server.invite();
    ASSERT_TRUE(invite) << invite.error().message();
    EXPECT_TRUE(invite->starts_with("xmpp:localhost?register;preauth=")) << *invite;

    const int pid = server.pid();
    auto stopped = server.stop();
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(processRunning(pid));
    for (auto port : ports) EXPECT_FALSE(tcpAccepts(port, 200ms)) << port;
    EXPECT_TRUE(server.stop()) << "a second stop must be harmless";
}

TEST(ProsodyFixture, DestructorStopsTheServerAndRemovesItsFolder) {
    // Declared outside the inner block so that they outlive the fixture and can be checked after
    // its destructor has run.
    int pid = 0;
    std::uint16_t port = 0;
    std::filesystem::path dir;
    {
        auto started = ProsodyFixture::start({.tlsProtocol = "tlsv1_2"});
        ASSERT_TRUE(started) << started.error().message();
        pid = (*started)->pid();
        port = (*started)->tlsPort();
        dir = (*started)->dir();
        EXPECT_EQ((*started)->facts().at("XMPP_TLS_PROTOCOL"), "tlsv1_2");
        EXPECT_TRUE(tcpAccepts(port));
    }
    EXPECT_FALSE(processRunning(pid));
    EXPECT_FALSE(tcpAccepts(port, 200ms));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Prosody loads mod_offline by itself, so switching it off means naming it among the disabled
// modules; the default keeps it, and the server starts either way.
TEST(ProsodyFixture, OfflineStorageSwitchedOffOnlyWhenAskedFor) {
    // Gives the first matching line, or an empty string when the file or the line is missing, so
    // the comparison fails instead of the test crashing.
    auto disabledLine = [](const ProsodyFixture& server) {
        std::ifstream config(server.dir() / "prosody.cfg.lua");
        for (std::string line; std::getline(config, line);) {
            if (line.starts_with("modules_disabled")) return line;
        }
        return std::string();
    };
    auto kept = ProsodyFixture::start();
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(disabledLine(**kept), R"(modules_disabled = { "s2s" })");
    // The first server is still running here, so the two must not share ports or a folder.
    auto off = ProsodyFixture::start({.offline = OfflineStorage::off});
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(disabledLine(**off), R"(modules_disabled = { "s2s"; "offline" })");
    EXPECT_TRUE(tcpAccepts((*off)->c2sPort())) << (*off)->logText();
}

TEST(ProsodyFixture, BadOptionFailsWithTheScriptsReason) {
    auto started = ProsodyFixture::start({.auth = "no_such_backend"});
    // Must be an ASSERT: error() may be read only when the start failed.
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message().find("XMPP_AUTH must be internal_plain or internal_hashed"),
              std::string::npos)
        << started.error().message();
}

}  // namespace
}  // namespace velkin::testsupport
