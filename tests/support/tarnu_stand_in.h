// Our own stand-in of the hosted sign-in and attachment service, on 127.0.0.1: the OAuth side
// (authorize approves at once, token checks the client's Basic credentials and the PKCE
// verifier and hands out short-lived tokens so that refreshes happen, userinfo, revoke) and
// the integration API (account, policy, attachments with multipart parsing and idempotency
// keys). Everything it was asked is kept for the test to look at; `answer` lets a test put any
// answer in place of the service's own for one path.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace velkin::testing {

struct StandInPart {
    std::string disposition;
    std::string contentType;
    std::string body;
};

// Parses a multipart/form-data body; none when it is malformed.
std::optional<std::vector<StandInPart>> parseMultipart(std::string_view contentType, std::string_view body);

class TarnuStandIn {
public:
    static constexpr const char* clientID = "velkin-web";

    // secret: the client secret it expects in the Basic credentials.
    explicit TarnuStandIn(std::string secret);
    ~TarnuStandIn();

    std::string base() const;  // "http://127.0.0.1:PORT"

    struct Seen {
        std::string method;
        std::string target;
        Headers headers;
        std::string body;
    };
    std::vector<Seen> requests() const;
    std::vector<Seen> requestsTo(std::string_view pathPrefix) const;

    // In place of the service's answer for requests whose path starts with the prefix.
    void answer(std::string pathPrefix, std::function<HttpResponse(const Seen&)> reply);
    void clearAnswers();

    // Who signs in at the authorize step, and the lifetime of access tokens (seconds; 0 for
    // none given).
    void setUser(std::string subject, std::string displayName);
    void setIssuer(std::string issuer);  // the issuer userinfo names; the base by default
    void setTokenLifetime(int seconds);
    void setPolicy(std::string policyJSON);
    // What the token endpoint's failures were ("bad client", "bad verifier", ...).
    std::vector<std::string> tokenFailures() const;
    std::vector<std::string> revokedTokens() const;
    int refreshes() const;
    std::size_t attachmentCount() const;
    // An access token for the current user, as a sign-in would have got it.
    std::string grantAccessToken();

private:
    HttpResponse handle(HttpRequest& request);
    HttpResponse serviceAnswer(const Seen& seen, std::string_view path);

    std::unique_ptr<HttpServer> server_;
    const std::string secret_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::vector<std::pair<std::string, std::function<HttpResponse(const Seen&)>>> answers_;
    std::string subject_ = "user-1";
    std::string displayName_ = "Ada Lovelace";
    std::string issuer_;
    int tokenLifetime_ = 3600;
    std::string policy_;
    std::map<std::string, std::string> codes_;       // code -> challenge
    std::map<std::string, std::string> codeRedirects_;
    std::set<std::string> accessTokens_;
    std::set<std::string> refreshTokens_;
    std::vector<std::string> tokenFailures_;
    std::vector<std::string> revoked_;
    int refreshes_ = 0;
    int counter_ = 0;
    std::map<std::string, std::string> attachments_;  // id -> JSON
    std::vector<std::string> order_;
    std::map<std::string, std::string> byKey_;        // idempotency key -> id
};

}  // namespace velkin::testing
