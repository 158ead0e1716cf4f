// Lookups of clicked values against one HTTPS stand-in that answers under the services' real
// names, reached through the test network: what each service is asked, the card it gives, the
// App's cache and the rate window it shares with link previews.
#include "links/public_lookups.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/secrets.h"
#include "links/outside_world.h"
#include "core/app_testing.h"

namespace velkin {
namespace {

using testing::answer;
using testing::OutsideWorld;

// Four networks, of which a card shows three, and a block name that no record field takes up.
const char* ripePrefix = R"({"data":{"resource":"8.8.8.0/24","announced":true,"block":{"desc":"ARIN space","name":"x"},)"
                         R"("asns":[{"asn":15169,"holder":"GOOGLE"},{"asn":2,"holder":"B"},{"asn":3,"holder":"C"},{"asn":4,"holder":"D"}]}})";
// No title, no score and a German text only: the card must fall back to the stock title and to
// that text.
const char* cveRejected = R"({"cveMetadata":{"state":"REJECTED","datePublished":"2024-01-02T10:00:00"},)"
                          R"("containers":{"cna":{"descriptions":[{"lang":"de","value":"Abgelehnt"}]}}})";
// Has two English texts after a French one, scores from both the CNA and an ADP, and a date too
// short to show.
const char* cveScored = R"({"cveMetadata":{"state":"PUBLISHED","datePublished":"2024-03"},"containers":{)"
                        R"("cna":{"title":"Heap overflow","descriptions":[{"lang":"fr","value":"Débordement"},)"
                        R"({"lang":"en","value":"First"},{"lang":"en-GB","value":"Overflow in the parser"}],)"
                        R"("metrics":[{"cvssV4_0":{"baseScore":9.3,"baseSeverity":"critical"}}]},)"
                        R"("adp":[{"metrics":[{"cvssV3_1":{"baseScore":9.8,"baseSeverity":"critical"},"cvssV3_0":{"baseScore":7}}]}]}})";

// Plays the four services at once, told apart by host. A target that matches nothing falls to the
// 404 at the end, so a wrongly built address shows up as a failed lookup.
HttpResponse services(HttpRequest& request, const std::string& host) {
    const std::string target(request.target());
    if (host == ripeHost) {
        if (target == "/data/prefix-overview/data.json?resource=8.8.8.8" ||
            target == "/data/prefix-overview/data.json?resource=8.8.8.0%2F24")
            return answer(200, ripePrefix, "application/json");
        // The colons arrive as %3A, and the answer leaves out asns and block to show that absent
        // fields are accepted.
        if (target == "/data/prefix-overview/data.json?resource=2001%3A4860%3A4860%3A%3A8888")
            return answer(200, R"({"data":{"resource":"2001:4860::/32","announced":false}})", "application/json");
        if (target == "/data/prefix-overview/data.json?resource=9.9.9.9")
            return answer(200, R"({"data":{"resource":""}})", "application/json");
        // Status 200 with a page in place of JSON, so the failure comes from the parser and not
        // from the fetch.
        if (target == "/data/prefix-overview/data.json?resource=5.5.5.5") return answer(200, "<html>busy</html>");
        // Valid JSON of the wrong type: a number where the record holds a string.
        if (target == "/data/prefix-overview/data.json?resource=6.6.6.6")
            return answer(200, R"({"data":{"resource":7}})", "application/json");
        if (target == "/data/as-overview/data.json?resource=AS15169")
            return answer(200, R"({"data":{"holder":"GOOGLE - Google LLC","announced":true,"block":{"desc":"16-bit"}}})",
                          "application/json");
        // Has to follow the AS15169 case, which it would match as well. An empty holder stands for
        // an AS number without a registration.
        if (target.starts_with("/data/as-overview/data.json?resource=AS"))
            return answer(200, R"({"data":{"holder":""}})", "application/json");
    }
    if (host == cveHost) {
        if (target == "/api/cve/CVE-2024-0001") return answer(200, cveRejected, "application/json");
        if (target == "/api/cve/CVE-2024-0002") return answer(200, cveScored, "application/json");
    }
    if (host == rfcHost && target == "/rfc/rfc7432.json")
        return answer(200, R"({"title":"BGP MPLS-Based Ethernet VPN","status":"PROPOSED STANDARD","pub_date":"February 2015","abstract":"EVPN."})",
                      "application/json");
    if (host == macHost) {
        if (target == "/00:11:22") return answer(200, " CIMSYS Inc \n", "text/plain");
        // An error told in the body under status 200, which the lookup has to spot by its brace.
        if (target == "/aa:bb:cc") return answer(200, R"({"errors":{"detail":"Not Found"}})", "text/plain");
    }
    return answer(404, "no");
}

// An App on a fake clock whose lookups go to the test server, with a new store in a temporary
// folder for each test, so no cached answer carries over.
class Lookups : public ::testing::Test {
protected:
    Lookups() : world({std::string(ripeHost), std::string(cveHost), std::string(rfcHost), std::string(macHost)}, services) {
        auto store = OpenStoreAt(dir.path(), memSecrets());
        // EXPECT rather than ASSERT, since ASSERT returns from the function with a value and a
        // constructor does not allow that.
        EXPECT_TRUE(store);
        AppOptions options{.clock = &clock};
        // Gives the service the test network's address policy and root certificates; the policy is
        // passed by address and so must outlive the app.
        options.lookupService = [this] { return std::make_unique<PublicLookups>(&world.policy, world.rootsPem); };
        app = App::NewApp(std::move(*store), dir.path(), Native::no, ServerMode::no, Directory(), std::move(options));
        Settings s = app->store().Settings();
        s.Lookups = true;
        EXPECT_TRUE(app->store().SetSettings(s));
    }
    int asked() const { return int(world.log().size()); }

    // Order matters: members are destroyed from the last up, so the app goes before the world, the
    // clock and the folder it uses.
    velkin::testing_support::TempFolder dir;
    FakeClock clock;
    OutsideWorld world;
    std::unique_ptr<App> app;
};

TEST_F(Lookups, EachServiceIsAskedAndItsAnswerBecomesACard) {
    struct Case {
        const char* kind;
        const char* value;
        std::string asked;  // "host target"
        std::string title;  // or the error
        std::vector<std::string> facts;
        std::string description = "";
        std::string site = "";
    };
    const std::string ripe = std::string(ripeHost) + " ";
    const Case cases[] = {
        {"ip", "8.8.8.8", ripe + "/data/prefix-overview/data.json?resource=8.8.8.8", "8.8.8.0/24",
         {"AS15169 GOOGLE", "AS2 B", "AS3 C", "Announced"}, "ARIN space", "RIPEstat"},
        {"ip", "2001:4860:4860:0:0:0:0:8888", ripe + "/data/prefix-overview/data.json?resource=2001%3A4860%3A4860%3A%3A8888",
         "2001:4860::/32", {"Not announced"}},
        {"prefix", "8.8.8.77/24", ripe + "/data/prefix-overview/data.json?resource=8.8.8.0%2F24", "8.8.8.0/24",
         {"AS15169 GOOGLE", "AS2 B", "AS3 C", "Announced"}},
        {"ip", "9.9.9.9", ripe + "/data/prefix-overview/data.json?resource=9.9.9.9", "nothing is known about that address", {}},
        {"asn", "as15169", ripe + "/data/as-overview/data.json?resource=AS15169", "AS15169 \u00b7 GOOGLE - Google LLC",
         {"Announcing routes"}, "16-bit", "RIPEstat"},
        {"asn", "AS64496", ripe + "/data/as-overview/data.json?resource=AS64496", "no registration found for that AS number", {}},
        {"cve", "cve-2024-0001", std::string(cveHost) + " /api/cve/CVE-2024-0001", "CVE-2024-0001 \u00b7 Security vulnerability",
         {"REJECTED", "Published 2024-01-02"}, "Abgelehnt", "CVE.org"},
        {"cve", "CVE-2024-0002", std::string(cveHost) + " /api/cve/CVE-2024-0002", "CVE-2024-0002 \u00b7 Heap overflow",
         {"CVSS 9.8 CRITICAL"}, "Overflow in the parser"},
        {"rfc", "rfc-7432", std::string(rfcHost) + " /rfc/rfc7432.json", "RFC 7432 \u00b7 BGP MPLS-Based Ethernet VPN",
         {"Proposed Standard", "February 2015"}, "EVPN.", "RFC Editor"},
        {"rfc", "RFC 9999", std::string(rfcHost) + " /rfc/rfc9999.json", "the site answered 404", {}},
        {"mac", "00-11-22-33-44-55", std::string(macHost) + " /00:11:22", "CIMSYS Inc", {},
         "Vendor registered for the address prefix 00:11:22", "MAC Vendors"},
        {"mac", "AABB.CCDD.EEFF", std::string(macHost) + " /aa:bb:cc", "no vendor on record for that address", {}},
        {"mac", "00:11:22:00:00:09", std::string(macHost) + " /00:11:22", "CIMSYS Inc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.value);
        // Compared as a difference because two rows ask for /00:11:22. Their full addresses
        // differ, so the second is not a cache hit and the count goes from 1 to 2.
        const int before = world.asked(c.asked);
        auto card = app->Lookup(c.kind, c.value);
        EXPECT_EQ(world.asked(c.asked), before + 1);
        // Without facts and a description the row holds just a title or an error message, and
        // whichever came back is compared with it.
        if (c.facts.empty() && c.description.empty()) {
            if (card) {
                EXPECT_EQ(card->Title, c.title);
            } else {
                EXPECT_EQ(card.error().message(), c.title);
            }
            continue;
        }
        ASSERT_TRUE(card) << card.error().message();
        EXPECT_EQ(card->Title, c.title);
        EXPECT_EQ(card->Facts, c.facts);
        // An empty description or site in a row means it is not checked, not that it must be
        // empty.
        if (!c.description.empty()) {
            EXPECT_EQ(card->Description, c.description);
        }
        if (!c.site.empty()) {
            EXPECT_EQ(card->Site, c.site);
        }
        EXPECT_TRUE(card->URL.empty());
        EXPECT_TRUE(card->Image.empty());
    }
}

TEST_F(Lookups, AnswersAndFailuresAreCachedForADay) {
    auto first = app->Lookup("ip", "5.5.5.5");  // no JSON: the parser's error
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message(), "");
    auto mistyped = app->Lookup("ip", "6.6.6.6");
    ASSERT_FALSE(mistyped);
    ASSERT_TRUE(app->Lookup("asn", "AS15169"));
    const int sent = asked();

    // a cache hit asks nothing and counts nothing in the window
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(app->Lookup("asn", i % 2 ? "as15169" : " AS15169 "));
    EXPECT_EQ(app->Lookup("ip", "5.5.5.5").error().message(), first.error().message());
    EXPECT_EQ(app->Lookup("ip", "6.6.6.6").error().message(), mistyped.error().message());
    EXPECT_EQ(asked(), sent);
    // Seventy hits would have used up the window of 60 had they been counted.
    EXPECT_TRUE(app->linkAllowed());

    // Exactly a day is enough for the entry to lapse, so the same value goes out once more.
    clock.advance(std::chrono::hours(24));
    ASSERT_TRUE(app->Lookup("asn", "AS15169"));
    EXPECT_EQ(asked(), sent + 1);
}

TEST_F(Lookups, TheRateWindowIsSharedWithPreviewsAndItsRefusalIsNotKept) {
    for (int i = 0; i < 59; ++i) ASSERT_TRUE(app->linkAllowed());  // previews took 59
    EXPECT_EQ(app->Lookup("asn", "AS1").error().message(), "no registration found for that AS number");  // the 60th
    // The window is full, so this is turned away before a request is made and the count stays at
    // 1.
    auto refused = app->Lookup("asn", "AS2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many lookups at once; try again shortly");
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(app->Lookup("asn", "AS1").error().message(), "no registration found for that AS number");  // cached

    // Past the minute the window is open again. Had the refusal been cached, AS2 would still get
    // it; instead it is asked and the count becomes 2.
    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(app->Lookup("asn", "AS2").error().message(), "no registration found for that AS number");
    EXPECT_EQ(asked(), 2);
}

TEST_F(Lookups, ValuesThatAreRefusedAskNothing) {
    Settings s = app->store().Settings();
    s.Lookups = false;
    ASSERT_TRUE(app->store().SetSettings(s));
    // A public address, so the setting alone can be the reason for the refusal.
    EXPECT_EQ(app->Lookup("ip", "8.8.8.8").error().message(), "summaries are turned off");
    s.Lookups = true;
    ASSERT_TRUE(app->store().SetSettings(s));
    EXPECT_EQ(app->Lookup("ip", "192.168.1.1").error().message(), "only public addresses are looked up");
    EXPECT_EQ(app->Lookup("prefix", "10.0.0.0/8").error().message(), "only public prefixes are looked up");
    // Eleven digits, above 4294967295, the largest 32-bit AS number.
    EXPECT_EQ(app->Lookup("asn", "AS12345678901").error().message(), "not an AS number");
    EXPECT_EQ(asked(), 0);
}

}  // namespace
}  // namespace velkin
