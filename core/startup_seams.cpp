#include "core/startup_seams.h"

// The stand-in App below must never live beside the real one: two definitions of velkin::App
// in one program would compile and link and then misbehave. Once the App's header exists this
// file has to be changed, which is the point.
#if __has_include("core/app.h")
#error "the App exists now: delete the stand-in App here and call NewApp in newDesktopApp"
#endif

namespace velkin {

// Keeps what NewApp will take, so the store stays open for the life of the process.
class App {
public:
    explicit App(DesktopAppParts parts) : parts_(std::move(parts)) {}

private:
    DesktopAppParts parts_;
};

Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts) {
    return std::make_shared<App>(std::move(parts));
}

void seedDemo(App&) {}

void startAll(App&) {}

void startUpdater(App&) {}

void startPictureSharing(App&, Router&, const std::string&, const std::string&) {}

Result<std::optional<HostedSignIn>> tarnuLoginFromEnv() { return std::optional<HostedSignIn>(); }

Result<std::shared_ptr<Host>> newMultiHost(const MultiConfig&, const std::optional<HostedSignIn>&, Router&) {
    return fail("server mode is not available in this build yet");
}

}  // namespace velkin
