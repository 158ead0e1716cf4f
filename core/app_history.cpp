#include "core/app_history.h"

#include "core/app.h"

namespace velkin {

namespace {

class NoHistory final : public AppHistory {
public:
    void writeStatus(JsonWriter& w) override {
        w.object([&] {
            for (const char* key : {"configured", "encrypted", "enabled", "unlocked", "remembered", "canRemember"}) {
                w.member(key, false);
            }
        });
    }
    void Lock() override {}
};

}  // namespace

std::unique_ptr<AppHistory> openAppHistory(const std::filesystem::path&, bool) {
    return std::make_unique<NoHistory>();
}

void App::applyKeepRules() {
    // Nothing is stored yet, so no keep period has anything to remove.
}

}  // namespace velkin
