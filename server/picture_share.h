// Pictures pasted into chats, served to whoever holds their link: the read-only picture route
// GET /f/{owner}/{id}/{file}, the reachability probe GET /f/ping, and in desktop mode the
// controller of a second listener (on -share-addr) that serves only those two, since the main
// listener is bound to loopback. In server mode the main listener faces the network and the
// multi-user host adds the picture route to it.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "links/upload_store.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace velkin {

class App;

// The upload store of an owner word ("local", or a server user's 16-hex-digit key); null when
// the owner has none.
using OwnerResolver = std::function<std::shared_ptr<const UploadStore>(std::string_view owner)>;

// GET /f/{owner}/{id}/{file}: the variant file with its six headers, ranges, 304 and HEAD;
// 404 for any bad owner, id or file name, a missing store or file, never saying which.
HttpHandler serveUpload(OwnerResolver resolver);
// GET /f/ping: 200, "Cache-Control: no-store" and "velkin-share\n".
HttpResponse sharePing();
// The share listener's handler: the picture route and the ping, nothing else.
HttpHandler fileHandler(OwnerResolver resolver);

// The second listener of desktop mode, started and stopped as sharing is switched on and off.
class ShareCtl {
public:
    struct State {
        bool running = false;
        std::string error;  // the last listen failure; empty after a start
        std::string port;   // portOf the address
    };
    ShareCtl(std::string addr, HttpHandler handler) : addr_(std::move(addr)), handler_(std::move(handler)) {}
    ~ShareCtl();
    ShareCtl(const ShareCtl&) = delete;
    ShareCtl& operator=(const ShareCtl&) = delete;

    // Starts or stops the listener; an empty or "off" address never listens. A failure to
    // listen is kept for Status.
    void Apply(bool on);
    State Status() const;

private:
    mutable std::mutex mu_;
    const std::string addr_;
    const HttpHandler handler_;
    std::unique_ptr<HttpServer> server_;
    std::string error_;
};

// The port of a listen address: of "host:port" (also ":8687"), a bare number, else "".
std::string portOf(std::string_view address);
// The first private IPv4 address of an interface that is up and not loopback, else the first
// other such address (never link-local), else "".
std::string lanIP();

// Whether GET base + "/f/ping" answers the probe within 4 seconds; else the problem word:
// "refused" (nothing listens), "silent" (no answer) or "other".
struct SelfTest {
    bool ok = false;
    std::string problem;
};
SelfTest shareSelfTest(std::string_view base);

// Desktop start-up: the share listener on shareAddr over the App's store, the picture route on
// the main router, the App's link base and its switch; then sharing as the settings say.
void startPictureSharing(App& app, Router& router, const std::string& shareAddr, const std::string& addr);

}  // namespace velkin
