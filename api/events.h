// The routes a page needs before and beside every other call: the live event stream
// (GET /api/events), the stored avatar pictures (GET /avatars/{hash}) and the add-on files
// (GET /api/addons). Each takes the caller's App as the Host gives it; registerEventRoutes
// binds them to the router.
#pragma once
#include <filesystem>
#include <memory>
#include <vector>

#include "links/addons.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

class App;

// Serves the App's event stream: the snapshot first, then every published event. `stream`,
// when given, receives the open stream so that a server-mode session that ends can close it.
HttpResponse serveEvents(App& app, HttpRequest& request, std::shared_ptr<ResponseStream>* stream = nullptr);

// The picture named by the request's `hash` path value in the App's avatar folder. The bytes
// come from other people, so only PNG, JPEG, GIF and WebP are served, in a sandbox; anything
// else, a malformed hash, a missing or unreadable file is "404 page not found".
HttpResponse serveAvatar(const App& app, HttpRequest& request);

// The add-on files of the folder as the page may see them; an empty list, never null.
std::vector<Addon> addonList(const std::filesystem::path& addonDir);

// GET /api/events and GET /avatars/{hash} (raw routes) and GET /api/addons (wrapped), each
// finding the caller's App through the Host. The add-ons come from the folder start-up settled.
void registerEventRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
