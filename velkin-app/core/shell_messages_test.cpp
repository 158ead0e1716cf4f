/*
 * Checks the decoding of output lines and stream lines, and the exact bytes of the bodies sent
 * back. Most cases are tables of an input and its expected result, with SCOPED_TRACE naming the
 * failing row. The functions keep no state between calls, so the order of the cases doesn't
 * matter.
 */
#include "velkin-app/core/shell_messages.h"

#include <gtest/gtest.h>

namespace velkin::shell {
namespace {

// Built from the string_view, which knows its length: the marker begins with a NUL byte, at which
// a plain C string would end.
std::string marked(std::string_view rest) { return std::string(notifyMarker) + std::string(rest); }

TEST(ShellMessages, OutputLinesAreNotificationsBrokenOrPlain) {
    struct Case { const char* name; std::string line; OutputLine kind; };
    // The partial marker is 9 bytes with 10 more behind it, 19 in all, so it is long enough and
    // fails on the prefix itself. An empty object is still a notification, since absent keys are
    // allowed, and an unknown key such as "extra" is ignored.
    const Case cases[] = {
        {"notification", marked(R"({"title":"Bob","body":"hi","hash":"a|b","extra":1})"), OutputLine::notification},
        {"empty object", marked("{}"), OutputLine::notification},
        {"broken json", marked("{\"title\":"), OutputLine::broken},
        {"not an object", marked("[1]"), OutputLine::broken},
        {"title not a text", marked(R"({"title":5})"), OutputLine::broken},
        {"marker alone", std::string(notifyMarker), OutputLine::broken},
        {"partial marker", std::string(notifyMarker.substr(0, 9)) + "xxxxxxxxxx", OutputLine::plain},
        {"no NUL", std::string("velkin-notify {\"title\":\"x\"}"), OutputLine::plain},
        {"plain", "2026/12/27 10:00:00 something", OutputLine::plain},
        {"empty", "", OutputLine::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notification n;
        EXPECT_EQ(readOutputLine(c.line, n), c.kind);
    }
    // The table checks only the kind of line; this one checks that each key lands in its own
    // field.
    Notification n;
    ASSERT_EQ(readOutputLine(marked(R"({"title":"Bob","subtitle":"s","body":"hi","hash":"a|b","group":"g"})"), n),
              OutputLine::notification);
    EXPECT_EQ(n.title, "Bob");
    EXPECT_EQ(n.subtitle, "s");
    EXPECT_EQ(n.body, "hi");
    EXPECT_EQ(notificationId(n), "chat:a|b");
    EXPECT_EQ(n.group, "g");
}

TEST(ShellMessages, EventLines) {
    // The blank after the closing brace must be trimmed away; the snapshot below has no blank
    // after the colon and an extra key.
    auto dock = readEventLine(R"(data: {"type":"dock","data":{"on":true}} )");
    ASSERT_TRUE(dock);
    EXPECT_EQ(dock->type, "dock");
    EXPECT_TRUE(dock->on);
    auto snapshot = readEventLine(R"(data:{"type":"snapshot","data":{"settings":{"dockContacts":true},"accounts":[]}})");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->dockContacts);
    auto render = readEventLine(R"(data: {"type":"link-render","data":{"id":"r1","url":"https://example.org/"}})");
    ASSERT_TRUE(render);
    EXPECT_EQ(render->id, "r1");
    EXPECT_EQ(render->url, "https://example.org/");
    auto focus = readEventLine(R"(data: {"type":"ui-focus","data":{"which":"contacts"}})");
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->which, "contacts");

    // the engine's ui-ready carries null data
    auto ready = readEventLine(R"(data: {"type":"ui-ready","data":null})");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->type, "ui-ready");

    // "on" with a text instead of a boolean makes the whole record fail; it doesn't fall back to
    // false. "data: " has nothing left to decode after trimming.
    for (const char* skipped : {"data: {not json", "data: ", "event: dock", ": comment", "",
                                R"(data: {"type":"dock","data":{"on":"yes"}})", "id: 3"}) {
        SCOPED_TRACE(skipped);
        EXPECT_FALSE(readEventLine(skipped));
    }
}

TEST(ShellMessages, ClickTargetsAndBodies) {
    struct Case { const char* id; const char* account; const char* jid; };
    // The prefix is optional, as the last row shows, and a second bar stays in the jid.
    const Case cases[] = {
        {"chat:acct1|bob@example.org", "acct1", "bob@example.org"},
        {"chat:", "", ""},
        {"chat:acct1", "acct1", ""},
        {"chat:a|b|c", "a", "b|c"},
        {"other|bob@example.org", "other", "bob@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto target = openTarget(c.id);
        EXPECT_EQ(target.account, c.account);
        EXPECT_EQ(target.jid, c.jid);
    }
    EXPECT_EQ(openBody({"a<1>", "bob@example.org"}), R"({"account":"a\u003c1\u003e","jid":"bob@example.org"})");
    EXPECT_EQ(dockBody(true), R"({"on":true})");
    EXPECT_EQ(dockBody(false), R"({"on":false})");
    EXPECT_EQ(renderedBody("r1", "T", "D", "iVBO"), "{\"description\":\"D\",\"id\":\"r1\",\"image\":\"iVBO\",\"title\":\"T\"}\n");
}

}  // namespace
}  // namespace velkin::shell
