#include "accounts/account_event.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(AccountEvent, EachChangeCarriesItsOwnMembersInNameOrder) {
    // The page merges a partial event into the account it shows: a change must not carry
    // members it did not change, and a state change always says whether a certificate is
    // in question.
    struct Case {
        const char* name;
        AccountEvent event;
        std::string json;
    };
    const Case cases[] = {
        {"state change", {.id = "a1", .stateChange = AccountEvent::StateChange{"error", "bad password", {}}},
         R"({"cert":null,"error":"bad password","id":"a1","state":"error"})"},
        {"state change with a certificate",
         {.id = "a1", .stateChange = AccountEvent::StateChange{"error", "", CertProblem{.Host = "example.org"}}},
         R"({"cert":{"host":"example.org","name":"","names":null,"issuer":"","notBefore":"","notAfter":"","fingerprint":"","reason":""},"error":"","id":"a1","state":"error"})"},
        {"carbons", {.id = "a1", .carbons = true}, R"({"carbons":true,"id":"a1"})"},
        {"archive", {.id = "a1", .mam = false}, R"({"id":"a1","mam":false})"},
        {"own picture", {.id = "a1", .avatar = "ab12.png"}, R"({"avatar":"ab12.png","id":"a1"})"},
        {"own picture removed", {.id = "a1", .avatar = ""}, R"({"avatar":"","id":"a1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJsonText(c.event), c.json);
    }
}

}  // namespace
}  // namespace velkin
