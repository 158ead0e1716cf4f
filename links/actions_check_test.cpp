#include "links/actions_check.h"

#include <gtest/gtest.h>

namespace velkin {
namespace {

CustomAction action(std::string id, std::string label, std::vector<std::string> kinds) {
    CustomAction a;
    a.ID = std::move(id);
    a.Label = std::move(label);
    a.On = std::move(kinds);
    a.Type = "link";
    return a;
}

std::string messageOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(CheckCustomActions, TidiesIdsAndLabels) {
    std::vector<CustomAction> list{action("whois01", " Whois\t", {"ipv4"}), action("whois01", "Again", {"domain"}),
                                   action("Upper12", "Upper", {"asn"}), action("", "Empty", {"mac"})};
    ASSERT_EQ(messageOf(checkCustomActions(list)), "");
    EXPECT_EQ(list[0].ID, "whois01");
    EXPECT_EQ(list[0].Label, "Whois");
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].ID.size(), 16u);
        EXPECT_EQ(list[i].ID.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(list[i].ID, "whois01");
    }
    EXPECT_NE(list[1].ID, list[2].ID);
}

TEST(CheckCustomActions, Problems) {
    struct Case {
        std::vector<CustomAction> list;
        std::string want;
    };
    const Case cases[] = {
        {std::vector<CustomAction>(101, action("whois01", "W", {"ipv4"})), "too many actions"},
        {{action("whois01", " ", {"ipv4"})}, "action \"\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", std::string(61, 'w'), {"ipv4"})},
         "action \"" + std::string(61, 'w') + "\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", {})}, "action \"Whois\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", std::vector<std::string>(61, "ipv4"))},
         "action \"Whois\" needs a name and the kinds of value it belongs to"},
        {{action("whois01", "Whois", {"ipv4", ""})}, "action \"Whois\": bad kind"},
        {{action("whois01", "Whois", {std::string(81, 'k')})}, "action \"Whois\": bad kind"},
        {{action("whois01", "Whois", {std::string(80, 'k')})}, ""},
    };
    for (const Case& c : cases) {
        auto list = c.list;
        EXPECT_EQ(messageOf(checkCustomActions(list)), c.want);
    }
}

}  // namespace
}  // namespace velkin
