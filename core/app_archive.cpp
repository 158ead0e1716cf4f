// The App's side of carbons: each account's connection asks its server.
#include "accounts/conn.h"
#include "core/app.h"
#include "messages/carbons.h"

namespace velkin {

void App::applyCarbons() {
    const bool on = store_->Settings().Privacy.Carbons;
    for (const auto& appConn : connections()) {
        auto c = std::dynamic_pointer_cast<Conn>(appConn);
        if (!c) continue;
        // Each waits for its server's answer; one slow server holds up no other account.
        spawn([c, on] { c->carbons().set(on); });
    }
}

}  // namespace velkin
