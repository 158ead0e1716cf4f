/*
 * Checks which vCard pictures are accepted and stored, how a picture is taken out of a vCard or
 * put into one, and how a connection sets its own avatar and limits its fetches of others'. The
 * first two tests call plain functions on strings and a temporary folder. The last two run a
 * connection against a scripted stream: VCardServer answers through a lambda from the test, and
 * the assertions read back what was sent, published or stored. The final test moves a fake clock
 * by hand, so an advance meant to end a fetch first waits until that fetch is sleeping on it.
 */
#include "accounts/avatars.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/conn_testing.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace velkin {
namespace {

using testing_support::ConnFixture;
using testing_support::eventually;
using testing_support::FakeStream;

// Writes the eight signature bytes, then pads with 'p' up to the requested size: png(9) is the
// signature and one 'p'. A size below eight would cut the signature short.
std::string png(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'p');
    return bytes;
}

// Both parts go in unescaped, so a caller can pass a folded or broken BINVAL as it stands.
std::string vcardWith(std::string_view type, std::string_view binval) {
    return fmt::format("<vCard xmlns='vcard-temp'><FN>x</FN><PHOTO><TYPE>{}</TYPE><BINVAL>{}</BINVAL></PHOTO></vCard>",
                       type, binval);
}

std::string b64(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

TEST(Avatars, WhichPhotosAreKept) {
    testing_support::TempFolder dir;
    const std::string big = png(maxAvatarPicture);
    const std::string folded = [&] {
        std::string text = b64(png(300)), out;
        // Breaks the text after every 20 characters with two kinds of whitespace in turn: i = 0
        // appends space, tab and LF, i = 20 appends CR LF, i = 40 the first kind again. The
        // decoder has to skip both kinds to get the 300 bytes back.
        for (std::size_t i = 0; i < text.size(); i += 20) out += text.substr(i, 20) + (i % 40 ? "\r\n" : " \t\n");
        return out;
    }();
    struct Case {
        const char* name;
        std::string vcard;
        std::string picture;  // empty: nothing kept
    };
    // Exactly maxAvatarPicture bytes pass and one more does not. The format is judged by the
    // picture's first bytes, not by the declared TYPE: a PNG labelled image/jpeg and a GIF with an
    // empty TYPE are kept, while a BMP labelled image/png is refused.
    const Case cases[] = {
        {"2 MiB", vcardWith("image/png", b64(big)), big},
        {"one byte more", vcardWith("image/png", b64(png(maxAvatarPicture + 1))), ""},
        {"folded base64", vcardWith("image/png", folded), png(300)},
        {"PNG declared as JPEG", vcardWith("image/jpeg", b64(png(20))), png(20)},
        {"GIF", vcardWith("", b64("GIF89a....")), "GIF89a...."},
        {"SVG", vcardWith("image/svg+xml", b64("<svg xmlns='http://www.w3.org/2000/svg'/>")), ""},
        {"BMP", vcardWith("image/png", b64("BM" + std::string(40, '\0'))), ""},
        {"empty BINVAL", vcardWith("image/png", ""), ""},
        {"not base64", vcardWith("image/png", "%%%"), ""},
        {"no photo", "<vCard xmlns='vcard-temp'><FN>x</FN></vCard>", ""},
        {"not XML", "<<<", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = saveVCardPhoto(dir.path(), c.vcard);
        if (c.picture.empty()) {
            EXPECT_EQ(name, "");
            continue;
        }
        // The name comes from the decoded bytes, so the folding of the base64 and the declared
        // type have no influence on it.
        EXPECT_EQ(name, avatarName(c.picture));
        auto stored = readFile(dir.path() / name, 4 << 20);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, c.picture);
    }
    // Four cases keep a picture and their contents differ, so four names are expected in the
    // shared folder. A fifth file would mean that a refused picture had left something behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 4u);
    // The checks above compare avatarName with itself; this literal pins its output, and shows
    // that empty input still yields a name.
    EXPECT_EQ(avatarName(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Avatars, InnerXMLAndPhotoRemoval) {
    // A self-closing, an unclosed and a missing element give the same empty result, so a caller
    // cannot tell them apart.
    const std::pair<std::string, std::string> inner[] = {
        {"<vCard xmlns='vcard-temp'><FN>A</FN></vCard>", "<FN>A</FN>"},
        {"  <vCard xmlns='vcard-temp' />", ""},
        {"<vCard xmlns='vcard-temp'>", ""},
        {"no element", ""},
    };
    for (const auto& [vcard, want] : inner) EXPECT_EQ(vcardInner(vcard), want) << vcard;

    // Names match without regard to case, even between a start tag and its end tag (photo, Photo),
    // and both self-closing spellings are removed.
    EXPECT_EQ(withoutPhotos("<FN>a</FN><PHOTO><TYPE>x</TYPE>\n<BINVAL>AA==</BINVAL></PHOTO><photo/><PHOTO />"
                            "<NICKNAME>n</NICKNAME><photo>b</Photo>"),
              "<FN>a</FN><NICKNAME>n</NICKNAME>");
    // A start tag with attributes is no photo element of ours: kept.
    EXPECT_EQ(withoutPhotos("<PHOTO x='1'>a</PHOTO>"), "<PHOTO x='1'>a</PHOTO>");
    // Only elements are photos: not a field's text, not a name that merely starts the same;
    // the other fields keep their bytes (spacing, quotes, entities).
    const struct {
        const char* in;
        const char* out;
    } fields[] = {
        {"<NOTE>&lt;PHOTO&gt;x&lt;/PHOTO&gt;</NOTE>", "<NOTE>&lt;PHOTO&gt;x&lt;/PHOTO&gt;</NOTE>"},
        {"<PHOTOGRAPHER>me</PHOTOGRAPHER><PHOTO/>", "<PHOTOGRAPHER>me</PHOTOGRAPHER>"},
        {"<N ><FAMILY>A</FAMILY>\n</N ><PHOTO >\n<BINVAL>AA==</BINVAL></PHOTO >", "<N ><FAMILY>A</FAMILY>\n</N >"},
        {"<X-GROUP><PHOTO><BINVAL>x</BINVAL></PHOTO><LABEL>l</LABEL></X-GROUP>", "<X-GROUP><LABEL>l</LABEL></X-GROUP>"},
        {"", ""},
    };
    for (const auto& f : fields) EXPECT_EQ(withoutPhotos(f.in), f.out) << f.in;

    // An empty picture drops the old photo and adds none. The call below passes no type either:
    // image/png is derived from the bytes.
    EXPECT_EQ(vcardWithPhoto("<FN>a</FN><PHOTO><BINVAL>old</BINVAL></PHOTO>", ""), "<vCard xmlns='vcard-temp'><FN>a</FN></vCard>");
    EXPECT_EQ(vcardWithPhoto("", png(9)),
              "<vCard xmlns='vcard-temp'><PHOTO><TYPE>image/png</TYPE><BINVAL>" + b64(png(9)) + "</BINVAL></PHOTO></vCard>");
}

// The vCard requests the scripted server got, and a way to answer them.
struct VCardServer {
    // The reply is a format string with one {} for the request's id, so its text can hold no other
    // bare braces.
    std::function<std::optional<std::string>(const std::string& request)> answer;  // nullopt: silence
    void operator()(FakeStream& s, const std::string& text) const {
        // This sees vCard requests as well, so `answer` can meet a request that already has its
        // reply.
        ConnFixture::answerStartup(s, text);
        // The searched text stops before the tag's end, so it matches an empty request element as
        // well as a vCard with contents.
        if (text.find("<vCard xmlns='vcard-temp'") == std::string::npos) return;
        if (auto reply = answer(text)) s.push(fmt::format(fmt::runtime(*reply), ConnFixture::idOf(text)));
    }
};

TEST(SetAvatar, KeepsFieldsStartsEmptyOnRefusalAndStopsWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::optional<std::string> getReply;  // nullopt: the connection drops instead
        std::string setSent;                   // empty: no set may be sent
        std::string error;
    };
    const std::string photo = "<PHOTO><TYPE>image/png</TYPE><BINVAL>" + b64(png(12)) + "</BINVAL></PHOTO>";
    const Case cases[] = {
        {"existing vCard", "<iq type='result' id='{}'><vCard xmlns='vcard-temp'><FN>Al</FN><PHOTO><BINVAL>x</BINVAL></PHOTO></vCard></iq>",
         "<vCard xmlns='vcard-temp'><FN>Al</FN>" + photo + "</vCard>", ""},
        {"no vCard yet", "<iq type='error' id='{}'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         "<vCard xmlns='vcard-temp'>" + photo + "</vCard>", ""},
        {"no answer", std::nullopt, "", "connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnFixture f;
        f.prepare = [&](FakeStream& s) {
            s.onSend(VCardServer{[&](const std::string& text) -> std::optional<std::string> {
                // The order sorts out three requests: a set is recognised first, then a get with
                // an address, and what remains is the unaddressed get that setOwn sends to learn
                // the existing fields.
                if (text.find("type='set'") != std::string::npos) return "<iq type='result' id='{}'/>";
                if (text.find(" to='") != std::string::npos) return std::nullopt;  // the own vCard at start
                if (!c.getReply) {
                    // The drop comes from another thread, so the stream does not fail inside its
                    // own send callback.
                    std::thread([&s] { s.fail("read: connection reset"); }).detach();
                    return std::nullopt;
                }
                return c.getReply;
            }});
        };
        Conn& conn = f.start();
        auto s = f.online();
        // Start-up stanzas and events are discarded here, so that the checks below look at what
        // setOwn causes.
        s->takeSent();
        f.tap->forget();
        // The call blocks until the exchange is over, which is why the sent stanzas can be read
        // right after it without polling.
        auto r = conn.avatars().setOwn(png(12));
        const auto sent = s->takeSent();
        std::vector<std::string> sets;
        for (const auto& text : sent)
            if (text.find("type='set'") != std::string::npos) sets.push_back(text);
        // Without an answer the existing fields are unknown, and a set would overwrite them. So
        // nothing may be sent, and neither the own hash nor the stored file may change.
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_TRUE(sets.empty());
            EXPECT_EQ(conn.avatars().own(), "");
            EXPECT_FALSE(std::filesystem::exists(f.app->avatarDir / avatarName(png(12))));
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_NE(sets[0].find(c.setSent), std::string::npos) << sets[0];
        // No address means the request goes to the user's own account.
        EXPECT_EQ(sets[0].find(" to="), std::string::npos);
        EXPECT_EQ(conn.avatars().own(), avatarName(png(12)));
        EXPECT_TRUE(std::filesystem::exists(f.app->avatarDir / avatarName(png(12))));
        EXPECT_TRUE(f.tap->waitFor("account", [&](const auto& d) {
            return testing_support::str(d, "avatar") == avatarName(png(12));
        }));
        // The presence goes out again with the new hash.
        EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& text) {
            return text.find("<photo>" + avatarName(png(12)) + "</photo>") != std::string::npos;
        }));
    }
}

TEST(WantAvatar, OnceAnHourPerKeyAndFourAtATime) {
    ConnFixture f;
    std::mutex mu;
    // Guarded by mu, because the handler appends while the test thread counts.
    std::vector<std::string> asked;
    f.prepare = [&](FakeStream& s) {
        s.onSend(VCardServer{[&](const std::string& text) -> std::optional<std::string> {
            if (text.find(" to='alice@example.org'") != std::string::npos) return std::nullopt;  // answered already
            std::lock_guard lock(mu);
            asked.push_back(text);
            return std::nullopt;  // nobody answers: each fetch waits out its 8 s
        }});
    };
    Conn& conn = f.start();
    f.online();
    auto askedCount = [&] {
        std::lock_guard lock(mu);
        return asked.size();
    };
    for (int i = 1; i <= 5; ++i) {
        conn.avatars().want("room@muc/n" + std::to_string(i), {"room@muc/n" + std::to_string(i)}, [](const std::string&) {});
    }
    ASSERT_TRUE(eventually([&] { return askedCount() == 4; })) << askedCount();
    // The four fetches must be waiting on the clock before it moves; a wait that began after the
    // advance would not be ended by it.
    ASSERT_TRUE(f.clock.awaitWaiters(4));
    EXPECT_EQ(askedCount(), 4u);  // the fifth waits for a slot
    conn.avatars().want("room@muc/n1", {"room@muc/n1"}, [](const std::string&) {});  // within the hour: nothing
    // Ending the four waits frees their slots, and the fifth request goes out.
    f.clock.advance(std::chrono::seconds(8));
    ASSERT_TRUE(eventually([&] { return askedCount() == 5; }));
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    f.clock.advance(std::chrono::seconds(8));
    ASSERT_TRUE(eventually([&] { return conn.pendingCount() == 0; }));
    EXPECT_EQ(askedCount(), 5u);

    // n1 was asked at 0:00 and 16 seconds have passed since. This advance leads to 59:16, still
    // within the hour; the next one leads to 60:16, where n1 may be asked again.
    f.clock.advance(std::chrono::minutes(59));
    conn.avatars().want("room@muc/n1", {"room@muc/n1"}, [](const std::string&) {});
    f.clock.advance(std::chrono::minutes(1));
    conn.avatars().want("room@muc/n1", {"room@muc/n1"}, [](const std::string&) {});
    ASSERT_TRUE(eventually([&] { return askedCount() == 6; }));
    ASSERT_TRUE(f.clock.awaitWaiters(1));
    f.clock.advance(std::chrono::seconds(8));
    ASSERT_TRUE(eventually([&] { return conn.pendingCount() == 0; }));
    EXPECT_EQ(askedCount(), 6u);
}

}  // namespace
}  // namespace velkin
