/*
 * Answers requests for uploaded pictures and, on the desktop, runs a second listener that other
 * machines can reach. startPictureSharing ties it together: one resolver backs the picture route
 * on the main router and the handler given to ShareCtl, and the App's hooks switch that listener
 * and choose the base of picture links. serveUpload goes from owner to store to path to bytes and
 * lets FileServer shape the answer. shareSelfTest checks a base address from the client's side by
 * fetching the ping that fileHandler serves.
 */
#include "server/picture_share.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/app.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/http/file_server.h"
#include "platform/http_client.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// 64 MiB. A file is read whole into memory even for a HEAD or a short range, so this bounds what
// one request can take.
constexpr std::uint64_t maxVariantBytes = 64 << 20;

// Only lowercase digits pass, so a key has one spelling: "0123456789ABCDEF" is refused before the
// resolver sees it.
bool ownerWord(std::string_view owner) {
    if (owner == "local") return true;
    if (owner.size() != 16) return false;
    return std::ranges::all_of(owner, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

HttpHandler serveUpload(OwnerResolver resolver) {
    return [resolver = std::move(resolver)](HttpRequest& request) -> HttpResponse {
        std::string_view owner = request.param("owner");
        if (!ownerWord(owner)) return HttpResponse::notFound();
        auto store = resolver(owner);
        if (!store) return HttpResponse::notFound();
        const std::string file(request.param("file"));
        // Path decides which ids and names may be read; nothing else here checks them, and what it
        // returns is opened as it stands.
        auto path = store->Path(request.param("id"), file);
        if (!path) return HttpResponse::notFound();
        struct stat info {};
        // The time is read before the bytes. If the file is replaced in between, new bytes go out
        // with the older time and a later conditional request can fetch them again; the other
        // order could pair old bytes with the new time and keep them in use.
        if (::stat(path->c_str(), &info) != 0) return HttpResponse::notFound();
        auto bytes = readFile(*path, maxVariantBytes);
        if (!bytes) return HttpResponse::notFound();
        // A one-file tree gives the static files' ranges, conditional answers and HEAD, on
        // the file's own modification time.
        FileTree one;
        one.add(file, std::move(*bytes));
        HttpResponse response = FileServer(one, FileServer::Options{.lastModified = info.st_mtime}).serve(request, "/" + file);
        if (!response.borrowedBody.empty()) {
            response.body = std::string(response.borrowedBody);  // the tree goes with this call
            response.borrowedBody = {};
        }
        // Leaves Last-Modified as the validator that clients get, so they ask again by date.
        response.headers.remove("ETag");
        // Other statuses, such as 304 or an unsatisfiable range, carry no picture, so they aren't
        // labelled as one.
        if (response.status == 200 || response.status == 206) response.headers.set("Content-Type", ctypeFor(file));
        response.headers.set("X-Content-Type-Options", "nosniff");
        // Opened as a page of its own, the file is sandboxed and can run no script.
        response.headers.set("Content-Security-Policy", "default-src 'none'; img-src 'self'; sandbox");
        // Lets pages of other origins show the picture, which a link pasted into a chat needs.
        response.headers.set("Cross-Origin-Resource-Policy", "cross-origin");
        response.headers.set("Referrer-Policy", "no-referrer");
        // 86,400 s is one day: browsers and shared caches may go on showing a picture that long
        // after its file is gone.
        response.headers.set("Cache-Control", "public, max-age=86400");
        return response;
    };
}

HttpResponse sharePing() {
    // shareSelfTest looks for this word, so the two must change together.
    HttpResponse response = HttpResponse::text(200, "velkin-share\n");
    // A stored answer would make a stopped listener look reachable.
    response.headers.set("Cache-Control", "no-store");
    return response;
}

HttpHandler fileHandler(OwnerResolver resolver) {
    // Held by pointer because the handler is a copyable std::function: its copies share this one
    // router.
    auto router = std::make_shared<Router>();
    router->handle("GET /f/{owner}/{id}/{file}", serveUpload(std::move(resolver)));
    router->handle("GET /f/ping", [](HttpRequest&) { return sharePing(); });
    return [router](HttpRequest& request) { return router->serve(request); };
}

// ---- the controller

ShareCtl::~ShareCtl() {
    std::lock_guard lock(mu_);
    if (server_) server_->stop();
}

void ShareCtl::Apply(bool on) {
    if (addr_.empty() || addr_ == "off") return;
    // Held through listening and stopping, so Status waits for a switch in progress and never sees
    // half of one.
    std::lock_guard lock(mu_);
    // Asking for the state it is already in does nothing. After a failed start server_ is still
    // null, so the next Apply(true) tries again.
    if (on && !server_) {
        HttpServerOptions options;
        options.headerTimeout = std::chrono::seconds(10);
        options.maxHeaderBytes = 16384;
        options.stopGrace = std::chrono::seconds(2);
        auto listening = HttpServer::listen(addr_, options);
        if (!listening) {
            error_ = listening.error().message();
            return;
        }
        if (auto started = (*listening)->start(handler_); !started) {
            error_ = started.error().message();
            return;
        }
        error_.clear();
        // Set only once the server has started, since Status reports a non-null server_ as
        // running. On the failures above the new server goes with the local variable.
        server_ = std::move(*listening);
    } else if (!on && server_) {
        server_->stop();
        server_.reset();
    }
}

ShareCtl::State ShareCtl::Status() const {
    std::lock_guard lock(mu_);
    // The port is given whether or not the listener runs.
    return State{.running = server_ != nullptr, .error = error_, .port = portOf(addr_)};
}

// ---- addresses

std::string portOf(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = address.substr(0, colon);
        bool bracketed = host.starts_with('[') && host.ends_with(']');
        // The last colon splits off a port only if the host part has no colon of its own or stands
        // in brackets. "[::1]:8687" gives 8687, while the bare "::1" has ":" as its host part,
        // falls through and ends as "".
        if (bracketed || host.find(':') == std::string_view::npos) {
            std::string_view port = address.substr(colon + 1);
            if (!port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
                return std::string(port);
            return "";
        }
    }
    std::string_view bare = address;
    if (bare.starts_with(':')) bare.remove_prefix(1);
    if (!bare.empty() && std::ranges::all_of(bare, [](char c) { return c >= '0' && c <= '9'; })) return std::string(bare);
    return "";
}

std::string lanIP() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string fallback;
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        std::uint32_t v4 = 0;
        if (entry->ifa_addr->sa_family == AF_INET) {
            v4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            // Of the IPv6 addresses only those that wrap an IPv4 one are used; their last four
            // bytes hold it.
            if (!IN6_IS_ADDR_V4MAPPED(&a)) continue;
            v4 = (std::uint32_t(a.s6_addr[12]) << 24) | (std::uint32_t(a.s6_addr[13]) << 16) |
                 (std::uint32_t(a.s6_addr[14]) << 8) | a.s6_addr[15];
        } else {
            continue;
        }
        if ((v4 >> 16) == 0xa9fe) continue;  // link-local
        std::string text = fmt::format("{}.{}.{}.{}", v4 >> 24, (v4 >> 16) & 255, (v4 >> 8) & 255, v4 & 255);
        // 10/8, 172.16/12 and 192.168/16. For the middle one, 172.16 to 172.31 are 0xac10 to
        // 0xac1f and share the top twelve bits 0xac1; 172.32 gives 0xac2 and is not private.
        bool lan = (v4 >> 24) == 10 || (v4 >> 20) == 0xac1 || (v4 >> 16) == 0xc0a8;
        if (lan) {
            found = text;
        } else if (fallback.empty()) {
            fallback = text;
        }
    }
    ::freeifaddrs(list);
    return found.empty() ? fallback : found;
}

SelfTest shareSelfTest(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    HttpClientRequest request;
    request.url = std::string(base) + "/f/ping";
    request.totalTimeout = std::chrono::seconds(4);
    std::string body;
    HttpClientSink sink;
    sink.data = [&](std::string_view bytes) {
        // Keeps 64 bytes at most: with 50 held, a block of 100 adds 14. The sink then asks for no
        // more, so a large page at the address isn't read to its end.
        body.append(bytes.substr(0, 64 - std::min<std::size_t>(64, body.size())));
        return body.size() < 64;
    };
    HttpClientResult result = httpExchange(request, sink);
    // Judged by the head and not by the error, because an exchange cut short by the sink has still
    // been answered.
    if (!result.gotHead) {
        // curl words a refused connection "couldn't connect to server"; a time-out or an
        // unreachable address is silence.
        std::string text = result.error ? toLower(result.error->message()) : "";
        bool refused = text.find("refused") != std::string::npos || text.find("couldn't connect") != std::string::npos;
        return SelfTest{.ok = false, .problem = refused ? "refused" : "silent"};
    }
    if (result.head.status == 200 && (body.starts_with("velkin-share") || body.starts_with("skellion-share")))
        return SelfTest{.ok = true, .problem = ""};
    return SelfTest{.ok = false, .problem = "other"};
}

// ---- desktop start-up

void startPictureSharing(App& app, Router& router, const std::string& shareAddr, const std::string& addr) {
    OwnerResolver resolver = [&app](std::string_view owner) -> std::shared_ptr<const UploadStore> {
        if (owner != app.fileKey) return nullptr;
        // Sharing with an empty owner gives a non-null pointer that counts and deletes nothing.
        // The App must therefore outlive both routers' handlers.
        return std::shared_ptr<const UploadStore>(std::shared_ptr<void>(), &app.uploads);  // the App's, not owned
    };
    // Shared by the three hooks below; when the last of them goes, the destructor stops the
    // listener.
    auto ctl = std::make_shared<ShareCtl>(shareAddr, fileHandler(resolver));
    router.handle("GET /f/{owner}/{id}/{file}", serveUpload(resolver));
    app.share = [ctl](bool on) { ctl->Apply(on); };
    app.shareRunning = [ctl] { return ctl->Status().running; };
    app.shareError = [ctl] { return ctl->Status().error; };
    // Read once at start-up, so links keep this address if the machine changes networks later.
    const std::string lan = lanIP();
    const std::string port = portOf(shareAddr);
    app.fileBase = [&app, lan, port, shareAddr, addr](const HttpRequest&) {
        auto uploads = app.store().Settings().Uploads;
        if (!uploads.PublicURL.empty()) return uploads.PublicURL;
        if (uploads.Share && !lan.empty() && !port.empty() && shareAddr != "off") return "http://" + lan + ":" + port;
        return "http://" + addr;
    };
    // Comes last because switching the listener needs the hooks set above.
    app.applyShare();
}

}  // namespace velkin
