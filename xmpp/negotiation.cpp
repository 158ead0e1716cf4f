// Stream negotiation and login: stream headers, STARTTLS, SASL and SASL2 (with Bind 2 and the
// SCRAM upgrade task), resource binding and the initial presence.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/client.h"
#include "xmpp/ids.h"
#include "xmpp/namespaces.h"

namespace velkin::xmpp {

namespace {

std::string b64(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

Result<std::string> unb64(std::string_view text) {
    VELKIN_TRY(bytes, base64Decode(text));
    return std::string(asText(bytes));
}

// Returns 0 for anything but a plain decimal number that fits: empty text, a sign, an overflow or
// trailing characters. "262144" gives 262144, while "10k" gives 0 because parsing stops before the
// k.
std::size_t parseMaxBytes(std::string_view text) {
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return 0;
    return v;
}

// Gives "[PLAIN ANONYMOUS]" for two items and "[]" for none; used in an error message.
std::string joinList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ' ';
        out += items[k];
    }
    return out + "]";
}

bool is(const XmlName& n, std::string_view space, std::string_view local) {
    return n.space == space && n.local == local;
}

// Prefers the server's own wording and falls back to the name of the error condition when the text
// is missing or empty.
std::string failureText(const XmlNode& failure) {
    if (const XmlNode* t = failure.child("text"); t && !t->text.empty()) return t->text;
    return errorCondition(failure);
}

bool mentionsBinding(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 0x7F would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("binding") != std::string::npos;
}

// A refused bind or session request: "<step>: <text>". A <conflict/> means another login
// holds the resource, which the caller must tell apart from failures worth retrying.
Error requestRefused(std::string_view step, const XmlNode* error) {
    // A reply of type error without an error child arrives here as null and reads, for example,
    // "bind: error".
    return Error(fmt::format("{}: {}", step, error ? failureText(*error) : std::string("error")),
                 error && errorCondition(*error) == "conflict" ? ErrorCode::conflict : ErrorCode::unspecified);
}

}  // namespace

// What one features element offers. An absent offer leaves its list empty or its flag false, so
// callers test for emptiness. Each set belongs to the stream that sent it: init replaces it after
// STARTTLS, since a server may offer other mechanisms once the connection is encrypted.
struct Client::Features {
    std::vector<std::string> sasl2Mechanisms;
    bool bind2 = false;
    std::vector<std::string> upgrades;
    bool startTLS = false;
    bool startTLSRequired = false;
    std::vector<std::string> mechanisms;
    std::vector<std::string> channelBindings;
    // Tells a limits element without max-bytes from no limits element at all: after STARTTLS only
    // the presence of the element makes init replace the earlier value.
    bool hasLimits = false;
    std::string maxBytes;

    // Offers are recognised by namespace and name, so their order doesn't matter and unknown ones
    // are skipped. Inside a recognised offer most children are matched by local name alone.
    static Features parse(const XmlNode& node) {
        Features f;
        for (const auto& c : node.children) {
            if (is(c.name, ns::sasl2, "authentication")) {
                for (const auto& m : c.children) {
                    if (m.name.local == "mechanism") f.sasl2Mechanisms.push_back(m.text);
                    if (m.name.local == "upgrade") f.upgrades.push_back(m.text);
                    // Bind 2 counts only when it is listed as an inline feature of SASL2, because
                    // the request travels inside the authenticate element.
                    if (m.name.local == "inline" && m.child(ns::bind2, "bind")) f.bind2 = true;
                }
            } else if (is(c.name, ns::tls, "starttls")) {
                f.startTLS = true;
                f.startTLSRequired = c.child("required") != nullptr;
            } else if (is(c.name, ns::sasl, "mechanisms")) {
                for (const auto& m : c.children) {
                    if (m.name.local == "mechanism") f.mechanisms.push_back(m.text);
                }
            } else if (is(c.name, ns::saslChannelBinding, "sasl-channel-binding")) {
                for (const auto& b : c.children) {
                    if (b.name.local == "channel-binding") f.channelBindings.emplace_back(b.attr("type"));
                }
            } else if (is(c.name, ns::streamLimits, "limits")) {
                f.hasLimits = true;
                f.maxBytes = c.childText("max-bytes");
            }
        }
        return f;
    }
};

// Opens a fresh stream on the current connection and returns its features. It runs at the start,
// again after the TLS handshake and again after an old-style SASL success, and each time the
// parser is reset first, because a new stream is a new XML document. It fails if the first element
// after the stream header is neither features nor a redirect it may follow.
Result<Client::Features> Client::startStream(Deadline deadline, const Interrupt* interrupt) {
    resetParser();
    std::string header;
    if (conn_->isTls()) {
        // Left out entirely for an empty User, as in an anonymous login, rather than sent as an
        // empty attribute.
        const std::string from =
            options_.User.empty() ? std::string() : fmt::format("from='{}' ", xmlEscape(options_.User));
        header = fmt::format(
            "<?xml version='1.0'?><stream:stream {}to='{}' xmlns='{}' xmlns:stream='{}' version='1.0'>\n", from,
            xmlEscape(domain_), ns::client, ns::stream);
    } else {
        // Before TLS the stream is readable by anyone on the path: no user name in it.
        header = fmt::format(
            "<?xml version='1.0'?><stream:stream to='{}' xmlns='{}' xmlns:stream='{}' version='1.0'>\n",
            xmlEscape(domain_), ns::client, ns::stream);
    }
    VELKIN_TRY_VOID(write(header, deadline, interrupt));
    VELKIN_TRY_VOID(expectStreamStart(deadline, interrupt));
    VELKIN_TRY(el, next(deadline, interrupt));
    if (is(el.name, ns::stream, "features")) return Features::parse(el.doc.root);
    if (is(el.name, ns::stream, "error")) {
        const XmlNode& err = el.doc.root;
        const std::string_view otherHost = err.childText("see-other-host");
        // A redirect is followed only over TLS, because in the clear it could come from anyone on
        // the path. Otherwise it ends as an ordinary stream error.
        if (conn_->isTls() && !otherHost.empty()) {
            conn_->shutdown();
            // Only the connection changes. domain_ stays as it was, so the header sent to the
            // other host still names the user's own domain.
            VELKIN_TRY(sock, connectServer(otherHost, options_.User, 5222, options_.DialTimeout, deadline, interrupt,
                                           DnsConfig{options_.DNSServers}));
            conn_ = std::move(sock);
            login_.server = std::string(otherHost);
            // The recorded version described the connection that was just shut down.
            login_.tlsVersion = TlsVersion::none;
            VELKIN_TRY_PREFIX(again, startStream(deadline, interrupt), "unmarshal <features>");
            return again;
        }
        return std::unexpected(streamError(err));
    }
    return failf("expected stream features, got <{}> in {}", el.name.local, el.name.space);
}

// Called by init while the connection has no TLS. The stream stays in the clear only if
// InsecureAllowUnencryptedAuth is set, StartTLS is not, and the server doesn't require TLS; every
// other combination either upgrades or fails. With both options set and STARTTLS offered, for
// example, the upgrade takes place.
Result<Client::Features> Client::startTLSIfRequired(Features features, Deadline deadline, const Interrupt* interrupt) {
    const bool insecure = options_.InsecureAllowUnencryptedAuth;
    if (!features.startTLS) {
        if (insecure && !options_.StartTLS) return features;
        if (options_.StartTLS) return fail("StartTLS is required but the server doesn't support it");
        return fail("StartTLS is not supported by the server but InsecureAllowUnencryptedAuth is not set");
    }
    if (!features.startTLSRequired && insecure && !options_.StartTLS) return features;
    VELKIN_TRY_VOID(write(fmt::format("<starttls xmlns='{}'/>\n", ns::tls), deadline, interrupt));
    VELKIN_TRY_PREFIX(el, next(deadline, interrupt), "unmarshal <proceed>");
    if (!is(el.name, ns::tls, "proceed")) {
        return failf("unmarshal <proceed>: expected element type <proceed> but have <{}>", el.name.local);
    }
    // Nothing the server sent in the clear after <proceed/> may reach the encrypted stream.
    parser_.reset();
    // The handshake gets the user's domain, not the address that was dialled, which may be a
    // different name.
    VELKIN_TRY_VOID_PREFIX(handshakeTLS(domain_, deadline, interrupt), "starttls handshake");
    login_.startTLS = true;
    // The features from before the handshake are discarded; from here on only the list sent over
    // the encrypted stream counts.
    return startStream(deadline, interrupt);
}

// Runs the login from the first stream header to the initial presence, on a connection that is
// already open. The order is fixed: the encryption decision comes before any credentials, binding
// needs a finished login, and presence needs a bound resource. The first failure ends it and is
// returned as it is.
Result<void> Client::init(Deadline deadline, const Interrupt* interrupt) {
    const std::size_t at = options_.User.find('@');
    std::string domain;
    if (at != std::string::npos) {
        user_ = options_.User.substr(0, at);
        domain = options_.User.substr(at + 1);
    } else if (!options_.User.empty()) {
        domain = options_.User;
        // A User without an at sign is only a domain. Clearing it keeps it out of the from
        // attribute and, if there is no password either, leads authenticate to the anonymous
        // login.
        options_.User.clear();
    } else {
        domain = options_.Host;
    }
    if (const std::size_t colon = domain.find(':'); colon != std::string::npos) domain.resize(colon);
    domain_ = domain;

    VELKIN_TRY(features, startStream(deadline, interrupt));
    limitMaxBytes_ = parseMaxBytes(features.maxBytes);
    if (!conn_->isTls()) {
        VELKIN_TRY(secured, startTLSIfRequired(std::move(features), deadline, interrupt));
        features = std::move(secured);
        // A limit from the encrypted stream replaces the first one; if the new features hold no
        // limits element, the earlier value stays.
        if (features.hasLimits) limitMaxBytes_ = parseMaxBytes(features.maxBytes);
    }
    VELKIN_TRY_VOID(authenticate(features, deadline, interrupt));
    // With Bind 2 the JID already came with the login's success, so a separate bind request is
    // skipped.
    if (!login_.bind2) VELKIN_TRY_VOID(bindResource(deadline, interrupt));
    if (options_.Session) VELKIN_TRY_VOID(requestSession(deadline, interrupt));
    // Until this presence is sent, the server doesn't treat the resource as available. The show
    // element is left out when Status is empty, but status is written even without a message.
    XmlWriter presence;
    presence.open("presence", {{"xml:lang", "en"}});
    if (!options_.Status.empty()) presence.element("show", options_.Status);
    presence.element("status", options_.StatusMessage);
    presence.close();
    presence.raw("\n");
    return write(presence.take(), deadline, interrupt);
}

// Works in two stages. First it picks a mechanism and sends the opening message, which for SCRAM
// includes the round with the server's challenge; then a loop reads answers until the login
// succeeds or fails. scram_, upgradeTask and usingBind2 carry what was asked for in the first
// stage into the second, where the answers are checked against it.
Result<void> Client::authenticate(const Features& features, Deadline deadline, const Interrupt* interrupt) {
    const bool tls = conn_->isTls();
    // Without TLS the older SASL is used even where the server offers SASL2.
    const bool sasl2 = !features.sasl2Mechanisms.empty() && tls;
    login_.sasl2 = sasl2;
    const std::string_view ns = sasl2 ? ns::sasl2 : ns::sasl;

    // Pieces of the SASL2 request. Those that don't apply stay empty, so the format strings below
    // can insert them without further conditions.
    std::string software, bind2Request, device, idAttr;
    if (sasl2 && features.bind2) {
        const std::string sw = xmlEscape(options_.UserAgentSW.empty() ? "Velkin" : options_.UserAgentSW);
        software = fmt::format("<software>{}</software>", sw);
        bind2Request = fmt::format("<bind xmlns='{}'><tag>{}</tag></bind>", ns::bind2, sw);
    }
    if (!options_.UserAgentDev.empty()) device = fmt::format("<device>{}</device>", xmlEscape(options_.UserAgentDev));
    if (!options_.UserAgentID.empty()) idAttr = fmt::format(" id='{}'", xmlEscape(options_.UserAgentID));
    const bool usingBind2 = sasl2 && features.bind2;

    std::string mechanism;
    std::string upgradeTask;
    // One of the two is enough to enter this branch: a password without a user doesn't fall back
    // to an anonymous login.
    if (!options_.User.empty() || !options_.Password.empty()) {
        if (!tls && !options_.InsecureAllowUnencryptedAuth)
            return fail("refusing to authenticate over unencrypted TCP connection");
        // A name that begins like SCRAM but isn't one isScram accepts gets its own error here,
        // before it is compared with the server's list.
        if (options_.Mechanism.starts_with("SCRAM-SHA") && !isScram(options_.Mechanism))
            return fail("unsupported auth mechanism");
        MechanismRules rules;
        rules.forced = options_.Mechanism;
        rules.tls = tls;
        rules.insecureAllowed = options_.InsecureAllowUnencryptedAuth;
        rules.noPlain = options_.NoPLAIN;
        rules.oauth = !options_.OAuthToken.empty() && !options_.OAuthScope.empty();
        rules.plus = options_.Binding != BindingPlan::withoutBinding;
        mechanism = chooseMechanism(sasl2 ? features.sasl2Mechanisms : features.mechanisms, rules);
        if (mechanism.empty())
            return failf("no viable authentication method available: {}", joinList(features.mechanisms));
        login_.mechanism = mechanism;

        if (isScram(mechanism)) {
            TlsBinding binding;
            // Filled in only when the connection is a TlsStream; without TLS, begin gets a null
            // pointer instead of an empty binding.
            if (auto* t = dynamic_cast<const TlsStream*>(conn_.get())) binding = bindingOf(*t);
            VELKIN_TRY(scram, ScramClient::begin(mechanism, tls ? &binding : nullptr, features.channelBindings, user_,
                                                 cnonce(), options_.Binding));
            // Kept in a member because the success branches verify the server's signature with it,
            // and refusal asks it which binding was used.
            scram_ = std::make_unique<ScramClient>(std::move(scram));
            login_.binding = scram_->binding();
            std::string upgradeRequest;
            // At most one upgrade is requested, with SHA-512 preferred over SHA-256, because the
            // exchange below handles a single task name.
            if (sasl2 && !options_.NoSASLUpgrade && !features.upgrades.empty()) {
                auto listed = [&](std::string_view t) {
                    return std::find(features.upgrades.begin(), features.upgrades.end(), t) != features.upgrades.end();
                };
                if (listed("UPGR-SCRAM-SHA-512")) upgradeTask = "UPGR-SCRAM-SHA-512";
                else if (listed("UPGR-SCRAM-SHA-256")) upgradeTask = "UPGR-SCRAM-SHA-256";
                if (!upgradeTask.empty())
                    upgradeRequest = fmt::format("<upgrade xmlns='{}'>{}</upgrade>", ns::saslUpgrade, upgradeTask);
            }
            const std::string first = b64(scram_->clientFirst());
            const std::string text =
                sasl2 ? fmt::format("<authenticate xmlns='{}' mechanism='{}'>{}<initial-response>{}</initial-response>"
                                    "<user-agent{}>{}{}</user-agent>{}</authenticate>\n",
                                    ns::sasl2, mechanism, upgradeRequest, first, idAttr, software, device, bind2Request)
                      : fmt::format("<auth xmlns='{}' mechanism='{}'>{}</auth>\n", ns::sasl, mechanism, first);
            VELKIN_TRY_VOID(write(text, deadline, interrupt));

            VELKIN_TRY(answer, next(deadline, interrupt));
            const bool challenge = is(answer.name, ns::sasl2, "challenge") || is(answer.name, ns::sasl, "challenge");
            if (is(answer.name, ns::sasl2, "failure") || is(answer.name, ns::sasl, "failure"))
                return std::unexpected(refusal(answer.doc.root, features.channelBindings));
            // The client's proof hasn't been sent yet, so the server can't have checked the
            // password; a success at this point is treated like a wrong signature.
            if (is(answer.name, ns::sasl2, "success")) return fail("SCRAM: server signature mismatch");
            // Only the text of a real challenge is passed on; any other element counts as an empty
            // one.
            VELKIN_TRY(final, scram_->clientFinal(challenge ? std::string_view(answer.doc.root.text) : std::string_view(),
                                                  options_.Password));
            VELKIN_TRY_VOID(write(fmt::format("<response xmlns='{}'>{}</response>\n", ns, b64(final)), deadline, interrupt));
        } else if (mechanism == "PLAIN") {
            // The PLAIN message is an empty authorization identity, NUL, user, NUL, password:
            // "bob" with "pw" makes 1 + 3 + 1 + 2 = 7 bytes. std::string(1, '\0') is needed
            // because appending the literal "\0" would add nothing.
            const std::string response = b64(std::string(1, '\0') + user_ + std::string(1, '\0') + options_.Password);
            const std::string text =
                sasl2 ? fmt::format("<authenticate xmlns='{}' mechanism='PLAIN'><initial-response>{}</initial-response>"
                                    "{}</authenticate>\n",
                                    ns::sasl2, response, bind2Request)
                      : fmt::format("<auth xmlns='{}' mechanism='PLAIN'>{}</auth>\n", ns::sasl, response);
            VELKIN_TRY_VOID(write(text, deadline, interrupt));
        } else if (mechanism == "X-OAUTH2") {
            // The same layout as PLAIN, with the token in place of the password.
            const std::string response = b64(std::string(1, '\0') + user_ + std::string(1, '\0') + options_.OAuthToken);
            const std::string text =
                sasl2 ? fmt::format("<authenticate xmlns='{}' mechanism='X-OAUTH2' auth:service='oauth2' "
                                    "xmlns:auth='{}'>{}</authenticate>\n",
                                    ns::sasl2, xmlEscape(options_.OAuthXmlNs), response)
                      : fmt::format("<auth xmlns='{}' mechanism='X-OAUTH2' auth:service='oauth2' xmlns:auth='{}'>{}</auth>\n",
                                    ns::sasl, xmlEscape(options_.OAuthXmlNs), response);
            VELKIN_TRY_VOID(write(text, deadline, interrupt));
        } else {
            return fail("unsupported auth mechanism");
        }
    } else {
        const auto& offered = sasl2 ? features.sasl2Mechanisms : features.mechanisms;
        // With no credentials ANONYMOUS is the only way in, so the login stops here if the server
        // doesn't offer it.
        if (std::find(offered.begin(), offered.end(), "ANONYMOUS") == offered.end())
            return fail("ANONYMOUS authentication is not an option and username and password were not specified");
        mechanism = "ANONYMOUS";
        login_.mechanism = mechanism;
        const std::string text =
            sasl2 ? fmt::format("<authenticate xmlns='{}' mechanism='ANONYMOUS'><user-agent{}>{}{}</user-agent>{}"
                                "</authenticate>\n",
                                ns::sasl2, idAttr, software, device, bind2Request)
                  : fmt::format("<auth xmlns='{}' mechanism='ANONYMOUS' />\n", ns::sasl);
        VELKIN_TRY_VOID(write(text, deadline, interrupt));
    }

    const bool scram = isScram(mechanism);
    std::optional<std::string> continueData;  // the server's final SCRAM message, when it came early
    // Each pass reads one element. A continue runs the upgrade task and goes round again; a
    // success, a failure or anything unexpected returns.
    for (;;) {
        VELKIN_TRY(el, next(deadline, interrupt));
        const XmlNode& root = el.doc.root;
        if (is(el.name, ns::sasl2, "success")) {
            if (scram) {
                VELKIN_TRY(decoded,
                           continueData ? Result<std::string>(*continueData) : unb64(root.childText("additional-data")));
                // This proves that the server knows the password's verifier too. Without it, any
                // server could simply claim success.
                VELKIN_TRY_VOID(scram_->verify(decoded));
            }
            if (usingBind2) {
                // The server's word on the JID counts, since it may add to or change the requested
                // resource tag.
                jid_ = root.childText("authorization-identifier");
                if (jid_.empty()) return fail("bind: the server bound no JID");
                login_.bind2 = true;
            }
            // SASL2 goes on in the same stream without a new header, so the next element is
            // normally the new features.
            VELKIN_TRY(after, next(deadline, interrupt));
            if (is(after.name, ns::stream, "features")) {
                const Features f = Features::parse(after.doc.root);
                if (f.hasLimits) {
                    // A missing or unreadable value gives 0 and leaves the earlier limit in place.
                    if (std::size_t v = parseMaxBytes(f.maxBytes)) limitMaxBytes_ = v;
                }
            } else if (after.name.space == ns::client) {
                pending_.push_back(std::move(after));  // a stanza already: it is Recv's
            }
            return {};
        }
        if (is(el.name, ns::sasl2, "continue")) {
            // A continue makes sense only as the answer to an upgrade the client asked for; with
            // none requested it is a protocol error.
            if (upgradeTask.empty())
                return failf("expected <success> or <failure>, got <{}> in {}", el.name.local, el.name.space);
            VELKIN_TRY(decoded, unb64(root.childText("additional-data")));
            // Held for the success branch, where the signature is verified.
            continueData = std::move(decoded);
            VELKIN_TRY_VOID(write(fmt::format("<next xmlns='{}' task='{}'/>\n", ns::sasl2, upgradeTask), deadline, interrupt));
            VELKIN_TRY(taskData, next(deadline, interrupt));
            if (!is(taskData.name, ns::sasl2, "task-data"))
                return failf("sasl2 upgrade failure: expected *sasl2TaskData, got {}", taskData.name.local);
            const XmlNode* salt = taskData.doc.root.child(ns::scramUpgrade, "salt");
            // Also accepts a salt outside the upgrade namespace.
            if (!salt) salt = taskData.doc.root.child("salt");
            if (!salt) return fail("sasl2 upgrade failure: task data without a salt");
            // The hash is computed here from the password and the server's salt and iteration
            // count, so the password itself isn't sent.
            VELKIN_TRY(hash, upgradeHash(upgradeTask, salt->text, salt->attr("iterations"), options_.Password));
            VELKIN_TRY_VOID(write(fmt::format("<task-data xmlns='{}'><hash xmlns='{}'>{}</hash></task-data>\n", ns::sasl2,
                                              ns::scramUpgrade, b64(hash)),
                                  deadline, interrupt));
            login_.upgradeTask = upgradeTask;
            continue;
        }
        if (is(el.name, ns::sasl, "success")) {
            if (scram) {
                // The older SASL carries the server's final message as the text of the success
                // element itself.
                VELKIN_TRY(decoded, unb64(root.text));
                VELKIN_TRY_VOID(scram_->verify(decoded));
            }
            // The older SASL requires a new stream after success. Binding is then left to
            // bindResource, as login_.bind2 isn't set on this path.
            VELKIN_TRY(restarted, startStream(deadline, interrupt));
            if (restarted.hasLimits) {
                if (std::size_t v = parseMaxBytes(restarted.maxBytes)) limitMaxBytes_ = v;
            }
            return {};
        }
        if (is(el.name, ns::sasl, "failure") || is(el.name, ns::sasl2, "failure"))
            return std::unexpected(refusal(root, features.channelBindings));
        return failf("expected <success> or <failure>, got <{}> in {}", el.name.local, el.name.space);
    }
}

// Turns a failure element into the login error and, as a side effect, sets bindingRefused_ anew on
// each call. If SCRAM used a binding, the server listed no types and its text says "Channel
// Binding mismatch", the flag becomes true; with a list from the server, the same text leaves it
// false.
Error Client::refusal(const XmlNode& failure, const std::vector<std::string>& serverBindings) {
    const std::string text = failureText(failure);
    // Only a binding the server didn't ask for in its list can be the wrong guess worth a
    // second try; where it listed its types, the refusal stands.
    bindingRefused_ = scram_ && scram_->binding() != ChannelBinding::none && serverBindings.empty() &&
                      mentionsBinding(text);
    // A temporary failure is worth the usual retry; any other means these credentials (or
    // this way of logging in) won't do.
    const ErrorCode code =
        errorCondition(failure) == "temporary-auth-failure" ? ErrorCode::unspecified : ErrorCode::loginRefused;
    return Error("auth failure: " + text, code);
}

// Asks for a resource and stores the full JID the server returns. It runs only when Bind 2 didn't
// already do this during the login.
Result<void> Client::bindResource(Deadline deadline, const Interrupt* interrupt) {
    const std::string id = cookieHex(getCookie());
    XmlWriter w;
    w.open("iq", {{"type", "set"}, {"id", id}});
    w.open("bind", {{"xmlns", ns::bind}});
    // Without this element the server chooses the resource name.
    if (!options_.Resource.empty()) w.element("resource", options_.Resource);
    w.close();
    w.close();
    w.raw("\n");
    VELKIN_TRY_VOID(write(w.take(), deadline, interrupt));
    // The answer is the iq with our id; a stanza that comes first is kept for Recv.
    for (;;) {
        VELKIN_TRY(el, next(deadline, interrupt));
        const XmlNode& root = el.doc.root;
        if (is(el.name, ns::stream, "error")) return std::unexpected(streamError(root));
        // The id is compared as well as the name, because requests from the server or other
        // replies can arrive before the answer.
        if (is(el.name, ns::client, "iq") && root.attr("id") == id) {
            if (root.attr("type") == "error") {
                return std::unexpected(requestRefused("bind", root.child("error")));
            }
            const XmlNode* bind = root.child(ns::bind, "bind");
            if (!bind) return fail("bind: unexpected reply to xmpp-bind IQ");
            // The JID is taken from the answer, not put together from the request, as the server
            // may assign a different resource.
            jid_ = bind->childText("jid");
            if (jid_.empty()) return fail("bind: the server bound no JID");
            return {};
        }
        // Elements outside the client namespace are dropped, as is a bare error element. The
        // deadline is the same on each pass, so a run of other stanzas doesn't extend the wait.
        if (el.name.space == ns::client && el.name.local != "error") pending_.push_back(std::move(el));
    }
}

// Sent only when Options.Session is set, for servers that still expect this step after binding. It
// waits for its reply as bindResource does and keeps other stanzas in pending_ in their order of
// arrival.
Result<void> Client::requestSession(Deadline deadline, const Interrupt* interrupt) {
    const std::string id = cookieHex(getCookie());
    VELKIN_TRY_VOID(write(fmt::format("<iq type='set' id='{}'><session xmlns='{}'/></iq>\n", id, ns::session),
                          deadline, interrupt));
    for (;;) {
        VELKIN_TRY(el, next(deadline, interrupt));
        const XmlNode& root = el.doc.root;
        if (is(el.name, ns::stream, "error")) return std::unexpected(streamError(root));
        if (is(el.name, ns::client, "iq") && root.attr("id") == id) {
            if (root.attr("type") == "error") {
                return std::unexpected(requestRefused("session", root.child("error")));
            }
            // The content isn't read: a reply with the right id that isn't an error means the
            // session stands.
            return {};
        }
        if (el.name.space == ns::client && el.name.local != "error") pending_.push_back(std::move(el));
    }
}

}  // namespace velkin::xmpp
