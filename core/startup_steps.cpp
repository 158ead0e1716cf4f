#include "core/startup_steps.h"

#include "core/app.h"
#include "server/multi_host.h"
#include "server/picture_share.h"
#include "server/tarnu_login.h"

namespace velkin {

StartupSteps defaultStartupSteps() {
    return StartupSteps{
        .desktopApp = newDesktopApp,
        .demo = seedDemo,
        .startAccounts = [](App& app) { app.StartAll(); },
        .startUpdater = startUpdater,
        .pictureSharing = startPictureSharing,
        .hostedSignIn = tarnuLoginFromEnv,
        .multiHost = [](const MultiConfig& config, const std::optional<HostedSignIn>& hostedSignIn, Router& router) {
            return newMultiHost(config, hostedSignIn, router);
        },
    };
}

Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts) {
    std::shared_ptr<App> app = App::NewApp(std::move(parts.store), parts.dataDir, Native::yes, ServerMode::no,
                                           std::move(parts.directory));
    app->baseURL = std::move(parts.baseURL);
    app->launchUI = std::move(parts.launchUI);
    return app;
}


Result<std::optional<HostedSignIn>> noHostedSignIn() { return std::optional<HostedSignIn>(); }


}  // namespace velkin
