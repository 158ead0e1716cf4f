// The steps of start-up whose parts are built by later work: the per-user App, the demo data,
// starting the accounts, the updater, picture sharing and the multi-user host. Start-up already
// calls each of them at its place in the order; each does nothing yet, or the least that keeps
// start-up going, as said below. Whoever builds a part replaces the body of its step in
// startup_seams.cpp (and the declaration here when it needs other values) without touching the
// order in startup.cpp.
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

// Desktop step 3: NewApp(store, data folder, native on, server off, directory), with its
// baseURL and launchUI set.
struct DesktopAppParts {
    std::unique_ptr<Store> store;
    std::filesystem::path dataDir;
    Directory directory;
    std::string baseURL;               // "http://" + -addr
    std::function<void()> launchUI;    // opens the interface (openUI, "browser" for -open none)
};
[[nodiscard]] Result<std::shared_ptr<App>> newDesktopApp(DesktopAppParts parts);

// Desktop step 4 with -demo: seedDemo fills the App with the demo data (core/demo.cpp).
void seedDemo(App& app);

// Desktop step 4 without -demo: StartAll of the App starts the accounts, the idle loop and the
// digest task.
void startAll(App& app);

// Desktop step 5 (without -demo): NewUpdater with the settings getter and the hub's Publish,
// kept as the process's updater, its Loop on its own thread, then PrewarmNotifier (defined in
// app_update.cpp; PrewarmNotifier is not built yet).
void startUpdater(App& app);

// Desktop steps 6 to 9: the upload-owner resolver, fileHandler and the App's shareCtl on
// -share-addr; "GET /f/{owner}/{id}/{file}" with serveUpload on the main router; the App's
// fileBase; applyShare. Nothing yet: /f/ paths fall to the page route and answer 404.
void startPictureSharing(App& app, Router& router, const std::string& shareAddr, const std::string& addr);

// Server step 2: the hosted sign-in configuration from the environment. None yet.
struct HostedSignIn {
    std::string base;      // the hosted service's base address: the identity issuer
    std::string callback;  // the callback address
    bool allowHTTP = false;  // plain http allowed on loopback names
};
[[nodiscard]] Result<std::optional<HostedSignIn>> tarnuLoginFromEnv();

// Server steps 3 and 5: NewMultiHost, handing it the hosted sign-in configuration, and its
// Register on the router. Server mode is not built yet, so this fails with
// "server mode is not available in this build yet", which start-up reports as fatal.
[[nodiscard]] Result<std::shared_ptr<Host>> newMultiHost(const MultiConfig& config, const std::optional<HostedSignIn>& hostedSignIn,
                                           Router& router);

}  // namespace velkin
