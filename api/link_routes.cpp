/*
 * Serves link cards, media previews and the kept media to the page. Stored media is found by an id
 * within one of three stores of the App, and the listing, pinning and deleting routes work on the
 * kept one alone. The JSON routes go through appRoute or wrap, while the two routes that serve
 * pictures build their own responses and check the sign-in through host->App.
 */
#include "api/link_routes.h"

#include "api/conv_routes.h"
#include "api/frame.h"
#include "api/picture_routes.h"
#include "api/route.h"
#include "core/app.h"
#include "core/startup.h"
#include "links/brands.h"
#include "links/link_sources.h"

namespace velkin {

namespace {

struct URLRequest {
    std::string URL;
};
Result<void> fromJson(const JsonObjectReader& in, URLRequest& v) { return in.fields(jsonField("url", v.URL)); }

// Shared by the keep, pin and delete routes. Only pin looks at Pinned, and a body that leaves it
// out therefore unpins.
struct IDRequest {
    std::string ID;
    bool Pinned = false;
};
Result<void> fromJson(const JsonObjectReader& in, IDRequest& v) {
    return in.fields(jsonField("id", v.ID), jsonField("pinned", v.Pinned));
}

// Maps the {store} part of a picture's address to a store, and gives null for an unknown word. The
// pointer leads into the App, so it may be used only while the App is held.
UploadStore* storeNamed(App& app, std::string_view word) {
    if (word == "preview") return &app.media.preview;
    if (word == "shot") return &app.media.shots;
    if (word == "kept") return &app.media.kept;
    return nullptr;
}

}  // namespace

void registerLinkRoutes(Router& router, std::shared_ptr<Host> host) {
    router.handle("POST /api/link/preview", appRoute<URLRequest>(host, [](App& app, const URLRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(card, app.PreviewLink(r.URL));
                      return ApiValue(card);
                  }));
    // Takes nothing from the caller, so no App is looked up.
    router.handle("GET /api/link/providers", wrap([](HttpRequest&) -> Result<ApiValue> {
                      JsonWriter w;
                      w.array([&] {
                          auto item = [&](std::string_view id, std::string_view name, std::string_view desc,
                                          const std::vector<std::string>& hosts) {
                              w.object([&] {
                                  w.member("id", id);
                                  w.member("name", name);
                                  w.member("desc", desc);
                                  w.member("imageHosts", hosts);
                              });
                          };
                          for (const auto& row : linkProviders()) item(row.id, row.name, row.desc, row.imageHosts);
                          // oEmbed has no row in linkProviders and is added last through the same
                          // lambda, which gives it the same members; its imageHosts is an empty
                          // list.
                          item("oembed", oembedName, oembedDesc, {});
                      });
                      // The text is finished JSON; without raw it would be encoded once more, as a
                      // string.
                      return ApiValue::raw(w.take());
                  }));
    router.handle("POST /api/media/preview", appRoute<URLRequest>(host, [](App& app, const URLRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(item, app.MediaPreview(r.URL));
                      return ApiValue(item);
                  }));
    router.handle("POST /api/media/keep", appRoute<IDRequest>(host, [](App& app, const IDRequest& r) -> Result<ApiValue> {
                      VELKIN_TRY(item, app.MediaKeep(r.ID));
                      return ApiValue(item);
                  }));
    router.handle("GET /api/media", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      const auto list = app->media.kept.List();
                      const auto limits = app->mediaLimits();
                      return objectValue([&](JsonWriter& w) {
                          // Summed while the items are written, which is why the total follows the
                          // list. Two items of 300 and 700 bytes give 1000.
                          std::int64_t total = 0;
                          w.key("items");
                          w.array([&] {
                              for (const auto& u : list) {
                                  total += u.Size;
                                  toJson(w, MediaItem{u, "kept"});
                              }
                          });
                          w.member("total", total);
                          w.member("cap", limits.budget);
                          w.member("days", limits.days);
                      });
                  }));
    router.handle("POST /api/media/pin", appRoute<IDRequest>(host, [](App& app, const IDRequest& r) -> Result<void> {
                      // The callback sets the flag alone, so the entry's other fields stay as they
                      // were.
                      VELKIN_TRY(updated, app.media.kept.Update(r.ID, [&](Upload& u) { u.Pinned = r.Pinned; }));
                      (void)updated;
                      // The page gets {"ok":true} and not the changed entry.
                      return {};
                  }));
    router.handle("POST /api/media/delete", appRoute<IDRequest>(host, [](App& app, const IDRequest& r) -> Result<void> {
                      return app.media.kept.Delete(r.ID);
                  }));
    // Written as a raw route, so a missing sign-in can answer 401, where wrap would turn the error
    // into a 400.
    router.handle("GET /api/brand-logo/{file}", [host](HttpRequest& request) {
        auto app = host->App(request);
        if (!app) return HttpResponse::json(401, "{\"error\":\"login required\"}\n");
        // The App's own folder wins; the general one is used only when that is empty.
        return serveBrandLogo(request, app->addonFolder.empty() ? addonDir() : app->addonFolder);
    });
    router.handle("GET /api/media/f/{store}/{id}/{file}", [host](HttpRequest& request) {
        // Comes before the store and the path are looked at, so a caller who is not signed in gets
        // 401 whatever the address names.
        auto app = host->App(request);
        if (!app) return HttpResponse::json(401, "{\"error\":\"login required\"}\n");
        UploadStore* store = storeNamed(*app, request.param("store"));
        if (store == nullptr) return HttpResponse::notFound();
        const std::string file(request.param("file"));
        // A failed lookup answers the same 404 as an unknown store, so the reply does not tell
        // which part of the address was wrong.
        auto path = store->Path(request.param("id"), file);
        if (!path) return HttpResponse::notFound();
        HttpResponse response = serveStoredPicture(request, *path, file);
        // Added to the finished response, whatever its status, so that the browser keeps to the
        // declared type instead of guessing one from the bytes.
        response.headers.set("X-Content-Type-Options", "nosniff");
        return response;
    });
}

}  // namespace velkin
