// For link preview tests: an App over a fresh store whose link previews reach the outside
// world's stand-ins (its address policy and extra roots, set from code), and test pictures.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/secrets.h"
#include "links/outside_world.h"
#include "platform/image.h"

namespace velkin::testing {

inline std::unique_ptr<App> appForLinks(const std::filesystem::path& dir, OutsideWorld& world, Clock* clock = nullptr) {
    auto store = OpenStoreAt(dir, memSecrets());
    EXPECT_TRUE(store);
    auto app = App::NewApp(std::move(*store), dir, Native::no, ServerMode::no, Directory(), AppOptions{.clock = clock});
    app->linkAddresses = &world.policy;
    app->linkExtraRoots = world.rootsPem;
    return app;
}

// Changes the App's link settings.
inline void editLinks(App& app, const std::function<void(LinkSettings&)>& change) {
    Settings s = app.store().Settings();
    change(s.Links);
    ASSERT_TRUE(app.store().SetSettings(s));
}

// An opaque PNG of one grey.
inline std::string testPNG(int w, int h, std::uint8_t grey = 200) {
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey)};
    auto bytes = encodePNGImage(image);
    return {bytes->begin(), bytes->end()};
}

}  // namespace velkin::testing
