// The desktop App's side of the self-updater: its settings getter and the start-up step that
// makes the process's updater and runs its loop.
#include <thread>

#include "core/app.h"
#include "core/startup_steps.h"
#include "core/updater.h"

namespace velkin {

UpdateSettings App::updateSettings() const { return store_->Settings().Update; }

void startUpdater(App& app) {
    auto updater = Updater::NewUpdater([&app] { return app.updateSettings(); }, app.hub.publisher());
    setProcessUpdater(updater);
    // The desktop App lives as long as the process, and so does this loop.
    static std::jthread loop;
    loop = std::jthread([updater](std::stop_token stop) { updater->Loop(stop); });
}

}  // namespace velkin
