// The steps of start-up that make the world it serves: the desktop App, its demo data or its
// accounts, the updater, picture sharing, and for server mode the hosted sign-in and the
// multi-user host. Start-up (core/startup.cpp) calls them in its fixed order through
// `StartupSteps`; `defaultStartupSteps` gives what this build does at each, as said below.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accounts/directory.h"
#include "core/store.h"
#include "platform/http/router.h"
#include "platform/result.h"
#include "server/host.h"

namespace velkin {

class App;

// What the desktop App is made of: NewApp(store, data folder, native on, server off,
// directory), with its baseURL and launchUI set.
struct DesktopAppParts {
    std::unique_ptr<Store> store;
    std::filesystem::path dataDir;
    Directory directory;
    std::string baseURL;               // "http://" + -addr
    std::function<void()> launchUI;    // opens the interface (openUI, "browser" for -open none)
};

// The hosted sign-in configuration of server mode.
struct HostedSignIn {
    std::string base;      // the hosted service's base address: the identity issuer
    std::string callback;  // the callback address
    bool allowHTTP = false;  // plain http allowed on loopback names
    std::string clientSecret;  // the OAuth client's secret
};

struct StartupSteps {
    // Desktop: the App (newDesktopApp).
    std::function<Result<std::shared_ptr<App>>(DesktopAppParts parts)> desktopApp;
    // Desktop with -demo: the demo data and the idle loop (seedDemo, core/demo.cpp).
    std::function<void(App& app)> demo;
    // Desktop without -demo: the accounts, the idle loop and the digest task (App::StartAll),
    // then the process's updater with its loop on a thread of its own (startUpdater,
    // core/app_update.cpp).
    std::function<void(App& app)> startAccounts;
    std::function<void(App& app)> startUpdater;
    // Desktop: picture sharing on -share-addr and the "/f/" paths of the main router
    // (startPictureSharing, server/picture_share.h).
    std::function<void(App& app, Router& router, const std::string& shareAddr, const std::string& addr)>
        pictureSharing;
    // Server: the hosted sign-in configuration from the environment (tarnuLoginFromEnv,
    // server/tarnu_login.h).
    std::function<Result<std::optional<HostedSignIn>>()> hostedSignIn;
    // Server: the multi-user host, registered on the router (newMultiHost, server/multi_host.h).
    std::function<Result<std::shared_ptr<Host>>(const MultiConfig& config,
                                                const std::optional<HostedSignIn>& hostedSignIn, Router& router)>
        multiHost;
};

// The steps of this build.
StartupSteps defaultStartupSteps();

Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts);
// Gets the desktop's notifications ready before the first pop-up (desktop mode without -demo).
void prewarmNotifier(App& app);
void seedDemo(App& app);
void startUpdater(App& app);

}  // namespace velkin
