// Publishing keys on servers that take only some of the publish options.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "accounts/conn_testing.h"
#include "e2e/received.h"

namespace velkin::e2e {
namespace {

using testing_support::ConnFixture;
using testing_support::FakeStream;

// Each case scripts a server on a FakeStream, runs one pepPublish against it and checks both the
// result and the requests that were sent. Publishes and configurations are recorded apart, so a
// case fixes how many rounds were needed as well as what the last round and the configuration
// carried.
TEST(PepPublish, AnOptionTheServerWontTakeIsLeftOutAndSetOnTheNode) {
    struct Case {
        const char* name;
        std::vector<std::string> unknown;  // fields the server doesn't take as publish options
        bool configures;                   // the server takes a node configuration
        bool refusesOutright;              // every publish is refused, for another reason
        const char* wantError;             // "" for success
        // One publish for each option refused, plus the one that ends the loop: two unknown fields
        // give 3. An outright refusal names no option, so it isn't repeated and gives 1.
        std::size_t wantPublishes;
        // Filled even where the server refuses the configuration, because the request that was
        // sent is compared, not whether it took effect.
        std::vector<std::string> wantConfigured;  // fields set through the node's configuration
    };
    const Case cases[] = {
        {"every option taken", {}, true, false, "", 1, {}},
        {"no pubsub#max_items with the publish (ejabberd 23.01)", {"pubsub#max_items"}, true, false, "", 2,
         {"pubsub#max_items"}},
        {"no configuration either: the server's item count stands", {"pubsub#max_items"}, false, false, "", 2,
         {"pubsub#max_items"}},
        {"open access neither way: refused", {"pubsub#access_model", "pubsub#max_items"}, false, false,
         "urn:example:keys can't be made readable by anyone: server refused request: forbidden", 3,
         {"pubsub#access_model", "pubsub#max_items"}},
        {"a refusal for another reason stands", {}, true, true, "server refused request: not-allowed", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        // Guards the two vectors, which the send handler fills and the test body reads.
        std::mutex mu;
        std::vector<std::string> publishes, configures;
        f.prepare = [&](FakeStream& stream) {
            stream.onSend([&](FakeStream& s, const std::string& text) {
                ConnFixture::answerStartup(s, text);
                const std::string id = ConnFixture::idOf(text);
                // Matches the single quotes that publishRequestXML writes; with other quoting
                // there the publish would get no answer from this branch.
                if (text.find("<publish node='urn:example:keys'") != std::string::npos) {
                    {
                        // The inner block ends the lock before the answer is pushed, so push
                        // doesn't run with mu held.
                        std::lock_guard lock(mu);
                        publishes.push_back(text);
                    }
                    std::string refused;
                    // One refusal names one field, the last match in the list. With
                    // pubsub#access_model and pubsub#max_items both unknown, the first publish is
                    // refused for pubsub#max_items, the second for pubsub#access_model, and the
                    // third is taken.
                    for (const auto& field : c.unknown) {
                        if (text.find("var='" + field + "'") != std::string::npos) refused = field;
                    }
                    if (c.refusesOutright) {
                        // Without a text element nothing in the answer names an option, so
                        // pepPublish has to give up at once.
                        s.push(fmt::format("<iq type='error' id='{}'><error type='cancel'><not-allowed "
                                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                           id));
                    } else if (!refused.empty()) {
                        s.push(fmt::format(
                            "<iq type='error' id='{}'><error type='wait'><resource-constraint "
                            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text xmlns='urn:ietf:params:xml:ns:xmpp-"
                            "stanzas'>Unknown field '{}' of type 'http://jabber.org/protocol/pubsub#publish-options'"
                            "</text></error></iq>",
                            id, refused));
                    } else {
                        s.push(fmt::format("<iq type='result' id='{}'/>", id));
                    }
                } else if (text.find("<configure node='urn:example:keys'") != std::string::npos) {
                    {
                        std::lock_guard lock(mu);
                        configures.push_back(text);
                    }
                    // The forbidden answer is harmless when only pubsub#max_items was refused, but
                    // it ends up in the error message when pubsub#access_model was.
                    s.push(c.configures ? fmt::format("<iq type='result' id='{}'/>", id)
                                        : fmt::format("<iq type='error' id='{}'><error type='auth'><forbidden "
                                                      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                                                      id));
                }
            });
        };
        f.start();
        f.online();
        auto published = pepPublish(f.conn(), "urn:example:keys", "current", "<keys/>", "max");
        // An empty wantError begins with the terminating zero, which reads as false and means
        // success.
        if (*c.wantError) {
            ASSERT_FALSE(published);
            EXPECT_EQ(published.error().message(), c.wantError);
        } else {
            EXPECT_TRUE(published) << published.error().message();
        }
        // Held for the rest of the round, including the early continue below.
        std::lock_guard lock(mu);
        ASSERT_EQ(publishes.size(), c.wantPublishes);
        // The last publish asks for everything the server takes, and for nothing it refused.
        for (const auto& field : {"pubsub#persist_items", "pubsub#access_model", "pubsub#max_items"}) {
            const bool refused = std::find(c.unknown.begin(), c.unknown.end(), field) != c.unknown.end();
            EXPECT_EQ(publishes.back().find(fmt::format("var='{}'", field)) != std::string::npos, !refused) << field;
        }
        // All refused options go into a single configuration request, so two refused fields still
        // give one.
        ASSERT_EQ(configures.size(), c.wantConfigured.empty() ? 0u : 1u);
        if (configures.empty()) continue;
        const std::string& configure = configures.front();
        // Configuring a node uses the owner namespace and its own form type, both different from
        // those of a publish.
        EXPECT_NE(configure.find("<pubsub xmlns='http://jabber.org/protocol/pubsub#owner'>"), std::string::npos)
            << configure;
        EXPECT_NE(configure.find("<value>http://jabber.org/protocol/pubsub#node_config</value>"), std::string::npos);
        for (const auto& field : {"pubsub#persist_items", "pubsub#access_model", "pubsub#max_items"}) {
            // Options that went through with the publish must not be repeated here.
            const bool asked =
                std::find(c.wantConfigured.begin(), c.wantConfigured.end(), field) != c.wantConfigured.end();
            EXPECT_EQ(configure.find(fmt::format("var='{}'", field)) != std::string::npos, asked) << field;
        }
        // The value has to be the "max" given to pepPublish, carried over from the refused option.
        if (configure.find("var='pubsub#max_items'") != std::string::npos) {
            EXPECT_NE(configure.find("<field var='pubsub#max_items'><value>max</value></field>"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace velkin::e2e
