// The routes that list the user's pasted pictures and serve their size variants to the page:
// GET /api/uploads (wrapped) and GET /api/uploads/{id}/{variant} (raw).
#pragma once
#include <memory>

#include "platform/http/router.h"
#include "server/host.h"

namespace velkin {

class App;
struct Upload;

// The page's description of one stored picture: its own addresses under /api/uploads/ and the
// public /f/ links that other people receive.
void writeUploadView(JsonWriter& w, App& app, const HttpRequest& request, const Upload& u);

// A variant file of a stored picture, or "404 page not found".
HttpResponse serveUploadVariant(App& app, HttpRequest& request);

void registerPictureRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
