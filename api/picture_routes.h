// The routes that list the user's pasted pictures and serve their size variants to the page:
// GET /api/uploads (wrapped) and GET /api/uploads/{id}/{variant} (raw).
#pragma once
#include <filesystem>
#include <memory>
#include <string>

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
// One stored picture file with its content type, "private, max-age=3600" and the conditional
// and range handling of the static files; "404 page not found" when it cannot be read.
HttpResponse serveStoredPicture(HttpRequest& request, const std::filesystem::path& path, const std::string& file);

void registerPictureRoutes(Router& router, std::shared_ptr<Host> host);

}  // namespace velkin
