#include "core/startup_steps.h"

#include "core/app.h"

namespace velkin {

StartupSteps defaultStartupSteps() {
    return StartupSteps{
        .desktopApp = newDesktopApp,
        .demo = seedDemo,
        .startAccounts = [](App& app) { app.StartAll(); },
        .startUpdater = startUpdater,
        .pictureSharing = noPictureSharing,
        .hostedSignIn = noHostedSignIn,
        .multiHost = noMultiHost,
    };
}

Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts) {
    std::shared_ptr<App> app = App::NewApp(std::move(parts.store), parts.dataDir, Native::yes, ServerMode::no,
                                           std::move(parts.directory));
    app->baseURL = std::move(parts.baseURL);
    app->launchUI = std::move(parts.launchUI);
    return app;
}

void noPictureSharing(App&, Router&, const std::string&, const std::string&) {}

Result<std::optional<HostedSignIn>> noHostedSignIn() { return std::optional<HostedSignIn>(); }

Result<std::shared_ptr<Host>> noMultiHost(const MultiConfig&, const std::optional<HostedSignIn>&, Router&) {
    return fail("server mode is not available in this build yet");
}

}  // namespace velkin
