/*
 * Exercises the helpers against the real system: shells, sockets and folders on disk, with no
 * mocks. The parser tests compare exact maps and error text. The folder tests check ownership by
 * looking at the disk after a scope ends, and the command tests check captured output, exit status
 * and how long a timed-out run takes.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace velkin::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ShellAssignments, ReadsWhatTheShellWouldAssign) {
    struct Case {
        const char* name;
        const char* line;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"bare", "XMPP_C2S_PORT=40001", "XMPP_C2S_PORT", "40001"},
        {"empty", "XMPP_PID=", "XMPP_PID", ""},
        {"quoted with spaces", "XMPP_DIR='/tmp/a b'", "XMPP_DIR", "/tmp/a b"},
        {"embedded quote", R"(XMPP_DIR='/tmp/it'\''s')", "XMPP_DIR", "/tmp/it's"},
        {"equals in value", "K='a=b'", "K", "a=b"},
        {"backslash escape", R"(K=a\ b)", "K", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = parseShellAssignments(c.line);
        ASSERT_TRUE(values) << values.error().message();
        ASSERT_EQ(values->size(), 1u);
        EXPECT_EQ(values->at(c.key), c.value);
    }
}

TEST(ShellAssignments, SkipsOtherLinesAndRefusesOpenQuotes) {
    // Three lines are skipped here: noise has no equals sign, =x has an empty key, and one is
    // blank.
    auto values = parseShellAssignments("noise\n=x\nA=1\n\nB='2'\n");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));

    // A single open quote fails the whole text, so the valid A=1 before it is not returned.
    auto broken = parseShellAssignments("A=1\nB='unterminated\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "line 2: unterminated quote in B");
}

TEST(TempDir, RemovesItsTreeOnceAndOnlyOnce) {
    std::filesystem::path path;
    {
        auto dir = TempDir::create("velkin-support-test-");
        ASSERT_TRUE(dir) << dir.error().message();
        path = dir->path();
        std::filesystem::create_directories(path / "a" / "b");
        std::ofstream(path / "a" / "b" / "file") << "x";
        // Both moved and the emptied source are destroyed at the end of this scope, but just moved
        // still has a path to delete.
        TempDir moved = std::move(*dir);
        EXPECT_TRUE(dir->path().empty());
        EXPECT_EQ(moved.path(), path);
        EXPECT_TRUE(std::filesystem::exists(path / "a" / "b" / "file"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, KeepLeavesTheFolder) {
    std::filesystem::path path;
    {
        auto dir = TempDir::create();
        ASSERT_TRUE(dir);
        path = dir->path();
        dir->keep();
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    // The destructor left the folder alone, so the test has to delete it itself.
    std::filesystem::remove_all(path);
}

TEST(Ports, FreePortIsBindableAndAcceptsOnlyWhileListening) {
    auto port = freeTcpPort();
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_NE(*port, 0);
    // Nothing listens on the port yet, so the connection is refused.
    EXPECT_FALSE(tcpAccepts(*port, 200ms));

    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept call is needed: the kernel completes connections for a listening socket, up to its
    // backlog.
    ASSERT_EQ(::listen(sock, 4), 0);
    EXPECT_TRUE(tcpAccepts(*port, 1000ms));
    ::close(sock);
}

TEST(RunCommand, CapturesBothStreamsExitStatusAndEnvironment) {
    // The shell splits the unquoted value into a and b, and echo joins them again with one space.
    auto done = runCommand({"sh", "-c", "echo out:$VELKIN_TEST_VALUE; echo err >&2; exit 3"},
                           {{"VELKIN_TEST_VALUE", "a b"}}, 10s);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->exitCode, 3);
    EXPECT_EQ(done->out, "out:a b\n");
    EXPECT_EQ(done->err, "err\n");
}

TEST(RunCommand, ReadsStdinFromDevNull) {
    auto done = runCommand({"cat"}, {}, 10s);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(done->out, "");
}

TEST(RunCommand, DeadlineKillsTheWholeGroup) {
    auto before = std::chrono::steady_clock::now();
    // the grandchild holds the pipe too; it must be killed as well, or we'd wait for it
    auto done = runCommand({"sh", "-c", "sleep 30 & sleep 30"}, {}, 300ms);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(ErrorCode::timeout));
    // 5 s leaves slack above the 300 ms deadline yet stays far below the 30 s a surviving sleep
    // would take.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(RunCommand, MissingProgramIsAnError) {
    auto done = runCommand({"velkin-no-such-program"}, {}, 10s);
    EXPECT_FALSE(done);
}

}  // namespace
}  // namespace velkin::testsupport
