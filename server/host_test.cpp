/*
 * Checks the form of the build ID and which values of VELKIN_PRODUCT_URL are accepted. The address
 * test changes the real environment of the process, so its cases run one after another, and it
 * unsets the variable at the end to keep the last value from reaching later tests.
 */
#include "server/host.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "webbuild/embedded_web.h"

namespace velkin {
namespace {

TEST(BuildID, TwelveHexDigitsOfTheServedTree) {
    std::string_view id = buildID();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_EQ(id, webBuildID());
}

TEST(ProductURL, AcceptsOnlyHttpsOrLoopbackHttp) {
    // Asks the code for the default with the variable unset, so the rejected cases compare with it
    // and the literal is not repeated here.
    const std::string fallback = [] {
        ::unsetenv("VELKIN_PRODUCT_URL");
        return velkinProductURL();
    }();
    EXPECT_TRUE(fallback.starts_with("https://"));
    struct Case {
        const char* value;  // nullptr: unset
        const char* want;   // nullptr: the default
    };
    const Case cases[] = {
        {"https://example.org/velkin/", "https://example.org/velkin"},
        {"  https://example.org//  ", "https://example.org"},
        {"HTTPS://Example.org", "HTTPS://Example.org"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://app.localhost/", "http://app.localhost"},
        {"http://127.0.0.5:9000/x", "http://127.0.0.5:9000/x"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://example.org", nullptr},
        {"http://localhost.example.org", nullptr},
        {"http://128.0.0.1", nullptr},
        {"https://example.org/?q=1", nullptr},
        {"https://example.org/#top", nullptr},
        {"https://user@example.org", nullptr},
        {"https://user:pw@example.org", nullptr},
        {"ftp://example.org", nullptr},
        {"example.org", nullptr},
        {"https:///path", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The final 1 lets setenv overwrite; with 0 the value of an earlier case would remain.
        if (c.value) ::setenv("VELKIN_PRODUCT_URL", c.value, 1);
        else ::unsetenv("VELKIN_PRODUCT_URL");
        EXPECT_EQ(velkinProductURL(), c.want ? std::string(c.want) : fallback);
    }
    ::unsetenv("VELKIN_PRODUCT_URL");
}

}  // namespace
}  // namespace velkin
