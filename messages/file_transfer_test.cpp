#include "messages/file_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "accounts/conn.h"
#include "accounts/conn_testing.h"
#include "core/app.h"
#include "e2e/crypto/aes.h"
#include "platform/encoding.h"
#include "platform/net.h"
#include "tests/support/http_stand_in.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;
using testing_support::stanza;

// ---- encrypted file links ----

TEST(EncryptedFileLink, ParsesBothSchemesAndRefusesTheRest) {
    struct Case {
        std::string link;
        std::string address;   // expected, or empty for a refusal
        std::string fragment;
        std::string error;
    } cases[] = {
        {"aesgcm://files.example/a/b.jpg#00ff", "https://files.example/a/b.jpg", "00ff", ""},
        {"aesgcm+http://127.0.0.1:5280/share/x.bin#abc", "http://127.0.0.1:5280/share/x.bin", "abc", ""},
        // the key is after the last "#": a "#" of the address itself stays in it
        {"aesgcm://h.example/a#b#cafe", "https://h.example/a#b", "cafe", ""},
        {"aesgcm://h.example/a#", "https://h.example/a", "", ""},
        {"aesgcm://h.example/file.jpg", "", "", "that link has no key"},
        {"https://h.example/file.jpg#00", "", "", "not an encrypted file link"},
        {"AESGCM://h.example/f#00", "", "", "not an encrypted file link"},
        {"", "", "", "not an encrypted file link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto got = parseAESGCM(c.link);
        // The error text decides the kind of case, not the fragment. A link ending in "#" must
        // parse with an empty fragment; it is openFile that turns an empty fragment down later,
        // with its own message.
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->address, c.address);
        EXPECT_EQ(got->fragment, c.fragment);
    }
}

// An https address loses its scheme and gets plain "aesgcm", while an http one keeps it as
// "aesgcm+http", so the parser can tell which of the two to restore.
TEST(EncryptedFileLink, FormsTheLinkItParses) {
    struct Case {
        std::string address;
        std::string link;
    } cases[] = {
        {"https://files.example/up/a%20b.png", "aesgcm://files.example/up/a%20b.png#k"},
        {"http://127.0.0.1:5280/up/x", "aesgcm+http://127.0.0.1:5280/up/x#k"},
        // anything else goes after the scheme whole, and then does not name an http address
        {"ftp://files.example/x", "aesgcm://ftp://files.example/x#k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(aesgcmLink(c.address, "k"), c.link);
    }
    for (const auto& c : {cases[0], cases[1]}) {
        auto back = parseAESGCM(c.link);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->address, c.address);
        EXPECT_EQ(back->fragment, "k");
    }
}

// The query is dropped and a trailing slash does not count, so ".../report/" gives "report".
// Percent escapes are decoded before the last separator is looked for: "%2e%2e%2fetc%2fpasswd"
// becomes "../etc/passwd" and leaves "passwd". Where no usable name remains the result is "file",
// never an empty string.
TEST(EncryptedFileLink, NamesTheFileAfterTheLastPathSegment) {
    struct Case {
        std::string address;
        std::string name;
    } cases[] = {
        {"https://h.example/share/abc/holiday.jpg", "holiday.jpg"},
        {"https://h.example/share/abc/report/", "report"},
        {"https://h.example/share/my%20notes.txt?x=1", "my notes.txt"},
        {"https://h.example/a/%2e%2e%2fetc%2fpasswd", "passwd"},  // a decoded separator is no way out
        {"https://h.example/a/image", "file"},
        {"https://h.example/", "file"},
        {"https://h.example", "file"},
        {"not an address", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(aesgcmName(c.address), c.name);
    }
}

// The fragment is the IV followed by the key in hex: 12 + 32 = 44 bytes, hence 88 digits. It is
// the only place where the two are kept, since the sealed data holds just the ciphertext and its
// 16-byte tag.
TEST(SealedFile, OpensWithItsFragmentOnly) {
    const std::string data = "the quarterly numbers\n";
    auto sealed = sealFile(data);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->data.size(), data.size() + 16);  // ciphertext and tag, nothing else
    EXPECT_EQ(sealed->fragment.size(), 88u);
    EXPECT_EQ(sealed->fragment.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sealed->data.find("quarterly"), std::string::npos);

    auto opened = openFile(sealed->data, sealed->fragment);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, data);
    // the fragment may come in capitals from other clients
    std::string upper = sealed->fragment;
    // The detour through unsigned char is needed because std::toupper is undefined for negative
    // values, which a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(openFile(sealed->data, upper));

    // two seals of the same data share neither key nor ciphertext
    auto again = sealFile(data);
    ASSERT_TRUE(again);
    EXPECT_NE(again->fragment, sealed->fragment);
    EXPECT_NE(again->data, sealed->data);

    // One bit of the key's last byte flipped: writing a fixed value over it would leave the key
    // as it was whenever that byte already held it.
    auto fragmentBytes = hexDecode(sealed->fragment);
    ASSERT_TRUE(fragmentBytes);
    // The IV comes first in the fragment, so the last byte belongs to the key. The length and the
    // digits stay valid, and the failure must therefore come from decryption and not from the
    // check of the fragment's form.
    fragmentBytes->back() ^= 1;
    const std::string flipped = hexEncode(*fragmentBytes);
    // The two messages separate a well-formed key that doesn't fit from a fragment that is no key
    // at all. Of the malformed ones, 45 bytes match neither 12 + 32 nor 16 + 32, the next has the
    // right length but a "g" among its digits, and the last is empty.
    struct Bad {
        std::string fragment;
        std::string error;
    } bad[] = {
        {flipped, "couldn't decrypt that file (the key doesn't fit it)"},
        {again->fragment, "couldn't decrypt that file (the key doesn't fit it)"},
        {sealed->fragment + "00", "the key in that link isn't valid"},  // 45 bytes
        {sealed->fragment.substr(0, 87) + "g", "the key in that link isn't valid"},
        {"", "the key in that link isn't valid"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.fragment);
        auto got = openFile(sealed->data, b.fragment);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), b.error);
    }
    std::string tampered = sealed->data;
    // GCM's tag covers the ciphertext, so a single changed bit must make the whole file fail to
    // open instead of giving back slightly wrong data.
    tampered[0] = static_cast<char>(tampered[0] ^ 1);
    EXPECT_FALSE(openFile(tampered, sealed->fragment));
}

TEST(SealedFile, OpensAFileSealedWithASixteenByteIV) {
    // Older clients use 16-byte IVs: the fragment then has 96 digits.
    Bytes key(32, 7), iv(16, 9);
    const std::string data = "older client";
    // Sealed through the crypto layer directly, because sealFile makes 88-digit fragments with a
    // 12-byte IV. The trailing empty argument is the additional authenticated data, and openFile
    // must likewise use none or the tag would not match.
    auto sealed = crypto::aesGcmSeal(key, iv, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, {});
    ASSERT_TRUE(sealed);
    // The IV has to stand before the key. openFile is told no IV length and has to derive it from
    // the total: 96 digits are 48 bytes, and 32 bytes of key leave 16 for the IV.
    const std::string fragment = hexEncode(iv) + hexEncode(key);
    ASSERT_EQ(fragment.size(), 96u);
    auto opened = openFile(std::string(sealed->begin(), sealed->end()), fragment);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, data);
}

// ---- what the service says ----

xmpp::DiscoResult infoOf(std::string_view inner) {
    // The answer passes through the real stanza parser, so the tests read what a connection would
    // read. If the inner XML kept it from being parsed as a disco result, std::get would throw and
    // the test would fail there.
    auto s = stanza(fmt::format("<iq type='result' id='1' from='upload.example.org'><query "
                                "xmlns='http://jabber.org/protocol/disco#info'>{}</query></iq>",
                                inner));
    return std::get<xmpp::DiscoResult>(s);
}

// The value goes into the form as it stands, without escaping or a numeric check, which lets the
// cases put in spaces, words and negative numbers.
std::string limitForm(std::string_view value) {
    return fmt::format("<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' type='hidden'><value>"
                       "urn:xmpp:http:upload:0</value></field><field var='max-file-size'><value>{}</value></field></x>",
                       value);
}

TEST(UploadServiceInfo, ReadsTheFeatureAndTheLimit) {
    const std::string feature = "<feature var='urn:xmpp:http:upload:0'/>";
    // A limit of 0 stands for no usable limit: absent, not a number, or negative. Spaces around
    // the number are ignored. The two readings are independent, as the last row shows: its
    // namespace lacks the ":0", so nothing is offered, yet the limit of 1000 is still read.
    struct Case {
        std::string inner;
        bool offers;
        std::int64_t limit;
    } cases[] = {
        {feature + limitForm(" 16777216 "), true, 16777216},
        {feature, true, 0},
        {feature + limitForm("lots"), true, 0},
        {feature + limitForm("-5"), true, 0},
        {feature + limitForm("1000") + limitForm("2000"), true, 2000},  // the last one read counts
        {"<feature var='urn:xmpp:http:upload'/>" + limitForm("1000"), false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        const auto info = infoOf(c.inner);
        EXPECT_EQ(offersUpload(info), c.offers);
        EXPECT_EQ(uploadLimitOf(info), c.limit);
    }
}

// Builds the outcome of a request as slotFromReply takes it. For an error reply both halves are
// filled, the stanza and a general error text, because the general text names only the condition
// and the finer reasons have to be looked up in the stanza.
ReplyOutcome replyOf(std::string_view xml) {
    xmpp::Stanza s = stanza(xml);
    // The stanza is copied into the outcome, not moved, since the lines below still read the local
    // one through a pointer into it.
    ReplyOutcome out{s, std::nullopt};
    if (const auto* iq = std::get_if<xmpp::IQ>(&s); iq && iq->Type == "error")
        out.error = Error("server refused request: " + iq->Error.Condition);
    return out;
}

TEST(SlotReply, TranslatesRefusalsAndChecksTheSlot) {
    const std::string good =
        "<iq type='result' id='a' from='upload.example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
        "<put url='https://up.example.org/p'><header name='Authorization'>Bearer x</header></put>"
        "<get url='https://up.example.org/g'/></slot></iq>";
    auto ok = slotFromReply(replyOf(good));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Put.Url, "https://up.example.org/p");
    EXPECT_EQ(ok->Get.Url, "https://up.example.org/g");

    const auto err = [](std::string_view inner) {
        return fmt::format("<iq type='error' id='a' from='upload.example.org'><error type='modify'>{}</error></iq>", inner);
    };
    const std::string stanzas = " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'";
    // The condition alone is not enough: "too large" and "type refused" both carry not-acceptable,
    // and only the file-too-large element tells them apart. A condition without a translation,
    // such as forbidden, keeps the general error text. The timed-out row has no stanza, so its
    // error must come through before anything is read from a reply.
    struct Case {
        std::string name;
        ReplyOutcome reply;
        std::string text;
    } cases[] = {
        // the way one server words it: the condition, a text, then the upload namespace's element
        {"too large", replyOf(err("<not-acceptable" + stanzas + "/><text" + stanzas +
                                  ">File too large</text><file-too-large xmlns='urn:xmpp:http:upload:0'>"
                                  "<max-file-size>100</max-file-size></file-too-large>")),
         "that file is larger than the server accepts"},
        {"quota", replyOf(err("<resource-constraint" + stanzas + "/><text" + stanzas + ">Daily quota reached</text>")),
         "the server has no room for more files right now"},
        {"type refused", replyOf(err("<not-acceptable" + stanzas + "/>")), "the server won't accept that file"},
        {"forbidden", replyOf(err("<forbidden" + stanzas + "/>")), "server refused request: forbidden"},
        {"timed out", ReplyOutcome{std::nullopt, Error(std::string(errTimedOut))}, "timed out waiting for server"},
        {"no slot", replyOf("<iq type='result' id='a' from='upload.example.org'/>"),
         "the server gave no place to put the file"},
        {"no get", replyOf("<iq type='result' id='a' from='upload.example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
                           "<put url='https://up.example.org/p'/></slot></iq>"),
         "the server gave no place to put the file"},
        {"no put", replyOf("<iq type='result' id='a' from='upload.example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
                           "<get url='https://up.example.org/g'/></slot></iq>"),
         "the server gave no place to put the file"},
        {"a request, not a reply", replyOf("<iq type='set' id='a' from='upload.example.org'><slot "
                                           "xmlns='urn:xmpp:http:upload:0'><put url='https://x/p'/><get "
                                           "url='https://x/g'/></slot></iq>"),
         "the server gave no place to put the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A slot needs both addresses and must come in a result. The last row has a complete slot
        // but sits in an IQ of type set, so a check of the slot element alone would wrongly accept
        // it.
        auto got = slotFromReply(c.reply);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.text);
    }
}

TEST(SlotReply, SendsOnlyTheThreeHeadersAndNoLineBreaks) {
    xmpp::SlotPut put;
    // Names are matched without regard to case but keep their own spelling, so "cookie" stays
    // lower case. Values are trimmed, and one that is blank after that is dropped. A value with a
    // line break is dropped whole, not cut at the break, because what follows the break would
    // otherwise become a header line of its own in the request.
    put.Headers = {{{}, "Authorization", "  Bearer abc  "},
                   {{}, "cookie", "session=1"},
                   {{}, "Expires", "Tue, 01 Jan 2030 00:00:00 GMT"},
                   {{}, "Host", "elsewhere.example"},
                   {{}, "X-Extra", "1"},
                   {{}, "Authorization", "Bearer a\r\nX-Injected: 1"},
                   {{}, "Cookie", "   "}};
    const Headers h = slotHeaders(put);
    // Copied into a plain list so that the comparison covers order and repeats as well: a second
    // Authorization slipping through would make the list longer.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, value] : h) got.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Authorization", "Bearer abc"}, {"cookie", "session=1"}, {"Expires", "Tue, 01 Jan 2030 00:00:00 GMT"}};
    EXPECT_EQ(got, want);
}

TEST(OwnHosts, DomainAndServerHost) {
    // The account's domain comes first and in lower case, then the host of the server setting
    // without its port. An IPv6 address loses its brackets, with or without a port behind them, so
    // that the colons inside it are not taken for the port's. An empty server setting adds
    // nothing, not an empty host.
    struct Case {
        std::string jid, server;
        std::vector<std::string> hosts;
    } cases[] = {
        {"Alice@Example.ORG", "", {"example.org"}},
        {"alice@example.org", "XMPP.example.org:5222", {"example.org", "xmpp.example.org"}},
        {"alice@example.org", "127.0.0.1:5222", {"example.org", "127.0.0.1"}},
        {"alice@example.org", "[2001:db8::1]:5222", {"example.org", "2001:db8::1"}},
        {"alice@example.org", "[2001:db8::1]", {"example.org", "2001:db8::1"}},
        {"alice@example.org", "chat.example.net", {"example.org", "chat.example.net"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jid + " " + c.server);
        Account a;
        a.JID = c.jid;
        a.Server = c.server;
        EXPECT_EQ(ownHostsOf(a), c.hosts);
    }
}

TEST(ContentSniffing, NamesCommonFiles) {
    using namespace std::string_literals;
    struct Case {
        // The literals need their s suffix: built from a plain char pointer, the mp4 case would
        // end at its first NUL and be empty. Some are split in two because a hex escape takes
        // every hex digit after it, and without the gap "\x18" would swallow the "f" of "ftyp" and
        // "\x03" the "b" of "binary".
        std::string bytes;
        std::string type;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n0000"s, "image/png"},
        {"\xff\xd8\xff\xe0"s, "image/jpeg"},
        {"GIF89a..."s, "image/gif"},
        {"%PDF-1.7\n"s, "application/pdf"},
        {"  <html><body>x</body></html>"s, "text/html; charset=utf-8"},
        {"<?xml version='1.0'?><svg/>"s, "text/xml; charset=utf-8"},
        {"ID3\x04\x00"s, "audio/mpeg"},
        {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
        {"PK\x03\x04rest"s, "application/zip"},
        {"plain words\n"s, "text/plain; charset=utf-8"},
        {"\x01\x02\x03" "binary"s, "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(sniffContentType(c.bytes), c.type);
    }
}

// ---- the PUT, against a stand-in ----

using velkin::testing::HttpStandIn;
using velkin::testing::StandInReply;
using velkin::testing::StandInRequest;
using velkin::testing::standInAnswer;
using velkin::testing::standInRedirect;

// Carries one header that may be sent and one that may not, so a test that looks at the stored
// request also sees whether putToSlot filters the slot's headers.
xmpp::SlotPut putTo(std::string url) {
    xmpp::SlotPut put;
    put.Url = std::move(url);
    put.Headers = {{{}, "Authorization", "Bearer token"}, {{}, "X-Extra", "no"}};
    return put;
}

TEST(PutToSlot, StoresTheFileWithTheSlotHeaders) {
    HttpStandIn stand([](const StandInRequest&) { return standInAnswer(201, ""); });
    auto put = putToSlot(putTo(stand.url("/share/a/b.txt")), "file bytes", "text/plain", {"127.0.0.1"}, std::nullopt,
                         nullptr);
    ASSERT_TRUE(put) << put.error().message();
    auto requests = stand.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "PUT /share/a/b.txt HTTP/1.1");
    EXPECT_EQ(requests[0].body, "file bytes");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token");
    EXPECT_EQ(requests[0].header("X-Extra"), "");
}

TEST(PutToSlot, RefusalsAndFailures) {
    std::atomic<int> status{500};
    HttpStandIn stand([&](const StandInRequest&) -> StandInReply {
        if (status == 302) return standInRedirect(302, "http://127.0.0.1:1/elsewhere");
        return standInAnswer(status, "no");
    });
    // a port that nothing listens on
    int closedPort = 0;
    {
        HttpStandIn gone([](const StandInRequest&) { return standInAnswer(200, ""); });
        closedPort = gone.port();
    }
    struct Case {
        std::string name;
        int status;
        std::string url;
        std::vector<std::string> own;
        std::string error;  // a prefix of it
        std::size_t requests;
    } cases[] = {
        {"server error", 500, stand.url("/p"), {"127.0.0.1"}, "the server refused the file (500)", 1},
        // the redirect is the answer: nothing goes to where it points
        {"redirect", 302, stand.url("/p"), {"127.0.0.1"}, "the server refused the file (302)", 1},
        {"plain http to a foreign host", 201, stand.url("/p"), {"example.org"},
         "the server gave an upload address that isn't secure (https)", 0},
        {"user in the address", 201, "https://user:pw@up.example.org/p", {}, "the server gave an upload address that can't be used", 0},
        {"no address", 201, "", {}, "the server gave an upload address that can't be used", 0},
        {"ftp", 201, "ftp://up.example.org/p", {}, "the server gave an upload address that isn't secure (https)", 0},
        {"nobody listening", 201, fmt::format("http://127.0.0.1:{}/p", closedPort), {"127.0.0.1"},
         "couldn't upload the file: ", 0},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before the call below, since the handler reads it while putToSlot is
        // waiting for the answer.
        status = c.status;
        auto put = putToSlot(putTo(c.url), "x", "text/plain", c.own, std::nullopt, nullptr);
        ASSERT_FALSE(put);
        EXPECT_TRUE(put.error().message().starts_with(c.error)) << put.error().message();
        seen += c.requests;
        EXPECT_EQ(stand.requests().size(), seen);
    }
}

TEST(PutToSlot, PrivateAddressesOnlyForOwnHosts) {
    // A foreign name that resolves to a private address is refused before any connection; the
    // same address named by an own host is used. The stand-in plays both.
    HttpStandIn stand([](const StandInRequest&) { return standInAnswer(200, ""); });
    // The first function replaces name lookup and sends every name to loopback on the port asked
    // for, so no DNS is involved and both names below reach the same address. The second judges an
    // address, and loopback is not a public one.
    AddressPolicy toStandIn{
        [](std::string_view, uint16_t port, Deadline) -> Result<std::vector<SocketAddress>> {
            // The IPv4 address is built in its own type and copied in as bytes, with port and
            // address in network order as the socket calls expect. The length must be that of the
            // IPv4 structure, not of the larger storage around it.
            SocketAddress out;
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::memcpy(&out.storage, &v4, sizeof v4);
            out.length = sizeof v4;
            return std::vector<SocketAddress>{out};
        },
        [](const SocketAddress& a) { return publicIP(a); },
    };
    // http would be refused for a foreign host before any address is judged, so the foreign
    // name is reached over https (it never gets that far).
    auto foreign = putToSlot(putTo(fmt::format("https://files.example.net:{}/p", stand.port())), "x", "text/plain",
                             {"example.org"}, std::nullopt, &toStandIn);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "couldn't upload the file: that host resolves to a private address");
    EXPECT_EQ(stand.connectionCount(), 0);

    // Being an own host lifts two rules at once: plain http is accepted, and so is an address that
    // is not public.
    auto own = putToSlot(putTo(fmt::format("http://files.example.org:{}/p", stand.port())), "x", "text/plain",
                         {"example.org", "files.example.org"}, std::nullopt, &toStandIn);
    EXPECT_TRUE(own) << own.error().message();
    EXPECT_EQ(stand.requests().size(), 1u);
}

// ---- on a connection with a scripted server ----

struct UploadScript {
    // Guards what answer() changes while a test is running. The mutex is not recursive, so the two
    // counting methods, which both take it, must not call each other.
    std::mutex mu;
    std::string domainInfo;                     // inner XML of the own domain's info
    std::vector<std::string> items;             // JIDs of the own domain's items
    std::map<std::string, std::string> infos;   // JID -> inner XML of its info
    // One entry for each recognised request, in order of arrival: its kind, a space and the JID it
    // went to, such as "info upload.example.org". The counting methods rely on this form.
    std::vector<std::string> asked;
    // answers to slot requests, in order: whole stanzas with "{id}" for the request's id
    std::vector<std::vector<std::string>> slotAnswers;

    // Plays the server for one stanza from the client. The kind of request is told by the
    // namespace in its text, and the reply repeats the request's id and comes from the JID that
    // was asked, since a reply that doesn't match would not be taken. Stanzas other than IQs, and
    // IQs of other kinds, get no answer from here.
    void answer(FakeStream& s, const std::string& text) {
        auto doc = parseLenient(text);
        if (!doc || doc->root.name.local != "iq") return;
        const std::string id(doc->root.attr("id"));
        const std::string to(doc->root.attr("to"));
        std::lock_guard lock(mu);
        if (text.find("disco#items") != std::string::npos) {
            asked.push_back("items " + to);
            std::string body;
            for (const auto& i : items) body += fmt::format("<item jid='{}'/>", i);
            s.push(fmt::format("<iq type='result' id='{}' from='{}'><query "
                               "xmlns='http://jabber.org/protocol/disco#items'>{}</query></iq>",
                               id, to, body));
        } else if (text.find("disco#info") != std::string::npos) {
            asked.push_back("info " + to);
            // A JID without an entry gets an empty but valid answer, because the lookup creates an
            // empty string for it. Such an item counts as one that offers nothing, and the test
            // need not wait for a timeout.
            const std::string body = to == "example.org" ? domainInfo : infos[to];
            s.push(fmt::format("<iq type='result' id='{}' from='{}'><query "
                               "xmlns='http://jabber.org/protocol/disco#info'>{}</query></iq>",
                               id, to, body));
        } else if (text.find("urn:xmpp:http:upload:0") != std::string::npos) {
            asked.push_back("slot " + to);
            // The request has been noted by now, so a test can count it even though it stays
            // unanswered.
            if (slotAnswers.empty()) return;
            // One request uses up one inner list, and all the stanzas of that list go out in
            // order, which is how a test puts forgeries ahead of the real answer. The text is a
            // format string known only at run time, so any literal brace in it would have to be
            // doubled.
            for (const auto& a : slotAnswers.front()) s.push(fmt::format(fmt::runtime(a), fmt::arg("id", id)));
            slotAnswers.erase(slotAnswers.begin());
        }
    }
    // The info questions to the domain's items (the domain itself is asked by others as well).
    std::size_t itemInfos() {
        std::lock_guard lock(mu);
        // Whole entries are compared, so the domain's own info, which other parts of the
        // connection ask for too, does not disturb the number.
        return std::count_if(asked.begin(), asked.end(), [&](const std::string& a) {
            return std::any_of(items.begin(), items.end(), [&](const std::string& i) { return a == "info " + i; });
        });
    }
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mu);
        return std::count_if(asked.begin(), asked.end(), [&](const std::string& a) { return a.starts_with(prefix); });
    }
};

constexpr const char* uploadFeature = "<feature var='urn:xmpp:http:upload:0'/>";

// The script answers the own domain's info itself (the carbons switch and the archive
// catch-up ask it too, so only the items' questions are counted).
struct UploadFixture : testing_support::ScriptedConn<UploadScript> {
    explicit UploadFixture(Account account = ConnFixture::defaultAccount())
        : ScriptedConn(std::move(account), /*answerOwnDisco=*/false) {}
};

TEST(UploadServiceOnConn, DomainFirstThenItemsInOrderAndCached) {
    UploadFixture u;
    // The domain answers without the upload feature, which is what sends the search on to its
    // items.
    u.script.domainInfo = "<identity category='server' type='im'/>";
    u.script.items = {"conference.example.org", "upload.example.org", "files.example.org"};
    u.script.infos["upload.example.org"] = std::string(uploadFeature) + limitForm("1048576");
    u.script.infos["files.example.org"] = uploadFeature;
    Conn& c = u.start();

    auto svc = c.fileTransfer().uploadService();
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_EQ(svc->JID, "upload.example.org");  // the first in the server's order, not the first to answer
    EXPECT_EQ(svc->Max, 1048576);
    // All three items were asked although the second already offers uploads: the choice is made by
    // their order in the list and not by stopping at the first match.
    EXPECT_EQ(u.script.itemInfos(), 3u);

    // cached for ten minutes
    u.f.clock.advance(9min);
    ASSERT_TRUE(c.fileTransfer().uploadService());
    EXPECT_EQ(u.script.itemInfos(), 3u);
    // Now 9 + 2 = 11 minutes have passed since the search, and the items are asked again, 3 + 3 =
    // 6. The hit at nine minutes did not extend the entry, or it would still be valid here.
    u.f.clock.advance(2min);
    ASSERT_TRUE(c.fileTransfer().uploadService());
    EXPECT_EQ(u.script.itemInfos(), 6u);
}

TEST(UploadServiceOnConn, ADomainThatOffersItIsUsedWithoutItems) {
    UploadFixture u;
    u.script.domainInfo = std::string(uploadFeature) + limitForm(" 5000 ");
    Conn& c = u.start();
    auto svc = c.fileTransfer().uploadService();
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->JID, "example.org");
    EXPECT_EQ(svc->Max, 5000);
    // The domain's own answer settles the matter, and its item list is not even fetched.
    EXPECT_EQ(u.script.count("items "), 0u);
}

TEST(UploadServiceOnConn, NoServiceIsRememberedForAMinute) {
    UploadFixture u;
    u.script.items = {"conference.example.org"};
    Conn& c = u.start();
    auto svc = c.fileTransfer().uploadService();
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().message(), "this server doesn't offer file upload");
    // Sent within the same minute, so the refusal comes from the remembered result: the count of
    // item queries below stays at 1.
    auto sent = c.fileTransfer().sendFile("bob@example.org", "chat", "a.txt", "", "data");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "this server doesn't offer file upload");
    EXPECT_EQ(u.script.count("items "), 1u);
    u.f.clock.advance(61s);
    EXPECT_FALSE(c.fileTransfer().uploadService());
    EXPECT_EQ(u.script.count("items "), 2u);
    EXPECT_EQ(u.script.count("slot "), 0u);
}

TEST(SlotRequestOnConn, AForgedSlotFromAnotherSenderIsIgnored) {
    UploadFixture u;
    const std::string slot =
        "<iq type='result' id='{id}' from='{from}'><slot xmlns='urn:xmpp:http:upload:0'>"
        "<put url='https://{host}/put'/><get url='https://{host}/get'/></slot></iq>";
    // Fills in the sender and the host but leaves "{id}" for the script, which knows the id only
    // once the request has arrived. The search starts again after each replacement, which ends
    // because no value contains its own placeholder.
    const auto from = [&](std::string who, std::string host) {
        std::string s = slot;
        for (auto [key, value] : {std::pair{std::string("{from}"), who}, std::pair{std::string("{host}"), host}}) {
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
        }
        return s;
    };
    std::string noFrom = from("x", "nofrom.example");
    // The nine characters are the attribute with its leading space, so what remains is a
    // well-formed stanza without a sender.
    noFrom.replace(noFrom.find(" from='x'"), 9, "");
    // Forgeries first, each with the request's own id: from another JID, from the own domain,
    // from the account itself, without a sender; then the service's real answer.
    u.script.slotAnswers.push_back({from("evil.example.net", "evil.example.net"), from("example.org", "domain.example"),
                                    from("alice@example.org", "self.example"), noFrom,
                                    from("upload.example.org", "up.example.org")});
    Conn& c = u.start();
    auto got = c.fileTransfer().requestSlot("upload.example.org", "a.txt", 4, "text/plain");
    ASSERT_TRUE(got) << got.error().message();
    // Each answer names a different host, so the address tells whose slot was taken. Had a forgery
    // been accepted, its own host would show up here.
    EXPECT_EQ(got->Put.Url, "https://up.example.org/put");
    EXPECT_EQ(got->Get.Url, "https://up.example.org/get");
    const auto sent = u.s->sent();
    const auto request = std::find_if(sent.begin(), sent.end(),
                                      [](const std::string& t) { return t.find("urn:xmpp:http:upload:0") != std::string::npos; });
    ASSERT_NE(request, sent.end());
    EXPECT_NE(request->find("to='upload.example.org'"), std::string::npos);
    EXPECT_NE(request->find("filename='a.txt' size='4' content-type='text/plain'"), std::string::npos);
}

TEST(SlotRequestOnConn, OnlyForgeriesMeanTheRequestTimesOut) {
    UploadFixture u;
    u.script.slotAnswers.push_back({"<iq type='result' id='{id}' from='evil.example.net'><slot "
                                    "xmlns='urn:xmpp:http:upload:0'><put url='https://e/p'/><get url='https://e/g'/>"
                                    "</slot></iq>"});
    Conn& c = u.start();
    std::optional<Result<xmpp::Slot>> got;
    // requestSlot blocks until it has an answer or runs out of time, and time stands still until
    // the test moves it. It therefore runs on a thread of its own while this one advances the
    // clock.
    std::thread asking([&] { got = c.fileTransfer().requestSlot("upload.example.org", "a.txt", 4, "text/plain"); });
    ASSERT_TRUE(eventually([&] { return u.script.count("slot ") == 1 && c.pendingCount() == 1; }));
    // The request must already be waiting on the clock. If the time were moved first, the wait
    // could begin after the jump and nothing would end it.
    ASSERT_TRUE(u.f.clock.awaitWaiters(1));
    u.f.clock.advance(20s);
    asking.join();
    // Read only after the join, so the two threads never touch it at once. The outer check says
    // that the call returned, the inner one that it returned an error.
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().message(), "timed out waiting for server");
}


TEST(SendFileOnConn, LimitsSealedSizesAndTheMessage) {
    // The slot's PUT goes to a stand-in on the account's own server host.
    HttpStandIn stand([](const StandInRequest&) { return standInAnswer(201, ""); });
    Account account = ConnFixture::defaultAccount();
    account.Server = "127.0.0.1:5222";
    UploadFixture u{account};
    // 48 is chosen to suit both halves of the test: it is the size of the largest plain file and
    // also that of 32 bytes with the 16-byte tag.
    u.script.domainInfo = std::string(uploadFeature) + limitForm("48");
    // The id is in doubled braces because the text is formatted twice: this call turns them into
    // "{id}", and the script then puts in the request's id.
    const std::string slot = fmt::format(
        "<iq type='result' id='{{id}}' from='example.org'><slot xmlns='urn:xmpp:http:upload:0'>"
        "<put url='{}'><header name='Authorization'>Bearer t</header></put><get url='{}'/></slot></iq>",
        stand.url("/put/1"), stand.url("/get/1/report.txt"));
    // Two slots are expected to be used. The third gives a stray request an answer, so that it
    // shows in the counts instead of leaving the test waiting on a clock that nobody moves.
    for (int i = 0; i < 3; ++i) u.script.slotAnswers.push_back({slot});
    Conn& c = u.start();

    // exactly the limit goes; one byte more does not, and nothing is asked for it
    auto sent = c.fileTransfer().sendFile("bob@example.org", "chat", "dir/report.txt", "", std::string(48, 'r'));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, stand.url("/get/1/report.txt"));
    auto over = c.fileTransfer().sendFile("bob@example.org", "chat", "report.txt", "", std::string(49, 'r'));
    ASSERT_FALSE(over);
    // The limit is worded in whole megabytes, and 48 bytes come out as 0.
    EXPECT_EQ(over.error().message(), "that file is larger than the server accepts (0 MB)");
    EXPECT_EQ(u.script.count("slot "), 1u);
    // sealed, 32 bytes become 48 with the tag and go as an opaque type
    auto link = c.fileTransfer().uploadFile("", "text/plain", std::string(32, 's'), FileTransfer::Seal::yes);
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_TRUE(link->starts_with("aesgcm+http://127.0.0.1:")) << *link;
    EXPECT_EQ(u.script.count("slot "), 2u);

    std::vector<std::string> slotRequests, messages;
    for (const auto& text : u.s->sent()) {
        if (text.find("urn:xmpp:http:upload:0") != std::string::npos) slotRequests.push_back(text);
        if (text.starts_with("<message")) messages.push_back(text);
    }
    ASSERT_EQ(slotRequests.size(), 2u);
    EXPECT_NE(slotRequests[0].find("filename='report.txt' size='48' content-type='text/plain; charset=utf-8'"),
              std::string::npos) << slotRequests[0];
    EXPECT_NE(slotRequests[1].find("filename='file' size='48' content-type='application/octet-stream'"),
              std::string::npos) << slotRequests[1];
    ASSERT_EQ(messages.size(), 1u);  // uploading alone sends nothing
    // The address stands twice in the message, as the body for clients that show plain text and in
    // the out-of-band element for those that show the file itself. Both must be the slot's get
    // address and not the put one.
    EXPECT_NE(messages[0].find("<body>" + stand.url("/get/1/report.txt") + "</body>"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("<x xmlns='jabber:x:oob'><url>" + stand.url("/get/1/report.txt") + "</url></x>"),
              std::string::npos) << messages[0];
    const auto puts = stand.requests();
    ASSERT_EQ(puts.size(), 2u);
    // The file over the limit left no PUT behind, so the second request is the sealed upload. Its
    // type and size must agree with what the slot was asked for.
    EXPECT_EQ(puts[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(puts[1].body.size(), 48u);
    EXPECT_EQ(puts[1].header("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace velkin
