/*
 * Feeds hand-written XML and freshly made keys to the readers and writers of pep.h, without a
 * connection. The readers get broken input on purpose: what they can't read drops out or comes
 * back empty, and for bundles it is checkBundle that turns such gaps into an error. Requests and
 * device lists are compared character for character, so quoting and the order of attributes and
 * fields are fixed here too. The bundle test runs the whole path from account to XML and back,
 * then damages copies of the result.
 */
#include "e2e/pep.h"

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace velkin::e2e {
namespace {

// The readers take the time as an argument, so a fixed one lets At be compared exactly.
const Time now = Time::date(2026, 3, 1, 12, 0, 0);

TEST(PepDevices, ListsAreReadLeniently) {
    struct Case {
        const char* name;
        std::string xml;
        std::vector<std::uint32_t> ids;
    };
    // The ids sit on both sides of the limit: 4294967295 is 2^32-1 and stays, 4294967296 is one
    // more and goes. Of the nine devices in the second case only 5 and 4294967295 are left.
    const std::vector<Case> cases = {
        {"ascending whatever the order", "<devices xmlns='urn:xmpp:omemo:2'><device id='9'/><device id='3'/></devices>",
         {3, 9}},
        {"id 0, duplicates, words, negatives and overflow dropped",
         "<devices xmlns='urn:xmpp:omemo:2'><device id='0'/><device id='5'/><device id='5'/><device id='x7'/>"
         "<device id='-2'/><device id='4294967296'/><device id=''/><device/><device id='4294967295'/></devices>",
         {5, 4294967295u}},
        {"unknown elements ignored", "<devices xmlns='urn:xmpp:omemo:2'><other id='8'/><device id='1'/></devices>", {1}},
        {"not XML at all", "<<<", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo info = parseDevices(c.xml, now);
        EXPECT_EQ(info.IDs, c.ids);
        // Holds for the unparsable input as well: an empty list still says when it was read.
        EXPECT_EQ(info.At, now);
    }
    DeviceInfo labelled = parseDevices("<devices><device id='2' label='Phone &amp; co'/><device id='1' label=''/></devices>", now);
    // Device 1 has an empty label and must get no entry, so only device 2 counts.
    EXPECT_EQ(labelled.Label.size(), 1u);
    EXPECT_EQ(labelled.Label.at(2), "Phone & co");
}

TEST(PepDevices, TheCurrentItemElseTheOnlyOne) {
    const std::string list = "<devices xmlns='urn:xmpp:omemo:2'><device id='4'/></devices>";
    // A further item beside "current" doesn't make the list ambiguous.
    EXPECT_EQ(devicesFromItems({{"other", list}, {"current", list}}, now).IDs, std::vector<std::uint32_t>{4});
    EXPECT_EQ(devicesFromItems({{"anything", list}}, now).IDs, std::vector<std::uint32_t>{4});
    // Taking either of them would be a guess, so the result is empty.
    EXPECT_TRUE(devicesFromItems({{"a", list}, {"b", list}}, now).IDs.empty()) << "two items, none is current";
    EXPECT_TRUE(devicesFromItems({}, now).IDs.empty());
}

TEST(PepDevices, WrittenWithLabelsEscaped) {
    // Attributes are written in single quotes, so an unescaped apostrophe would end the label
    // after "Bob". Device 1 has no label and gets no attribute.
    EXPECT_EQ(devicesXML({1, 22}, {{22, "Bob's <phone>"}}),
              "<devices xmlns='urn:xmpp:omemo:2'><device id='1'/><device id='22' label='Bob&#39;s &lt;phone&gt;'/>"
              "</devices>");
}

TEST(PepItems, ResultsAndEventsGiveTheirItems) {
    const std::string result =
        "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'>"
        "<item id='current'><devices xmlns='urn:xmpp:omemo:2'><device id='1'/></devices></item>"
        "<item id='7'/></items></pubsub>";
    auto items = readPepItems(result);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "current");
    EXPECT_EQ(items[0].xml, "<devices xmlns='urn:xmpp:omemo:2'><device id='1'/></devices>");
    // An item without a payload is still returned, with its id and empty XML.
    EXPECT_EQ(items[1].xml, "");
    // The same reader finds the items under an event root as under the pubsub root above.
    auto fromEvent = readPepItems("<event><items node='n'><item id='x'><a/></item></items></event>");
    ASSERT_EQ(fromEvent.size(), 1u);
    EXPECT_EQ(fromEvent[0].xml, "<a/>");
    EXPECT_TRUE(readPepItems("not xml").empty());
}

TEST(PepRequests, PublishCarriesTheOptionsEveryKeyNeeds) {
    // The "1" given as maxItems comes out as the value of the last field.
    EXPECT_EQ(publishRequestXML("urn:xmpp:omemo:2:devices", "current", "<devices/>", "1"),
              "<pubsub xmlns='http://jabber.org/protocol/pubsub'><publish node='urn:xmpp:omemo:2:devices'>"
              "<item id='current'><devices/></item></publish><publish-options><x xmlns='jabber:x:data' "
              "type='submit'><field var='FORM_TYPE' type='hidden'><value>http://jabber.org/protocol/"
              "pubsub#publish-options</value></field><field var='pubsub#persist_items'><value>true</value></field>"
              "<field var='pubsub#access_model'><value>open</value></field><field var='pubsub#max_items'>"
              "<value>1</value></field></x></publish-options></pubsub>");
    EXPECT_EQ(itemsRequestXML("urn:xmpp:omemo:2:bundles", "42"),
              "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='urn:xmpp:omemo:2:bundles'>"
              "<item id='42'/></items></pubsub>");
    // An empty item id asks for the whole node, so no item element is written.
    EXPECT_EQ(itemsRequestXML("n", ""), "<pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='n'></items></pubsub>");
    EXPECT_EQ(retractRequestXML("urn:xmpp:omemo:2:bundles", "42"),
              "<pubsub xmlns='http://jabber.org/protocol/pubsub'><retract node='urn:xmpp:omemo:2:bundles' "
              "notify='true'><item id='42'/></retract></pubsub>");
}

// A bundle goes out as the account makes it and reads back the same; one that is damaged on
// the way is refused before anything trusts it.
TEST(PepBundles, RoundTripAndChecks) {
    // The keys are made anew on each run, so the test compares what was read with what was made
    // instead of with fixed text.
    auto account = omemo2::NewAccount(now);
    ASSERT_TRUE(account);
    const omemo2::BundleKeys made = account->Bundle();
    const std::string xml = bundleXMLString(made);
    EXPECT_TRUE(xml.starts_with("<bundle xmlns='urn:xmpp:omemo:2'><spk id='")) << xml;
    omemo2::BundleKeys read = readBundle(xml);
    EXPECT_EQ(read.SPKID, made.SPKID);
    EXPECT_EQ(read.SPK, made.SPK);
    EXPECT_EQ(read.SPKSig, made.SPKSig);
    EXPECT_EQ(read.IK, made.IK);
    ASSERT_EQ(read.Prekeys.size(), 100u);
    // Strictly ascending ids also mean that no prekey id occurs twice.
    for (std::size_t i = 1; i < read.Prekeys.size(); ++i) EXPECT_LT(read.Prekeys[i - 1].ID, read.Prekeys[i].ID);
    // The undamaged bundle has to pass first, or the refusals below would prove nothing about the
    // damage.
    EXPECT_TRUE(checkBundle(read));

    struct Case {
        const char* name;
        std::function<void(omemo2::BundleKeys&)> damage;
        std::string error;
    };
    // Each damage is aimed at one check. The 16-byte signed prekey must be reported as malformed,
    // so sizes are checked before the signature; the flipped bit keeps the signature's length, so
    // only verifying it can fail.
    const std::vector<Case> cases = {
        {"short identity key", [](auto& b) { b.IK.pop_back(); }, "the bundle's identity key is malformed"},
        {"short signed prekey", [](auto& b) { b.SPK.resize(16); }, "the bundle's signed prekey is malformed"},
        {"bad signature", [](auto& b) { b.SPKSig[5] ^= 1; }, std::string(omemo2::errBadSignature)},
        {"no prekeys", [](auto& b) { b.Prekeys.clear(); }, std::string(omemo2::errNoPrekeys)},
        {"only short prekeys",
         [](auto& b) {
             // One byte short of the 32 a key has: such prekeys don't count as usable, which gives
             // the same error as having none.
             for (auto& pk : b.Prekeys) pk.Pub.resize(31);
         },
         std::string(omemo2::errNoPrekeys)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        omemo2::BundleKeys b = read;
        c.damage(b);
        auto checked = checkBundle(b);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.error);
    }
    // Base64 that doesn't decode, and ids that are no numbers, read as nothing
    omemo2::BundleKeys bad = readBundle("<bundle><spk id='x'>@@@</spk><spks> </spks><ik>%%</ik>"
                                        "<prekeys><pk id='no'>AAAA</pk><pk id='3'>!!</pk></prekeys></bundle>");
    EXPECT_EQ(bad.SPKID, 0u);
    EXPECT_TRUE(bad.SPK.empty() && bad.SPKSig.empty() && bad.IK.empty());
    // The id decides whether a prekey is listed: "no" is dropped although its Base64 decodes,
    // while 3 stays with an empty key.
    ASSERT_EQ(bad.Prekeys.size(), 1u);
    EXPECT_TRUE(bad.Prekeys[0].Pub.empty());
    EXPECT_FALSE(checkBundle(bad));
}

}  // namespace
}  // namespace velkin::e2e
