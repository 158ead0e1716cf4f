#include "core/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log.h"

namespace velkin {
namespace {

TEST(MemSecrets, KeepsSetsAndDeletes) {
    auto secrets = memSecrets();
    EXPECT_EQ(secrets->Get("acct"), "");
    ASSERT_TRUE(secrets->Set("acct", "pw1"));
    ASSERT_TRUE(secrets->Set("acct", "pw2"));
    EXPECT_EQ(secrets->Get("acct"), "pw2");
    secrets->Delete("acct");
    secrets->Delete("never-there");
    EXPECT_EQ(secrets->Get("acct"), "");
}

TEST(SecretNames, AccountIDsCannotNameOtherSecrets) {
    struct Case {
        const char* id;
        bool valid;
    };
    const Case cases[] = {
        {"work", true},
        {"a_b-C9", true},
        {"1234567890123456789012345678901234567890123456789012345678901234", true},
        {"12345678901234567890123456789012345678901234567890123456789012345", false},
        {"", false},
        {"main", false},
        {"link-service-key", false},
        {"history-key-abc", false},
        {"history-key", true},  // only the prefix with its dash is reserved
        {"llm-key:x", false},
        {"room-password:a", false},
        {"omemo:a", false},
        {"../etc", false},
        {"a b", false},
        {"é", false},
        {"a|b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(validAccountID(c.id), c.valid);
    }
    EXPECT_EQ(roomPasswordSecret("work", "room@conf.example.org"), "room-password:work|room@conf.example.org");
    EXPECT_EQ(actionKeySecret("abc123"), "action-key:abc123");
    EXPECT_EQ(llmKeySecret("local"), "llm-key:local");
}

// ctest runs each test in its own process, so the bus address set here is the first one GLib
// sees. The real keychain test below runs only inside tests/support/keychain-session.
TEST(KeychainSecrets, WithoutSessionBusKeepsSecretsInMemoryAndSaysSoOnce) {
    if (std::getenv("VELKIN_KEYCHAIN_TEST")) GTEST_SKIP() << "a session bus is up for the real keychain test";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-velkin-test/bus", 1);
    unsetenv("DISPLAY");
    LogCapture log;
    auto secrets = keychainSecrets(std::chrono::seconds(5));
    EXPECT_EQ(secrets->Get("acct"), "");
    EXPECT_FALSE(secrets->Lasting()) << "what it keeps from now on is gone at the next start";
    ASSERT_TRUE(secrets->Set("acct", "pw"));
    EXPECT_EQ(secrets->Get("acct"), "pw");
    secrets->Delete("acct");
    EXPECT_EQ(secrets->Get("acct"), "");
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.contains("secrets: the system keychain can't be used")) << log.messages()[0];
}

bool underKeychainSession(std::string_view kind) {
    const char* env = std::getenv("VELKIN_KEYCHAIN_TEST");
    return env && kind == env;
}

TEST(KeychainSession, StoresInTheSecretService) {
    if (!underKeychainSession("1")) GTEST_SKIP() << "runs under tests/support/keychain-session";
    LogCapture log;
    {
        auto secrets = keychainSecrets();
        EXPECT_EQ(secrets->Get("velkin-test"), "");
        ASSERT_TRUE(secrets->Set("velkin-test", "first"));
        EXPECT_TRUE(secrets->Lasting());
        ASSERT_TRUE(secrets->Set("velkin-test", "second"));
        const std::string binary("a\0b\xff", 4);
        ASSERT_TRUE(secrets->Set("room-password:velkin-test|r@conf.example.org", binary));
        EXPECT_EQ(secrets->Get("room-password:velkin-test|r@conf.example.org"), binary);
    }
    // a second instance holds no memory of the first: what it reads comes from the keychain
    auto again = keychainSecrets();
    EXPECT_EQ(again->Get("velkin-test"), "second");
    again->Delete("velkin-test");
    again->Delete("velkin-test");
    EXPECT_EQ(keychainSecrets()->Get("velkin-test"), "");
    EXPECT_TRUE(log.messages().empty()) << log.messages()[0];
}

// A Secret Service that takes every call and never answers: the first call waits out its
// limit, says so once, and from then on nothing waits: secrets live in memory.
TEST(KeychainSilent, GivesUpAfterItsLimitOnce) {
    if (!underKeychainSession("silent")) GTEST_SKIP() << "runs under tests/support/silent-keychain-session";
    LogCapture log;
    auto secrets = keychainSecrets(std::chrono::milliseconds(300));
    EXPECT_EQ(secrets->Get("acct"), "");
    EXPECT_FALSE(secrets->Lasting());
    ASSERT_TRUE(secrets->Set("acct", "pw"));
    EXPECT_EQ(secrets->Get("acct"), "pw");
    secrets->Delete("acct");
    EXPECT_EQ(secrets->Get("acct"), "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"secrets: the system keychain can't be used (no answer within "
                                                       "300 ms); passwords and keys are kept only until the engine "
                                                       "stops"});
}

}  // namespace
}  // namespace velkin
