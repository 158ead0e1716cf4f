// The App's side of open conversations: every connection reloads them from history.
#include "accounts/conn.h"
#include "core/app.h"

namespace velkin {

void App::reloadAllHistory() {
    for (const auto& c : connections()) {
        if (auto conn = std::dynamic_pointer_cast<Conn>(c)) conn->conversations().reloadHistory();
    }
}

}  // namespace velkin
