/*
 * Plays an OAuth provider and an attachment service in memory behind a local HTTP server. Each
 * request reaches handle, which records it, then uses a reply the test put in place or falls
 * through to serviceAnswer. There an authorize call yields a code, the code is traded for access
 * and refresh tokens, and an access token opens the integration paths. The server's handler and
 * the test's own calls share the state under one mutex, which serviceAnswer expects to be held
 * already. One counter numbers codes, tokens and attachments alike, so their names do not repeat.
 */
#include "tests/support/tarnu_stand_in.h"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/http/exchange.h"

namespace velkin::testing {

namespace {

// A form value: '+' is a blank, then percent escapes.
std::string formDecode(std::string_view text) {
    // Blanks come first, so that an escaped plus survives: "a%2Bb+c" becomes "a%2Bb c" and then
    // "a+b c". The other order would turn it into a blank too.
    std::string plus(text);
    for (char& c : plus)
        if (c == '+') c = ' ';
    return detail::percentDecode(plus).value_or("(malformed)");
}

// Splits at '&' and '=' before decoding, so escaped separators stay inside their value. A pair
// without '=' is dropped and the last of several equal keys wins: "a=1&b&a=2" gives only a = "2".
std::map<std::string, std::string> formFields(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos) out[formDecode(pair.substr(0, eq))] = formDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return out;
}

HttpResponse jsonAnswer(int status, const boost::json::value& value) {
    return HttpResponse::json(status, boost::json::serialize(value));
}

// The PKCE S256 transform: the challenge sent to authorize must equal the SHA-256 of the later
// verifier in URL-safe base64. The comparison is on text, so the encoding has to match exactly as
// well.
std::string s256(std::string_view verifier) {
    Digest256 digest = sha256(asBytes(verifier));
    return base64Encode(digest, Base64::urlRaw);
}

}  // namespace

std::optional<std::vector<StandInPart>> parseMultipart(std::string_view contentType, std::string_view body) {
    std::size_t at = contentType.find("boundary=");
    if (!contentType.starts_with("multipart/form-data;") || at == std::string_view::npos) return std::nullopt;
    // Takes the rest of the header as the boundary, so it has to be the last parameter and stand
    // without quotes.
    const std::string delimiter = "--" + std::string(contentType.substr(at + 9));
    std::vector<StandInPart> parts;
    std::size_t pos = 0;
    // No preamble is accepted: the body has to open with the first delimiter. With the boundary X
    // the delimiter is "--X", and the first part's headers begin at 3 + 2 = 5.
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    pos = delimiter.size() + 2;
    while (true) {
        std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string_view::npos) return std::nullopt;
        StandInPart part;
        std::string_view head = body.substr(pos, headEnd - pos);
        while (!head.empty()) {
            std::size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            // Header names are matched with this exact spelling and case, and any header other
            // than these two makes the whole body malformed. A test thus notices when a client
            // sends something unexpected.
            if (line.starts_with("Content-Disposition: ")) part.disposition = line.substr(21);
            else if (line.starts_with("Content-Type: ")) part.contentType = line.substr(14);
            else return std::nullopt;
            // The head was cut before its closing blank line, so its last line has no line break
            // of its own.
            if (eol == std::string_view::npos) break;
            head.remove_prefix(eol + 2);
        }
        // The line break before a delimiter belongs to the delimiter, not to the part. The search
        // starts right at the body, so an empty part, whose delimiter follows at once, gets a body
        // of length 0.
        std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
        if (next == std::string_view::npos) return std::nullopt;
        part.body = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        pos = next + 2 + delimiter.size();
        // The closing delimiter must end the body, line break included; text after it, or a
        // missing final break, is malformed. Otherwise a line break has to follow, and the next
        // part's headers start behind it.
        if (body.substr(pos) == "--\r\n") return parts;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
    }
}

TarnuStandIn::TarnuStandIn(std::string secret) : secret_(std::move(secret)) {
    policy_ = R"({"max_file_bytes":33554432,"contract_version":"0.2.0","allowed_kinds":["image","file"],)"
              R"("allowed_content_types":["image/jpeg","image/png","image/gif","image/webp"],)"
              R"("max_original_bytes":12582912,"max_bundle_bytes":40000000,"max_pixels":40000000,)"
              R"("quota_bytes":1000000000,"used_bytes":1234,"retention_days":30,)"
              R"("idempotency_retention_seconds":86400})";
    auto server = HttpServer::listen("127.0.0.1:0");
    if (!server) throw std::runtime_error(server.error().message());
    // Stored before start, because the handler may run as soon as the server does and builds its
    // links with base(), which reads server_.
    server_ = std::move(*server);
    auto started = server_->start([this](HttpRequest& request) { return handle(request); });
    if (!started) throw std::runtime_error(started.error().message());
}

// Stops the server before the members go, since its handler works on this object.
TarnuStandIn::~TarnuStandIn() { server_->stop(); }

std::string TarnuStandIn::base() const { return "http://" + server_->address(); }

std::vector<TarnuStandIn::Seen> TarnuStandIn::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::vector<TarnuStandIn::Seen> TarnuStandIn::requestsTo(std::string_view pathPrefix) const {
    std::vector<Seen> out;
    // Walks a copy, so the lock is held only while requests() makes it and not during the
    // filtering.
    for (auto& seen : requests())
        if (std::string_view(seen.target).starts_with(pathPrefix)) out.push_back(seen);
    return out;
}

// Replies are kept in the order given, and the latest matching one wins. With "/oauth2" and then
// "/oauth2/token" set, a token request gets the second; set the other way round, "/oauth2" takes
// both.
void TarnuStandIn::answer(std::string pathPrefix, std::function<HttpResponse(const Seen&)> reply) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(std::move(pathPrefix), std::move(reply));
}

void TarnuStandIn::clearAnswers() {
    std::lock_guard lock(mu_);
    answers_.clear();
}

// Applies to tokens already handed out too: userinfo reports the user set now, whatever subject
// the token's text carries.
void TarnuStandIn::setUser(std::string subject, std::string displayName) {
    std::lock_guard lock(mu_);
    subject_ = std::move(subject);
    displayName_ = std::move(displayName);
}
void TarnuStandIn::setIssuer(std::string issuer) {
    std::lock_guard lock(mu_);
    issuer_ = std::move(issuer);
}
void TarnuStandIn::setTokenLifetime(int seconds) {
    std::lock_guard lock(mu_);
    tokenLifetime_ = seconds;
}
void TarnuStandIn::setPolicy(std::string policyJSON) {
    std::lock_guard lock(mu_);
    policy_ = std::move(policyJSON);
}
std::vector<std::string> TarnuStandIn::tokenFailures() const {
    std::lock_guard lock(mu_);
    return tokenFailures_;
}
std::vector<std::string> TarnuStandIn::revokedTokens() const {
    std::lock_guard lock(mu_);
    return revoked_;
}
int TarnuStandIn::refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
}
// Built and stored like an access token from the token endpoint, so bearerOK accepts it, but no
// refresh token comes with it.
std::string TarnuStandIn::grantAccessToken() {
    std::lock_guard lock(mu_);
    std::string token = fmt::format("access-{}-{}", ++counter_, subject_);
    accessTokens_.insert(token);
    return token;
}
std::size_t TarnuStandIn::attachmentCount() const {
    std::lock_guard lock(mu_);
    return attachments_.size();
}

HttpResponse TarnuStandIn::handle(HttpRequest& request) {
    Seen seen{std::string(request.method()), std::string(request.target()), request.headers(),
              request.readAllBody().value_or("")};
    std::function<HttpResponse(const Seen&)> replaced;
    {
        std::lock_guard lock(mu_);
        // Recorded before any answer is made, so a client that has its answer can count on the
        // request being listed, replaced replies included.
        seen_.push_back(seen);
        for (const auto& [prefix, reply] : answers_)
            if (std::string_view(seen.target).starts_with(prefix)) replaced = reply;
    }
    // Called without the lock, on a copy of the function, so a reply may use this object's public
    // methods; the mutex is not recursive and they would deadlock otherwise.
    if (replaced) return replaced(seen);
    std::lock_guard lock(mu_);
    // Here the lock stays held for the whole answer. Code in serviceAnswer must therefore not call
    // the public methods that lock, such as grantAccessToken.
    return serviceAnswer(seen, request.path());
}

HttpResponse TarnuStandIn::serviceAnswer(const Seen& seen, std::string_view path) {
    const std::string me = base();
    auto clientOK = [&] {
        std::string_view auth = seen.headers.get("Authorization");
        if (!auth.starts_with("Basic ")) return false;
        auto raw = base64Decode(auth.substr(6), Base64::standard);
        if (!raw) return false;
        std::string text(asText(*raw));
        // Split before decoding, as both halves are form-encoded: "velkin-web:p%3Aw" gives the
        // secret "p:w", its colon not mistaken for the separator.
        std::size_t colon = text.find(':');
        return colon != std::string::npos && formDecode(text.substr(0, colon)) == clientID &&
               formDecode(text.substr(colon + 1)) == secret_;
    };
    // With a fresh counter, the first sign-in gives code-1-user-1, access-2-user-1 and
    // refresh-3-user-1, and an upload after it becomes att4.
    auto newToken = [&](std::string_view kind) { return fmt::format("{}-{}-{}", kind, ++counter_, subject_); };
    auto tokenAnswer = [&] {
        std::string access = newToken("access");
        std::string refresh = newToken("refresh");
        accessTokens_.insert(access);
        refreshTokens_.insert(refresh);
        boost::json::object out{{"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}};
        // A lifetime of 0 leaves the field out, to try clients against a provider that names no
        // expiry.
        if (tokenLifetime_ > 0) out["expires_in"] = tokenLifetime_;
        return jsonAnswer(200, out);
    };
    auto bearerOK = [&] {
        std::string_view auth = seen.headers.get("Authorization");
        return auth.starts_with("Bearer ") && accessTokens_.contains(std::string(auth.substr(7)));
    };
    auto query = [&](std::string_view key) -> std::string {
        std::size_t q = seen.target.find('?');
        if (q == std::string::npos) return "";
        auto fields = formFields(std::string_view(seen.target).substr(q + 1));
        // A missing key reads as an empty string, since the map's operator[] adds it to this
        // temporary copy.
        return fields[std::string(key)];
    };

    if (path == "/oauth2/authorize") {
        std::string code = newToken("code");
        // Challenge and redirect address are kept under the code, because the token request has to
        // prove the one and repeat the other.
        codes_[code] = query("code_challenge");
        codeRedirects_[code] = query("redirect_uri");
        if (query("code_challenge_method") != "S256" || query("client_id") != clientID)
            return HttpResponse::error(400, "bad authorize request");
        std::string location = query("redirect_uri") + "?code=" + code + "&state=" + query("state");
        return HttpResponse::redirect(302, location);
    }
    if (path == "/oauth2/token") {
        if (!clientOK()) {
            tokenFailures_.push_back("bad client");
            return jsonAnswer(401, boost::json::object{{"error", "invalid_client"}});
        }
        // Only noted for the test: the credentials in the header were good, so the request goes on
        // and can still succeed.
        if (seen.body.find("client_secret") != std::string::npos) tokenFailures_.push_back("secret in body");
        auto form = formFields(seen.body);
        if (form["grant_type"] == "authorization_code") {
            auto found = codes_.find(form["code"]);
            if (found == codes_.end()) {
                tokenFailures_.push_back("bad code");
                return jsonAnswer(400, boost::json::object{{"error", "invalid_grant"}});
            }
            // Copied out first, as erasing the entry ends the iterator. The code is spent before
            // the verifier and the redirect are checked, so a second try after either fails is a
            // "bad code".
            std::string challenge = found->second;
            std::string redirect = codeRedirects_[form["code"]];
            codes_.erase(found);
            if (s256(form["code_verifier"]) != challenge) {
                tokenFailures_.push_back("bad verifier");
                return jsonAnswer(400, boost::json::object{{"error", "invalid_grant"}});
            }
            if (form["redirect_uri"] != redirect) {
                tokenFailures_.push_back("bad redirect");
                return jsonAnswer(400, boost::json::object{{"error", "invalid_grant"}});
            }
            return tokenAnswer();
        }
        if (form["grant_type"] == "refresh_token") {
            if (!refreshTokens_.contains(form["refresh_token"])) {
                tokenFailures_.push_back("bad refresh");
                return jsonAnswer(400, boost::json::object{{"error", "invalid_grant"}});
            }
            // Counts only refreshes that were granted. The used token is then dropped and
            // tokenAnswer issues a new one, so a client that sends the old token again is refused
            // with "bad refresh".
            ++refreshes_;
            refreshTokens_.erase(form["refresh_token"]);
            return tokenAnswer();
        }
        tokenFailures_.push_back("bad grant type");
        return jsonAnswer(400, boost::json::object{{"error", "unsupported_grant_type"}});
    }
    if (path == "/oauth2/userinfo") {
        if (!bearerOK()) return jsonAnswer(401, boost::json::object{{"error", "invalid_token"}});
        return jsonAnswer(200, boost::json::object{{"issuer", issuer_.empty() ? me : issuer_},
                                                   {"subject", subject_},
                                                   {"displayName", displayName_},
                                                   {"email", "ignored@example.test"}});
    }
    if (path == "/oauth2/revoke") {
        if (!clientOK()) return jsonAnswer(401, boost::json::object{{"error", "invalid_client"}});
        std::string token = formFields(seen.body)["token"];
        // Kept even when the token is unknown, and the answer is 200 either way.
        revoked_.push_back(token);
        refreshTokens_.erase(token);
        return HttpResponse::text(200, "");
    }

    constexpr std::string_view api = "/api/v1/integrations/quorvel";
    if (!path.starts_with(api)) return HttpResponse::notFound();
    // Comes before the paths are told apart, so an unknown path below the prefix also answers 401
    // without a valid token.
    if (!bearerOK()) return jsonAnswer(401, boost::json::object{{"error", {{"code", "unauthorized"}}}});
    std::string_view rest = path.substr(api.size());
    if (rest == "/me" && seen.method == "PUT") {
        return jsonAnswer(200, boost::json::object{{"tarnu_user_id", subject_},
                                                   {"share_user_id", "share-" + subject_},
                                                   {"display_name", displayName_},
                                                   {"status", "active"},
                                                   {"created", true},
                                                   {"share_url", me + "/share/u/" + subject_}});
    }
    if (rest == "/policy") return HttpResponse::json(200, policy_);
    if (rest == "/attachments" && seen.method == "POST") {
        std::string key = std::string(seen.headers.get("Idempotency-Key"));
        // A repeated key returns the stored attachment before the body is even parsed, so a
        // retried upload neither adds a second one nor compares its content with the first.
        if (auto known = byKey_.find(key); known != byKey_.end())
            return HttpResponse::json(201, attachments_[known->second]);
        auto parts = parseMultipart(seen.headers.get("Content-Type"), seen.body);
        // The metadata has to be the first part, with exactly this disposition; the loop below
        // relies on it and takes each part from index 1 on as a variant.
        if (!parts || parts->empty() || (*parts)[0].disposition != "form-data; name=\"metadata\"")
            return jsonAnswer(400, boost::json::object{{"error", {{"code", "bad_form"}}}});
        auto meta = boost::json::parse((*parts)[0].body).as_object();
        std::string id = fmt::format("att{}", ++counter_);
        // `at` throws when a field is missing, so the metadata must carry kind, filename, width,
        // height and animated, for plain files too.
        std::string kind(meta.at("kind").as_string());
        std::int64_t size = 0;
        boost::json::object variants;
        for (std::size_t i = 1; i < parts->size(); ++i) {
            const auto& part = (*parts)[i];
            std::size_t q = part.disposition.find("name=\"");
            // Cuts out the quoted name: in "form-data; name=\"original\"" q is 11, the name starts
            // at 17 and its closing quote is at 25, leaving 8 characters. The name must come
            // before any filename, whose tail would match as well.
            std::string word = part.disposition.substr(q + 6, part.disposition.find('"', q + 6) - q - 6);
            // Adds up the variants without the metadata: an original of 1000 bytes and a medium of
            // 200 make 1200.
            size += std::int64_t(part.body.size());
            bool file = kind == "file";
            variants[word] = boost::json::object{
                {"url", me + "/files/" + id + "/" + word + (file ? "/download" : "")},
                {"content_type", part.contentType},
                {"size_bytes", part.body.size()},
                {"width", file ? 0 : meta.at("width").as_int64()},
                {"height", file ? 0 : meta.at("height").as_int64()}};
        }
        if (kind == "image") {
            // a picture sent without its medium has the original at that size
            if (!variants.contains("medium")) variants["medium"] = variants["original"];
        }
        // The times are fixed, so answers do not depend on the day of the run. "parts" counts the
        // metadata too: an image sent with original and medium has 3.
        boost::json::object attachment{{"id", id},
                                       {"filename", meta.at("filename")},
                                       {"kind", kind},
                                       {"source", "quorvel"},
                                       {"created_at", "2026-12-27T10:00:00Z"},
                                       {"expires_at", "2027-01-26T10:00:00Z"},
                                       {"size_bytes", size},
                                       {"width", meta.at("width")},
                                       {"height", meta.at("height")},
                                       {"animated", meta.at("animated")},
                                       {"view_url", me + "/v/" + id},
                                       {"variants", variants},
                                       {"parts", parts->size()}};
        attachments_[id] = boost::json::serialize(attachment);
        // Newest first, which is the order the listing pages through.
        order_.insert(order_.begin(), id);
        byKey_[key] = id;
        return HttpResponse::json(201, attachments_[id]);
    }
    if (rest == "/attachments" && seen.method == "GET") {
        auto number = [&](std::string_view key, std::size_t none) {
            std::string text = query(key);
            std::size_t out = none;
            // Leaves out untouched when the text is absent or not a number, so the default given
            // by the caller stands.
            std::from_chars(text.data(), text.data() + text.size(), out);
            return out;
        };
        std::size_t limit = number("limit", 50);
        std::size_t start = number("cursor", 0);
        boost::json::array list;
        for (std::size_t i = start; i < order_.size() && i < start + limit; ++i)
            list.push_back(boost::json::parse(attachments_[order_[i]]));
        boost::json::object out{{"attachments", list}, {"next_cursor", nullptr}};
        // The cursor is the offset of the next page. With 5 attachments and a limit of 2 it is
        // "2", then "4", and then null, as 4 + 2 is past the end.
        if (start + limit < order_.size()) out["next_cursor"] = std::to_string(start + limit);
        return jsonAnswer(200, out);
    }
    if (rest.starts_with("/attachments/")) {
        std::string id(rest.substr(13));
        auto found = attachments_.find(id);
        if (found == attachments_.end()) return jsonAnswer(404, boost::json::object{{"error", {{"code", "not_found"}}}});
        if (seen.method == "DELETE") {
            attachments_.erase(found);
            // Has to go along with the erase above: the listing looks up every id in order_ and
            // parses what it finds, so an id left behind would yield an empty text that does not
            // parse.
            std::erase(order_, id);
            HttpResponse gone;
            gone.status = 204;
            return gone;
        }
        return HttpResponse::json(200, found->second);
    }
    return HttpResponse::notFound();
}

}  // namespace velkin::testing
