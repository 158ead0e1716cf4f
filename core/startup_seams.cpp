/*
 * Gives start-up the least it needs at several steps: the desktop App is really built and started,
 * seedDemo and startPictureSharing return without effect, and newMultiHost always fails.
 */
#include "core/startup_seams.h"

#include "core/app.h"

namespace velkin {

Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts) {
    std::shared_ptr<App> app = App::NewApp(std::move(parts.store), parts.dataDir, Native::yes, ServerMode::no,
                                           std::move(parts.directory));
    app->baseURL = std::move(parts.baseURL);
    app->launchUI = std::move(parts.launchUI);
    return app;
}

void seedDemo(App&) {}

void startAll(App& app) { app.StartAll(); }

void startPictureSharing(App&, Router&, const std::string&, const std::string&) {}

// Success holding an empty optional means no hosted sign-in, as distinct from an error.
Result<std::optional<HostedSignIn>> tarnuLoginFromEnv() { return std::optional<HostedSignIn>(); }

Result<std::shared_ptr<Host>> newMultiHost(const MultiConfig&, const std::optional<HostedSignIn>&, Router&) {
    return fail("server mode is not available in this build yet");
}

}  // namespace velkin
