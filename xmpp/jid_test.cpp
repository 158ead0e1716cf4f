// Addresses the engine takes and those it refuses before saving or opening anything.
#include "xmpp/jid.h"

#include <gtest/gtest.h>

#include <string>

namespace velkin::xmpp {
namespace {

// Runs each address through checkAddress and compares the verdict with the table. A new rule for a
// part needs a row on each side of it, one that just passes and one that just fails, as the
// localpart limit has with 1023 and 1024 bytes.
TEST(Address, WhatEachPartMayHold) {
    using namespace std::string_literals;
    // address is a std::string, not a C string, because some rows hold a NUL: the s suffix keeps
    // the bytes behind it, which a plain literal would lose on conversion.
    struct Case {
        const char* name;
        std::string address;
        bool valid;
    };
    const Case cases[] = {
        {"bare", "bob@example.org", true},
        {"full", "bob@example.org/phone", true},
        {"domain only", "example.org", true},
        {"gateway with resource", "irc.example.org/#chan", true},
        {"room occupant with blanks and emoji", "team@conference.example.org/Ann B. ❤️ 👩‍💻", true},
        {"resource with slash", "bob@example.org/a/b", true},
        {"letters of other scripts", "Ünïcode.Пётр@bücher.example", true},
        {"printable ASCII in localpart", "a.b-c_d+e!#$%*=?^{|}~@example.org", true},
        {"trailing dot", "bob@example.org.", true},
        {"IPv4 domain", "bob@127.0.0.1", true},
        {"IPv6 literal", "bob@[::1]", true},
        {"localpart at its limit", std::string(1023, 'a') + "@example.org", true},

        {"NUL in localpart", "bo\0b@example.org"s, false},
        {"NUL in domain", "bob@exa\0mple.org"s, false},
        {"NUL in resource", "bob@example.org/ph\0ne"s, false},
        {"line feed", "bob\n@example.org", false},
        {"DEL", "bob\x7f@example.org", false},
        {"C1 control in resource", "bob@example.org/x\u0085", false},
        {"invalid UTF-8", "bob\xff@example.org", false},
        {"unassigned code point", "bob\U000E0080@example.org", false},
        {"blank in localpart", "bo b@example.org", false},
        {"no-break space in localpart", "bo\u00a0b@example.org", false},
        {"zero-width space in localpart", "bo\u200bb@example.org", false},
        {"quote in localpart", "bo\"b@example.org", false},
        {"ampersand in localpart", "bo&b@example.org", false},
        {"apostrophe in localpart", "o'brien@example.org", false},
        {"colon in localpart", "bo:b@example.org", false},
        {"angle brackets in localpart", "<bob>@example.org", false},
        {"two at signs", "a@b@example.org", false},
        {"fullwidth letter in localpart", "\uff42ob@example.org", false},
        {"symbol in localpart", "bob\u2603@example.org", false},
        {"empty localpart", "@example.org", false},
        {"empty domain", "bob@", false},
        {"empty resource", "bob@example.org/", false},
        {"empty", "", false},
        {"blank in domain", "bob@exa mple.org", false},
        {"underscore in domain", "bob@exa_mple.org", false},
        {"empty label", "bob@example..org", false},
        {"only a dot", "bob@.", false},
        {"bad IP literal", "bob@[::1", false},
        {"localpart too long", std::string(1024, 'a') + "@example.org", false},
        {"resource too long", "bob@example.org/" + std::string(1024, 'r'), false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        auto checked = checkAddress(c.address);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!checked) {
            // The text is the same for every refusal, whichever part was at fault.
            EXPECT_EQ(checked.error().message(), errInvalidAddress);
        }
    }
}

}  // namespace
}  // namespace velkin::xmpp
