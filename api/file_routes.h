// Files sent straight through an account's upload service, encrypted file links opened inside
// the engine so that their keys never reach the browser, and a stored picture sent by upload.
#pragma once
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "platform/result.h"
#include "server/host.h"

namespace velkin {

class App;
class Conn;
struct convReq;

// Sends an identity user's hosted attachment (`upload`) into the chat as its public link, at
// most once for the request's client_message_id.
[[nodiscard]] Result<void> sendHostedAttachment(Host& host, App& app, Conn& conn, const convReq& request,
                                                const HttpRequest& http);

void registerFileRoutes(Router& router, std::shared_ptr<Host> host);

// Sends a picture of the App's upload store (`upload` of the request) through the account's
// upload service. When that fails, the picture's shared link goes instead, but only while the
// picture-sharing listener runs under a known base address; otherwise the upload's error is
// the answer, so that nobody is sent a link that cannot be opened. Returns the address sent.
[[nodiscard]] Result<std::string> sendStoredPicture(App& app, Conn& conn, const convReq& request,
                                                    const HttpRequest& http);

}  // namespace velkin
