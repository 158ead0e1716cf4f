/*
 * Tests registration in two layers. The first tests call the parsing, error and address functions
 * directly with tables of cases, and need no network. The later ones run registerAccount against a
 * small scripted server on a thread of its own, which answers by request id and records the bytes
 * it reads. A test lets the client finish, then takes the record through received(), which joins
 * the thread first, so the bytes need no lock.
 */
#include "accounts/register.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

namespace velkin {
namespace {

// Shared by the parser test and the registration test. It views a literal, so data() is
// null-terminated and can stand in a const char* field.
constexpr std::string_view notAnInvite = "that doesn't look like an invitation: paste the link or code you were sent";

// Covers the bare token, the xmpp: URI and the web link, with refusals at the edges of each.
TEST(AccountInvite, TokensUrisAndLinks) {
    // The longest token allowed; one more character, 65, must be refused. At the short end "abcde"
    // has 5 and fails, as the minimum is 6.
    const std::string token64(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        // An empty domain is a proper result for bare tokens and links, so refusal needs a mark of
        // its own that no row can yield.
        std::string token, domain;  // token empty and domain "!" for the invitation error
    };
    // Two pairs show the rules best. A '%' is kept in a URI and makes its token invalid, while a
    // link is decoded, so "TOK%45N123" becomes "TOKEN123". A trailing slash is dropped, but a
    // further segment leaves a slash inside the token and is refused.
    const Case cases[] = {
        {"empty", "  ", "", ""},
        {"bare token", " Abc_12-x ", "Abc_12-x", ""},
        {"64 characters", token64, token64, ""},
        {"65 characters", token64 + "a", "", "!"},
        {"5 characters", "abcde", "", "!"},
        {"uri", "xmpp:example.org?register;preauth=TOKEN123", "TOKEN123", "example.org"},
        {"uri in capitals", "XMPP:Example.ORG?register;PREAUTH=TOKEN123", "TOKEN123", "example.org"},
        {"uri with // and a user", "xmpp://bob@example.org?roster;preauth=TOKEN123", "TOKEN123", "example.org"},
        {"ampersand", "xmpp:example.org?register&preauth=TOKEN123", "TOKEN123", "example.org"},
        {"last preauth wins", "xmpp:x.org?register;preauth=FIRST1;preauth=SECOND2", "SECOND2", "x.org"},
        {"percent kept", "xmpp:x.org?register;preauth=a%41bcdef", "", "!"},
        {"uri without token", "xmpp:x.org?register", "", "!"},
        {"link", "https://x.org/join/TOKEN123/", "TOKEN123", ""},
        {"link with a query", "https://x.org/join/TOKEN123?lang=en", "TOKEN123", ""},
        {"link, encoded", "https://x.org/join/TOK%45N123", "TOKEN123", ""},
        {"link with a further segment", "https://x.org/join/TOKEN123/more", "", "!"},
        {"link without join", "https://x.org/invite/TOKEN123", "", "!"},
        {"something else", "hello there", "", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseAccountInvite(c.text);
        // A refusal is checked by its full sentence, since the user sees it word for word.
        if (c.domain == "!") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), notAnInvite);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->token, c.token);
        EXPECT_EQ(r->domain, c.domain);
    }
}

// The name is trimmed and lower-cased, and so is the domain from either source. The second half
// keeps the invitation and adds a domain, to show that the typed one wins.
TEST(Registration, TheAddressMade) {
    RegistrationRequest r;
    r.username = " Erin ";
    r.invite = "xmpp:Invited.example?register;preauth=TOKEN123";
    EXPECT_EQ(registeredAddress(r), "erin@invited.example");
    r.domain = " Given.example ";
    EXPECT_EQ(registeredAddress(r), "erin@given.example");
}

// Each request has one thing wrong, so the message shows which check stopped it. If a check were
// lost, the test would go on to dial and fail with another message.
TEST(Registration, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        RegistrationRequest request;
        const char* error;
    };
    // Fills only the fields under test; security and caCert stay empty.
    auto req = [](std::string domain, std::string user, std::string password, std::string invite = "") {
        RegistrationRequest r;
        r.domain = std::move(domain);
        r.server = "127.0.0.1:1";  // never dialled: every case fails first
        r.username = std::move(user);
        r.password = std::move(password);
        r.invite = std::move(invite);
        return r;
    };
    // The invitation is parsed before the other checks run. "nope" has four characters, too few
    // for a token, and is neither a URI nor a link.
    const Case cases[] = {
        {"no domain", req("", "erin", "pw"), "which server? Give its address, such as example.org"},
        {"domain with a slash", req("x.org/a", "erin", "pw"), "which server? Give its address, such as example.org"},
        {"user with an at sign", req("x.org", "e@rin", "pw"), "choose a user name (letters, digits and . _ -)"},
        {"user with a quote", req("x.org", "e'rin", "pw"), "choose a user name (letters, digits and . _ -)"},
        {"no password", req("x.org", "erin", ""), "choose a password"},
        {"bad invitation", req("x.org", "erin", "pw", "nope"), notAnInvite.data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = registerAccount(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// Builds the reply as XML and decodes it, so the refusal tests cover decodeRegIQ and condition()
// as well as regError. The text is padded with blanks on purpose: the expected messages have none,
// which shows that it is trimmed.
regIQ errorReply(std::string condition, std::string text = "") {
    std::string xml = "<iq type='error' id='s1'><error type='cancel'><" + condition +
                      " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>";
    if (!text.empty()) xml += "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'> " + text + " </text>";
    xml += "</error></iq>";
    auto doc = parseLenient(xml);
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a regIQ.
    EXPECT_TRUE(doc);
    return decodeRegIQ(doc->root);
}

// One row for each condition with a sentence of its own. "forbidden" comes twice because its
// meaning turns on whether a token was sent. "internal-server-error" stands for conditions without
// a sentence: it shows the server's text, or its own name when there is none.
TEST(Registration, RefusalTexts) {
    struct Case {
        std::string condition, text;
        TokenSent token;
        const char* message;
    };
    const Case cases[] = {
        {"conflict", "", TokenSent::no, "that user name is taken: choose another"},
        {"forbidden", "", TokenSent::yes,
         "the server doesn't accept that invitation: it may have been used already or have expired. Ask for a new one"},
        {"forbidden", "", TokenSent::no,
         "this server needs an invitation to make an account: paste the link or code you were sent"},
        {"bad-request", "", TokenSent::no, "the server won't take that name or password"},
        {"not-acceptable", "too short", TokenSent::no, "the server won't take that: too short"},
        {"not-allowed", "", TokenSent::no, "this server isn't taking new accounts"},
        {"service-unavailable", "", TokenSent::no, "this server isn't taking new accounts"},
        {"resource-constraint", "", TokenSent::no, "too many attempts from this address: try again later"},
        {"registration-required", "", TokenSent::no, "this server doesn't let strangers make accounts here"},
        {"internal-server-error", "", TokenSent::no, "the server refused (internal-server-error)"},
        {"internal-server-error", "disk full", TokenSent::no, "the server refused: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition + " " + c.text);
        EXPECT_EQ(regError(errorReply(c.condition, c.text), c.token).message(), c.message);
    }
    // The text child may come first; the condition is the first other child.
    auto doc = parseLenient("<iq type='error' id='1'><error><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>t</text>"
                            "<conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    ASSERT_TRUE(doc);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas within the pair.
    EXPECT_EQ(decodeRegIQ(doc->root).condition(), (std::pair<std::string, std::string>{"conflict", "t"}));
}

// Works on the decoded reply alone, so the kinds of form can be told apart without a stream.
TEST(Registration, WhichFormsAskForMore) {
    struct Case {
        const char* name;
        const char* query;
        bool plain;  // only a name and a password are asked
    };
    // The mirrored form passes although its fields are required, because they repeat the name and
    // password. The picture row fails on its media element and also as an unknown required field;
    // the email row fails on the latter alone.
    const Case cases[] = {
        {"legacy fields", "<username/><password/>", true},
        {"a form that mirrors them",
         "<username/><password/><x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' type='hidden'><value>"
         "jabber:iq:register</value></field><field var='username'><required/></field><field var='password' "
         "type='text-private'><required/></field></x>",
         true},
        {"a picture to read",
         "<username/><password/><x xmlns='jabber:x:data' type='form'><field var='ocr'><media/><required/></field></x>",
         false},
        {"another required field",
         "<username/><password/><x xmlns='jabber:x:data'><field var='email'><required/></field></x>", false},
        {"no password", "<username/>", false},
        {"registered already", "<username/><password/><registered/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parseLenient(std::string("<iq type='result' id='g1'><query xmlns='jabber:iq:register'>") + c.query +
                                "</query></iq>");
        ASSERT_TRUE(doc);
        const regIQ r = decodeRegIQ(doc->root);
        // Repeats the test registerAccount makes before it sends credentials, so a change to the
        // condition there has to be made here too.
        EXPECT_EQ(r.hasQuery && r.username && r.password && !r.registered && !r.formAsksMore, c.plain);
    }
}

// The domain is "x.org" throughout, so its appearance in a result shows the fallback at work. The
// order of the addresses matters and is compared as a whole.
TEST(Registration, AddressesToDial) {
    struct Case {
        const char* name;
        std::string server, security;
        std::vector<SrvTarget> srv;
        std::vector<std::string> want;
        bool direct;
    };
    // The last row writes "TLS" in capitals and expects port 5222 without direct TLS: the setting
    // is compared exactly. In the SRV row the bare "::2" must gain brackets, or its port could not
    // be told from the address.
    const Case cases[] = {
        {"server with a port", " host.example:5999 ", "starttls", {}, {"host.example:5999"}, false},
        {"server without a port", "host.example", "starttls", {}, {"host.example:5222"}, false},
        {"direct TLS port", "host.example", "tls", {}, {"host.example:5223"}, true},
        {"IPv6 in brackets", "[::1]", "starttls", {}, {"[::1]:5222"}, false},
        {"IPv6 bare", "::1", "tls", {}, {"[::1]:5223"}, true},
        {"SRV then the domain", "", "starttls", {{"a.example", 5269}, {"::2", 15222}},
         {"a.example:5269", "[::2]:15222", "x.org:5222"}, false},
        {"no SRV", "", "TLS", {}, {"x.org:5222"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& t : registrationTargets("x.org", c.server, c.security, c.srv)) {
            got.push_back(t.hostPort);
            EXPECT_EQ(t.directTLS, c.direct);
        }
        EXPECT_EQ(got, c.want);
    }
}


// ---- a scripted server on 127.0.0.1 (no TLS: registration allows the clear only there) ----

// Answers one connection: the stream header with `features`, then for every request id the
// reply `replies` gives (nothing for an unknown id). Everything it read is kept.
class ScriptedRegServer {
public:
    // The socket listens before the thread starts and before the constructor returns, so a client
    // can connect at once; the connection waits in the backlog until serve() accepts it.
    ScriptedRegServer(std::string features, std::map<std::string, std::string> replies)
        : features_(std::move(features)), replies_(std::move(replies)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // With the port left at zero the system picks a free one, so tests running side by side
        // don't collide. getsockname below then reads which one it was.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread uses the listener and the members, so it has to end before they go. The poll
    // limits in serve() and readUntil() keep this join from waiting for ever.
    ~ScriptedRegServer() {
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for the server to finish, so call it after the client is done. The joined thread is
    // replaced by an empty one, because the destructor joins again and joining a finished
    // std::thread object throws.
    std::string received() {
        thread_.join();
        thread_ = std::thread([] {});
        return in_;
    }

private:
    // Reads until the marker appears at or after from. The offset keeps markers of earlier
    // requests from matching again, as in_ keeps growing. False means five seconds without data,
    // the end of the connection or an error.
    bool readUntil(int fd, std::string_view marker, std::size_t from) {
        char buf[4096];
        while (in_.find(marker, from) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;  // a stuck exchange still ends
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            in_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // A short write counts as a failure too: the replies are small, and half a reply would leave
    // the client waiting for its deadline.
    void send(int fd, const std::string& s) { EXPECT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void serve() {
        // If the client never connects, the thread gives up after five seconds and the test can
        // still join it.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The XML declaration also has version='1.0', but "?>" follows it there, so only the end
        // of the stream tag matches this marker.
        if (readUntil(fd, "version='1.0'>", 0)) {
            send(fd, "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/"
                     "streams' version='1.0' from='x.test' id='s'><stream:features>" +
                         features_ + "</stream:features>");
            for (;;) {
                // The client waits for each reply before it writes again, so what lies beyond this
                // offset is one request. After the last one the closing stream tag is still read
                // into in_, then the end of the connection makes both searches fail and the loop
                // ends.
                const std::size_t from = in_.size();
                if (!readUntil(fd, "</iq>", from) && !readUntil(fd, "/>", from)) break;
                const auto at = in_.find("id='", from);
                if (at == std::string::npos) break;
                // The four characters of "id='" are skipped and the id runs to the next quote:
                // "id='g1'" gives "g1".
                const std::string id = in_.substr(at + 4, in_.find('\'', at + 4) - at - 4);
                auto reply = replies_.find(id);
                // An unscripted id closes the connection, so a request a test did not expect shows
                // up as a failed registration and not as a hang.
                if (reply == replies_.end()) break;
                send(fd, reply->second);
            }
        }
        ::close(fd);
    }

    std::string features_;
    std::map<std::string, std::string> replies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string in_;
    std::thread thread_;
};

// The feature registerAccount looks for before it asks for the form. The row that offers only
// mechanisms leaves it out.
constexpr std::string_view registerFeature = "<register xmlns='http://jabber.org/features/iq-register'/>";
constexpr std::string_view plainForm =
    "<iq type='result' id='g1'><query xmlns='jabber:iq:register'><instructions>hi</instructions><username/>"
    "<password/></query></iq>";

// Runs whole registrations in the clear, which the loopback address permits. Besides the outcome,
// each row says whether the password may have left the client.
TEST(Registration, OnLoopbackWithoutTLS) {
    struct Case {
        const char* name;
        std::string features;
        std::map<std::string, std::string> replies;
        std::string invite;
        std::string error;      // empty: success
        // Taken from the bytes the server read, not from the result: a taken name fails after the
        // password was sent, while a refused token or a picture form must fail before it.
        bool passwordSent;
    };
    const std::string captcha =
        "<iq type='result' id='g1'><query xmlns='jabber:iq:register'><username/><password/>"
        "<x xmlns='jabber:x:data' type='form'><field var='ocr'><media/><required/></field></x></query></iq>";
    const std::string refusedToken =
        "<iq type='error' id='p1'><error type='cancel'><forbidden xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></iq>";
    // The replies are keyed by the ids registerAccount uses: g1 asks for the form, p1 presents the
    // token, s1 registers. Rows that must stop early have no s1 reply, so a client that went on
    // would be cut off and give a different message.
    const Case cases[] = {
        {"plain registration", std::string(registerFeature),
         {{"g1", std::string(plainForm)}, {"s1", "<iq type='result' id='s1'/>"}}, "", "", true},
        {"a picture to read", std::string(registerFeature), {{"g1", captcha}}, "",
         "this server asks for more than a name and a password (a picture to read, perhaps): make the account on the "
         "server's web page, then add it here",
         false},
        {"no registration offered", "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", {}, "",
         "this server isn't taking new accounts here (it may need an invitation from its administrator, or you can "
         "make the account on its web page)",
         false},
        {"token refused", std::string(registerFeature), {{"g1", std::string(plainForm)}, {"p1", refusedToken}},
         "TOKEN123",
         "the server doesn't accept that invitation: it may have been used already or have expired. Ask for a new one",
         false},
        {"token in its own iq and with the registration", std::string(registerFeature),
         {{"g1", std::string(plainForm)}, {"p1", "<iq type='result' id='p1'/>"}, {"s1", "<iq type='result' id='s1'/>"}},
         "TOKEN123", "", true},
        {"name taken", std::string(registerFeature),
         {{"g1", std::string(plainForm)},
          {"s1", "<iq type='error' id='s1'><error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                 "</error></iq>"}},
         "", "that user name is taken: choose another", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegServer server(c.features, c.replies);
        RegistrationRequest r;
        r.domain = "x.test";
        r.server = server.address();
        r.username = "Erin";
        // Holds characters that XML must escape; the search below expects them as entities.
        r.password = "p<w>&";
        r.invite = c.invite;
        auto done = registerAccount(r);
        // Taken before the checks, so that the record is complete and can be printed when one of
        // them fails.
        const std::string in = server.received();
        if (c.error.empty()) {
            EXPECT_TRUE(done) << done.error().message();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), c.error);
        }
        EXPECT_EQ(in.find("<password>p&lt;w&gt;&amp;</password>") != std::string::npos, c.passwordSent) << in;
        if (c.passwordSent) {
            EXPECT_NE(in.find("<username>erin</username>"), std::string::npos) << in;
        }
        // The token has to show up twice: in an iq of its own for servers that take it first, and
        // after the closing query tag for those that read it with the registration.
        if (!c.invite.empty() && c.passwordSent) {
            EXPECT_NE(in.find("<iq type='set' id='p1'><preauth xmlns='urn:xmpp:pars:0' token='TOKEN123'/></iq>"),
                      std::string::npos);
            EXPECT_NE(in.find("</query><preauth xmlns='urn:xmpp:pars:0' token='TOKEN123'/></iq>"), std::string::npos);
        }
    }
}

// Compares the whole conversation byte for byte, so a change in the order of requests or
// attributes, in quoting or in escaping shows up here even if a server would accept it.
TEST(Registration, WhatGoesOnTheWire) {
    ScriptedRegServer server(std::string(registerFeature), {{"g1", std::string(plainForm)},
                                                           {"p1", "<iq type='result' id='p1'/>"},
                                                           {"s1", "<iq type='result' id='s1'/>"}});
    RegistrationRequest r;
    r.domain = "x.test";
    r.server = server.address();
    r.username = "Erin";
    // Has both kinds of quote beside the angle brackets and the ampersand. The writer gives the
    // quotes as &#39; and &#34; in element text, and the expected text fixes that form.
    r.password = "a'b\"c<d>e&f";
    r.invite = "xmpp:x.test?register;preauth=TOKEN123";
    auto done = registerAccount(r);
    EXPECT_TRUE(done) << done.error().message();
    // The invitation's token goes out under p1 before the name and password under s1, and the
    // closing stream tag comes last. That tag is in the record because the server reads on until
    // the client closes.
    EXPECT_EQ(server.received(),
              "<?xml version='1.0'?><stream:stream to='x.test' xmlns='jabber:client' "
              "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
              "<iq type='get' id='g1'><query xmlns='jabber:iq:register'/></iq>"
              "<iq type='set' id='p1'><preauth xmlns='urn:xmpp:pars:0' token='TOKEN123'/></iq>"
              "<iq type='set' id='s1'><query xmlns='jabber:iq:register'><username>erin</username>"
              "<password>a&#39;b&#34;c&lt;d&gt;e&amp;f</password></query>"
              "<preauth xmlns='urn:xmpp:pars:0' token='TOKEN123'/></iq></stream:stream>");
}

}  // namespace
}  // namespace velkin
