/*
 * Checks the lookup rules by themselves and then through a whole App. The first test runs
 * lookupTarget over a table of values. The later ones build an App on a temporary folder with a
 * chosen LookupService and call App::Lookup, using a service that echoes its input or one that
 * counts its calls to tell a fresh question from a cached answer. Objects the App or its service
 * refers to are declared before it, so they outlive it.
 */
#include "links/lookup.h"

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_testing.h"
#include "links/remote_fetch.h"

namespace velkin {
namespace {

// What each value is asked about, or the sentence that refuses it before anything is sent.
TEST(LookupTarget, ValuesAreCheckedAndPutInTheFormTheServiceIsAskedAbout) {
    struct Case {
        const char* kind;
        const char* value;
        const char* query;  // empty: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"ip", " 8.8.8.8 ", "8.8.8.8", ""},
        {"ip", "2001:4860:4860:0000:0000:0000:0000:8888", "2001:4860:4860::8888", ""},
        {"ip", "10.1.2.3", "", "only public addresses are looked up"},
        {"ip", "127.0.0.1", "", "only public addresses are looked up"},
        {"ip", "fe80::1", "", "only public addresses are looked up"},
        {"ip", "::ffff:192.168.1.1", "", "only public addresses are looked up"},
        {"ip", "no address", "", "only public addresses are looked up"},
        {"ip", "8.8.8.8/24", "", "only public addresses are looked up"},
        {"prefix", "8.8.8.77/24", "8.8.8.0/24", ""},
        {"prefix", "2a00:1450:4001:80b::200e/48", "2a00:1450:4001::/48", ""},
        {"prefix", "192.168.0.0/16", "", "only public prefixes are looked up"},
        {"prefix", "11.0.0.1/4", "", "only public prefixes are looked up"},  // the network 0.0.0.0/4 is not public
        {"prefix", "8.8.8.8/33", "", "only public prefixes are looked up"},
        {"prefix", "8.8.8.8", "", "only public prefixes are looked up"},
        {"asn", "as15169", "15169", ""},
        {"asn", "AS15169", "15169", ""},
        {"asn", "AS12345678901", "", "not an AS number"},
        {"asn", "15169", "", "not an AS number"},
        {"cve", "cve-2024-3094", "CVE-2024-3094", ""},
        {"cve", "CVE-2024-1234567", "CVE-2024-1234567", ""},
        {"cve", "CVE-24-3094", "", "not a CVE identifier"},
        {"cve", "CVE-2024-123", "", "not a CVE identifier"},
        {"rfc", "RFC 7432", "7432", ""},
        {"rfc", "rfc-7432", "7432", ""},
        {"rfc", "RFC7432", "7432", ""},
        {"rfc", "RFC 12", "", "not an RFC number"},
        {"rfc", "RFC  7432", "", "not an RFC number"},
        {"mac", "00:11:22:33:44:55", "00:11:22:33:44:55", ""},
        {"mac", "00-11-22-33-44-AA", "00-11-22-33-44-AA", ""},
        {"mac", "0011.2233.4455", "0011.2233.4455", ""},
        {"mac", "0011:2233:4455", "", "not a MAC address"},
        {"mac", "00:11:22:33:44", "", "not a MAC address"},
        {"mac", "00:11:22:33:44:5g", "", "not a MAC address"},
        {"domain", "example.org", "", "unknown kind of value"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(std::string(c.kind) + " " + c.value);
        auto target = lookupTarget(c.kind, c.value);
        if (*c.query == '\0') {
            // Stops before error() is read on a result that holds a target. An ASSERT ends the
            // whole test, so the rows after a wrong outcome don't run, while a mere text mismatch
            // lets the loop go on.
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(target->Kind, c.kind);
        EXPECT_EQ(target->Query, c.query);
    }
}

// A lookup service that names what it was asked.
class EchoLookups final : public LookupService {
public:
    // Puts kind, query and proxy in one title, so a single comparison shows that all three reached
    // the service.
    Result<LinkPreview> look(const LookupTarget& target, std::string_view proxy) override {
        LinkPreview card;
        card.Title = target.Kind + " " + target.Query + " via " + std::string(proxy);
        return card;
    }
};

// An App with lookups turned on (through `proxy` when one is given), asking `service`, on the
// given clock or the system's.
std::unique_ptr<App> appWithLookups(const testing_support::TempFolder& dir,
                                    std::function<std::unique_ptr<LookupService>()> service,
                                    Clock* clock = nullptr, std::string proxy = {}) {
    auto store = OpenStoreAt(dir.path(), memSecrets());
    // Throws instead of asserting, because gtest's ASSERT macros work only in functions that
    // return void.
    if (!store) throw std::runtime_error("store: " + store.error().message());
    // Lookups and the proxy are stored before the App is made from this store, so it has them from
    // its first request.
    auto set = (*store)->UpdateSettings([&proxy](Settings& s) -> Result<void> {
        s.Lookups = true;
        s.Links.Proxy = proxy;
        return {};
    });
    if (!set) throw std::runtime_error("settings: " + set.error().message());
    AppOptions options;
    options.clock = clock;
    options.lookupService = std::move(service);
    return App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(), std::move(options));
}

// Both rows make the same call with the same proxy and differ only in the service. The echo row
// also shows that the service gets the checked form: "RFC 6120" arrives as "6120".
TEST(LookupServiceOfTheApp, NoLookupsRefusesAndAnotherAnswers) {
    struct Case {
        const char* name;
        bool echo;
        std::string answer;  // the card's title, or the refusal
    };
    const Case cases[] = {
        {"no information service", false, "looking that up isn't available yet"},
        {"a service put in", true, "rfc 6120 via socks5://proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the App so that the folder is removed only after the App is destroyed.
        testing_support::TempFolder dir;
        std::function<std::unique_ptr<LookupService>()> service = [] { return std::make_unique<NoLookups>(); };
        if (c.echo) service = [] { return std::make_unique<EchoLookups>(); };
        auto app = appWithLookups(dir, std::move(service), nullptr, "socks5://proxy");
        auto card = app->Lookup("rfc", "RFC 6120");
        if (c.echo) {
            ASSERT_TRUE(card) << card.error().message();
            EXPECT_EQ(card->Title, c.answer);
        } else {
            ASSERT_FALSE(card);
            EXPECT_EQ(card.error().message(), c.answer);
        }
    }
}

// Counts what it is asked and answers with a card naming the query; with `busyFirst`, the first
// answer is "busy" (the guarded fetch found no free slot).
class CountingLookups final : public LookupService {
public:
    explicit CountingLookups(int& asked, bool busyFirst = false) : asked_(asked), busyFirst_(busyFirst) {}
    Result<LinkPreview> look(const LookupTarget& target, std::string_view) override {
        // The count goes up before the outcome is chosen, so a busy answer is counted too. Only
        // the very first call can be refused, since the old count must be 0.
        if (asked_++ == 0 && busyFirst_) return fail(std::string(fetchBusy));
        LinkPreview card;
        card.Title = target.Query;
        return card;
    }

private:
    // The test's own counter, held by reference: the App owns the service, so this is how the test
    // still sees the count. It must outlive the App.
    int& asked_;
    bool busyFirst_;
};

// Follows the count: the busy answer makes it 1, and asking again makes it 2 because the refusal
// wasn't stored. "rfc6120" gives the same query but another cache key, since the key comes from
// the typed value, and makes it 3. The last call repeats "RFC 6120" and is answered from the
// cache.
TEST(LookupServiceOfTheApp, ABusyRefusalSentNothingAndIsNotKept) {
    testing_support::TempFolder dir;
    int asked = 0;
    auto app = appWithLookups(dir, [&asked] { return std::make_unique<CountingLookups>(asked, true); });
    auto busy = app->Lookup("rfc", "RFC 6120");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "busy; try again in a moment");
    auto card = app->Lookup("rfc", "RFC 6120");
    ASSERT_TRUE(card) << card.error().message();
    EXPECT_EQ(card->Title, "6120");
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(app->Lookup("rfc", "rfc6120"));  // a different key
    ASSERT_TRUE(app->Lookup("rfc", "RFC 6120"));  // kept
    EXPECT_EQ(asked, 3);
}

// The limit is tested before a new entry is stored. Entry 1,001 arrives while the map holds 1,000,
// which isn't more than the limit, so all stay. Entry 1,002 finds 1,001 and empties the map first.
TEST(LookupServiceOfTheApp, TheCacheIsEmptiedPastAThousandEntries) {
    testing_support::TempFolder dir;
    FakeClock clock;
    int asked = 0;
    auto app = appWithLookups(dir, [&asked] { return std::make_unique<CountingLookups>(asked); }, &clock);
    auto fill = [&](int from, int to) {
        // Each number gives a new six-digit AS value, and so a new key and one more call to the
        // service.
        for (int i = from; i < to; ++i) {
            // For 0 to 1,000 this runs 17 times, 1,037 seconds in all, far below the 24 hours an
            // answer is kept, so no entry goes by age.
            if (i % 60 == 0) clock.advance(std::chrono::seconds(61));  // past the shared rate window
            // A failed ASSERT leaves only this lambda, not the test. The count checked after the
            // first fill shows whether it stopped early.
            ASSERT_TRUE(app->Lookup("asn", "AS" + std::to_string(100000 + i)));
        }
    };
    fill(0, 1001);
    EXPECT_EQ(asked, 1001);
    ASSERT_TRUE(app->Lookup("asn", "AS100000"));  // still kept
    EXPECT_EQ(asked, 1001);
    fill(1001, 1002);  // the map held 1,001: it goes before this one is stored
    // This entry went with the emptied map, so the service is asked again: 1,002 calls become
    // 1,003.
    ASSERT_TRUE(app->Lookup("asn", "AS100000"));
    EXPECT_EQ(asked, 1003);
    // Stored after the map was emptied, so it is still there and the count stays.
    ASSERT_TRUE(app->Lookup("asn", "AS101001"));
    EXPECT_EQ(asked, 1003);
}

}  // namespace
}  // namespace velkin
