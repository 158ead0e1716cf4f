// The App's hold on its message history store: the little the App itself asks of it (its
// status for the snapshot, locking it when a hosted user's App closes, the keep periods in
// the pruning pass). The history code's store takes this place once it is in; until then
// an App has no history, and the snapshot says so (not configured, not enabled).
#pragma once
#include <filesystem>
#include <memory>

#include "platform/json.h"

namespace velkin {

class AppHistory {
public:
    virtual ~AppHistory() = default;
    // {"configured","encrypted","enabled","unlocked","remembered","canRemember"}
    virtual void writeStatus(JsonWriter& w) = 0;
    // Forgets the key of an encrypted store.
    virtual void Lock() = 0;
};

// The history store of a data folder; `allowRemember` lets it keep its key in the system's
// credential store (never in server mode).
std::unique_ptr<AppHistory> openAppHistory(const std::filesystem::path& dataDir, bool allowRemember);

}  // namespace velkin
