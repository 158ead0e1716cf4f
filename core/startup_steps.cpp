/*
 * Fills the table of start-up steps and builds the desktop App behind the first of them.
 * newDesktopApp also gives the App its desktop alerts, whose clicks lead back into the App's
 * interface; prewarmNotifier later works on that same alert output.
 */
#include "core/startup_steps.h"

#include "alerts/desktop_alerts.h"
#include "api/window_routes.h"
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
    // A click on one of the desktop's pop-ups opens its conversation ("account|jid").
    auto output = std::make_unique<DesktopAlerts>(DesktopAlertsOptions{
        .opened = [weak = std::weak_ptr<App>(app)](std::string_view hash) {
            // The App owns this alert output, so a strong pointer here would keep both alive for
            // good; a click after the App is gone does nothing.
            auto opened = weak.lock();
            if (!opened) return;
            // "a1|bob" gives a1 and bob; without a bar the whole text is the account and the jid
            // stays empty.
            const std::size_t bar = hash.find('|');
            const std::string_view account = hash.substr(0, bar);
            const std::string_view jid = bar == std::string_view::npos ? std::string_view() : hash.substr(bar + 1);
            (void)openInUI(*opened, account, jid, "", "");
        },
    });
    // Taken before the move below, which leaves output empty.
    app->alertOutput = output.get();
    app->ownAlertOutput = std::move(output);
    return app;
}

void prewarmNotifier(App& app) {
    if (app.alertOutput) app.alertOutput->Prewarm();
}


}  // namespace velkin
