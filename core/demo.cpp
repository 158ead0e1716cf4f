/*
 * Fills an App with fixed sample data: two accounts, settings, contacts, a chat, a room, a digest,
 * an inbox and pictures drawn in code. Seeding first stores accounts and settings, then creates
 * each connection and writes samples straight into its tables under the locks that guard them. The
 * order matters, because the chat needs the uploaded picture's link, and the reminder and saved
 * messages need the chat's message IDs. Options read from the environment add or change samples.
 * One variation finishes later on a spawned task, which looks its connection up again.
 */
#include "core/demo.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "accounts/account_event.h"
#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "core/app.h"
#include "core/startup_steps.h"
#include "platform/files.h"
#include "platform/id.h"
#include "platform/log.h"

namespace velkin {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// An empty value counts as unset, while any other text counts as set, so "0" switches an option on
// too.
bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::string workJID(std::string_view local) { return fmt::format("{}@{}", local, demoWorkDomain); }
std::string homeJID(std::string_view local) { return fmt::format("{}@{}", local, demoHomeDomain); }
std::string roomJID(std::string_view local) { return fmt::format("{}@{}", local, demoRoomService); }
// Ends in the same "/Velkin" that DemoSeeder::online appends to the account's address, so sent
// messages and the user's own reaction carry the address of the work connection.
std::string ownFullJID() { return workJID(demoNick) + "/Velkin"; }

// All sample times are ages counted back from one moment, so the data looks fresh whenever the
// demo starts.
Time before(const Time& now, std::chrono::seconds ago) { return now.add(-ago); }

// ---- messages ----

Msg fromAlice(const Time& now, std::chrono::seconds ago, std::string body) {
    Msg m;
    m.From = "Alice Chen";
    // The "x" after the slash is also the key under which contactOf files a contact's presence.
    m.FromJID = workJID("alice") + "/x";
    m.Body = std::move(body);
    m.TS = before(now, ago);
    return m;
}

Msg fromMe(const Time& now, std::chrono::seconds ago, std::string body) {
    Msg m;
    m.From = "Me";
    m.FromJID = ownFullJID();
    m.Out = true;
    m.Body = std::move(body);
    m.TS = before(now, ago);
    return m;
}

Msg fromNetOps(const Time& now, std::chrono::seconds ago, std::string body) {
    Msg m;
    m.From = "NetOpsDev";
    // The address stays Alice's although the shown name differs, because these messages are placed
    // in her chat.
    m.FromJID = workJID("alice") + "/x";
    m.Body = std::move(body);
    m.TS = before(now, ago);
    return m;
}

constexpr std::string_view markdownSample =
    "## Release notes\n\n"
    "- **Faster** start-up with a warm cache\n"
    "- _Quieter_ alerts for flapping checks\n"
    "- New `--dry-run` flag for deploys\n\n"
    "Details on the [release page](https://docs.acme.example/releases/2.4).\n\n"
    "```go\npackage main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello, release\")\n}\n```\n\n"
    "<img src=\"x\" onerror=\"alert('img')\"><script>alert('script')</script>";

// Source code without a fence around it, unlike the fenced Python snippet that comes two messages
// earlier in the chat.
constexpr std::string_view pythonScript =
    "import json\n"
    "import sys\n"
    "\n"
    "def load(path):\n"
    "    with open(path) as f:\n"
    "        return json.load(f)\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    data = load(sys.argv[1])\n"
    "    print(len(data), \"records\")";

// Appears only with the router option. The circuit number in its description line is the same
// number that the ticket message mentions.
constexpr std::string_view routerSample =
    "**edge-rtr-01.acme.example**\n\n"
    "```\nedge-rtr-01#show running-config interface TenGigE0/0/0/1\n"
    "Thu Mar  7 10:42:17.123 UTC\n"
    "interface TenGigE0/0/0/1\n"
    " description uplink to transit AS64500 (circuit 7265998)\n"
    " service-policy input TRANSIT-IN\n"
    " service-policy output TRANSIT-OUT\n"
    " mtu 9216\n"
    " ipv4 address 192.0.2.1 255.255.255.252\n"
    " ipv4 mtu 1500\n"
    " ipv6 address 2001:db8:100::1/64\n"
    " encapsulation dot1q 120\n"
    " ipv4 access-group EDGE-IN ingress\n"
    "!\n```\n\n"
    "Full config: [download](http://127.0.0.1:8687/f/local/edge-rtr-01.cfg)\n"
    "Link expires in 24 hours.";

// The text is the same in both variations; options.markdownReport only decides whether the message
// is flagged as markdown.
constexpr std::string_view reportSample =
    "## Traffic report: edge-rtr-01\n\n"
    "Observed 10:40 UTC\n\n"
    "```\ntraceroute -n 198.51.100.7\n```\n\n"
    "| source | AS | traffic | share |\n"
    "|---|---|---\n"
    "| 203.0.113.10 | AS64500 | 4.1 Gbit/s | 41% |\n"
    "| 198.51.100.22 | AS64511 | 2.7 Gbit/s | 27% |\n\n"
    "### Next steps\n\n"
    "- **Rate-limit** the top source\n"
    "- Ask **transit** about the second one";

// A room message's address is the room's address with the sender's nick after the slash, as is
// usual in XMPP group chats.
Msg roomMsg(const Time& now, std::chrono::seconds ago, std::string nick, std::string body) {
    Msg m;
    m.From = nick;
    m.FromJID = roomJID("ops") + "/" + nick;
    m.Body = std::move(body);
    m.TS = before(now, ago);
    return m;
}

// Fills only empty UIDs, so one set earlier would be kept. It has to run before a list is copied
// into a conversation, or a reminder could not name the same message as the copy.
void giveUIDs(std::vector<Msg>& msgs) {
    for (auto& m : msgs) {
        if (m.UID.empty()) m.UID = newID();
    }
}

// ---- pictures ----

std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) {
    // The table is built on the first call and kept, and C++ makes that one-time set-up
    // thread-safe. Each entry is the result of pushing one byte value through eight shift steps of
    // the bit-reversed CRC-32 that PNG uses.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverting on entry and again on return means a start value of 0 begins as all ones. It also
    // lets an earlier result be passed as crc to continue over more data.
    crc = ~crc;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Writes the highest byte first, as PNG expects: 96 becomes the bytes 00 00 00 60.
void putBE(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers the type and the data together. An
// empty chunk such as IEND therefore has length 0 but still a checksum over its four type letters.
void chunk(std::string& png, std::string_view type, std::string_view data) {
    putBE(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    putBE(png, crc32(body));
}

// RGBA rows as a PNG whose image data is one zlib stream of stored blocks: these pictures are
// samples, so size does not matter and no compressor is needed.
Bytes encodePNG(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    // PNG wants one filter byte before each row, and 0 means the row is stored unfiltered. That
    // gives width * 4 + 1 bytes a row: 385 * 96 = 36960 for an avatar. The rows are read without a
    // size check, so rgba must hold width * height * 4 bytes.
    std::string raw;
    raw.reserve((width * 4 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rgba.data()) + std::size_t(y) * width * 4, std::size_t(width) * 4);
    }
    // The two-byte zlib header. Read as one number it must divide by 31, and 0x7801 is 30721 = 31
    // * 991.
    std::string zlib = "\x78\x01";
    // The Adler-32 checksum that zlib puts at the end. It runs over the uncompressed bytes, filter
    // bytes included, and a has to start at 1: a single zero byte gives a = 1 and b = 1.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block has a 16-bit length, so the data is cut at 65535 bytes. The sample picture's
    // 5760900 bytes take 88 blocks, the last holding 59355. The test for at == 0 lets empty input
    // still produce the one final block that a valid stream needs.
    for (std::size_t at = 0; at < raw.size() || at == 0;) {
        std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        bool last = at + n >= raw.size();
        // The lowest bit marks the final block and the next two bits, both zero, mean stored. The
        // remaining bits are padding, as the length starts on a byte boundary.
        zlib += char(last ? 1 : 0);
        // Length and its bitwise complement follow, low byte first. For 36960, which is 0x9060,
        // the four bytes are 60 90 9F 6F; a decoder rejects the block if the two do not agree.
        zlib += char(n & 0xff);
        zlib += char(n >> 8);
        zlib += char(~n & 0xff);
        zlib += char((~n >> 8) & 0xff);
        zlib.append(raw, at, n);
        at += n;
        if (last) break;
    }
    // The checksum goes highest byte first, unlike the block lengths above.
    putBE(zlib, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBE(header, width);
    putBE(header, height);
    // The explicit length 5 is needed because the literal holds zero bytes; without it the string
    // would end after the second byte.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return Bytes(png.begin(), png.end());
}

// Draws a colour gradient with a white box of 1000 by 300 pixels in it, large enough to need many
// stored blocks.
Bytes samplePicture() {
    constexpr std::uint32_t width = 1600, height = 900;
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            bool white = x >= 300 && x <= 1299 && y >= 300 && y <= 599;
            // The gradients stay within a byte: at the far edges red reaches 199, green 199, and
            // blue falls to 111. The blue term subtracts at most 89 from 200, so the unsigned
            // arithmetic cannot wrap.
            p[0] = white ? 255 : std::uint8_t(40 + (160 * x) / 1600);
            p[1] = white ? 255 : std::uint8_t(60 + (140 * y) / 900);
            p[2] = white ? 255 : std::uint8_t(200 - (90 * x) / 1600);
            p[3] = 255;
        }
    }
    return encodePNG(width, height, rgba);
}

// The buffer fits OpenSSL's longest digest, and n receives the real length, 20 bytes for SHA-1, so
// only those bytes are encoded.
std::string sha1Hex(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
    return hexEncode(std::span<const std::uint8_t>(digest.data(), n));
}

// Writes the avatar into the App's avatar folder under its SHA-1 and gives that id; a failed
// write still gives the id (the picture is then simply missing).
std::string storeAvatar(App& app, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // The same three colours always give the same picture bytes and so the same id, which means
    // seeding again uses the same file name. The four avatars need different colours to get
    // different ids.
    Bytes png = demoAvatarPNG(red, green, blue);
    std::string id = sha1Hex(png);
    (void)makeDirs(app.avatarDir);
    (void)writeFile(app.avatarDir / id, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    return id;
}

// ---- accounts and settings ----

Account workAccount() {
    Account a;
    // This ID is repeated as plain text in the pins, digest, inbox, reminder, saved messages and
    // connection lookups, so a change here must be made there as well.
    a.ID = "work";
    a.Label = "Work";
    a.JID = workJID(demoNick);
    a.Nick = std::string(demoNick);
    a.Color = "#6366f1";
    a.Security = "starttls";
    a.Rooms.push_back({roomJID("ops"), std::string(demoNick), "", true, "mentions", false});
    a.Rooms.push_back({roomJID("random"), std::string(demoNick), "", false, "none", false});
    return a;
}

// Has no rooms and sets no nick; its samples are the two contacts added once its connection
// exists.
Account homeAccount() {
    Account a;
    a.ID = "home";
    a.Label = "Home";
    a.JID = homeJID(demoNick);
    a.Color = "#10b981";
    a.Security = "starttls";
    return a;
}

// Replaces the rules, feeds, pins and important people as whole lists and leaves every other
// setting as it was passed in.
void showcaseSettings(Settings& s) {
    Rule rule;
    rule.ID = "r1";
    rule.Name = "Prod incidents";
    rule.Enabled = true;
    // The bars separate alternatives because Regex is on. The "sev1" one fits the pager message
    // that the inbox sample files under this rule's name.
    rule.Pattern = "outage|sev1|deploy failed";
    rule.Regex = true;
    rule.Scope = "any";
    rule.Cooldown = 30;
    rule.Actions.Notify = true;
    rule.Actions.Sound = "Sosumi";
    rule.Actions.Highlight = true;
    rule.Actions.Inbox = true;
    s.Rules = std::vector<Rule>{rule};

    Feed feed;
    feed.ID = "f1";
    feed.Name = "Pager";
    feed.Enabled = true;
    // The sender is the bot's nick in the ops room. Feed name and match colours agree with what
    // demoOpsRoom sets by hand on its messages, so keep the two in step.
    feed.Sender = "pagerbot";
    feed.Hide = true;
    feed.Matches = std::vector<FeedMatch>{
        {"m1", "resolved", false, "green", true, true, true, ""},
        {"m2", "sev1", false, "red", true, true, false, ""},
    };
    s.Feeds = std::vector<Feed>{feed};

    s.Pins = std::vector<std::string>{"work|" + workJID("carol"), "work|" + workJID("erin"), "work|" + roomJID("ops")};
    // The amber here is the colour aliceChat writes into the conversation for its important-person
    // unread count.
    s.VIPs = std::vector<VIP>{{"v1", true, "alice", "amber", true, "", false}};
}

// Returns the first exact match, or null when there is none. The pointer leads into msgs, so it
// holds only while that vector lives unchanged.
const Msg* findBody(const std::vector<Msg>& msgs, std::string_view body) {
    for (const auto& m : msgs) {
        if (m.Body == body) return &m;
    }
    return nullptr;
}

// ---- contacts ----

struct SampleContact {
    std::string jid;
    std::string name;
    std::string group;  // empty: none
    std::string show;   // empty: offline
    std::string status;
    std::string avatar;
};

Contact contactOf(const SampleContact& sample, const Time& now) {
    Contact c;
    c.JID = sample.jid;
    c.Name = sample.name;
    // An empty group leaves the list empty instead of adding a group without a name.
    if (!sample.group.empty()) c.Groups = {sample.group};
    c.Avatar = sample.avatar;
    c.PresenceKnown = true;
    c.StateSince = before(now, minutes(90));
    c.StateSource = "presence";
    // An online contact gets one resource with its state; an empty show adds none, which is how
    // Dave appears offline. PresenceKnown is true in both cases, so offline here is a known state.
    if (!sample.show.empty()) c.Res["x"] = resPresence{before(now, minutes(90)), "presence", sample.show, sample.status, 0};
    return c;
}

Occupant occupant(std::string nick, std::string role, std::string show, std::string avatar = {}) {
    Occupant o;
    o.Nick = std::move(nick);
    o.Role = std::move(role);
    o.Affil = "member";
    o.Show = std::move(show);
    o.Avatar = std::move(avatar);
    return o;
}

}  // namespace

// The one place that reaches into the App's and the connections' tables: seeding runs before
// anything is served, and puts its samples where the real code keeps the same things.
struct DemoSeeder {
    static void online(Conn& conn, const std::vector<Contact>& contacts, const std::string& ownAvatar) {
        {
            // The inner block releases this lock before setOwnAvatar takes the avatar table's
            // lock, so the two are not held together.
            std::lock_guard lock(conn.mu_);
            // The state is simply written here and no connection is made for it.
            conn.state_ = ConnState::online;
            conn.errMsg_.clear();
            conn.fullJID_ = conn.cfg_.JID + "/Velkin";
            for (const auto& c : contacts) {
                // The map and the order list must name the same contacts. The list does not check
                // for duplicates, so calling this twice on one connection would enter each contact
                // in it twice.
                conn.roster_[c.JID] = c;
                conn.rosterOrder_.push_back(c.JID);
            }
        }
        setOwnAvatar(conn, ownAvatar);
    }

    // Takes the lock by itself because it is called from seeding and also from the late-avatar
    // task, after seeding may have returned.
    static void setOwnAvatar(Conn& conn, const std::string& avatar) {
        std::lock_guard lock(conn.avatars().mu_);
        conn.avatars().own_ = avatar;
    }

    static void aliceChat(Conn& conn, std::vector<Msg> msgs) {
        // Held to the end of the method, since the conversation is a reference into the shared
        // table and is changed in place.
        auto lock = conn.conversations().lock();
        Conv& chat = conn.conversations().openLocked(workJID("alice"), ConvKind::chat, "Alice Chen");
        chat.Msgs = msgList(std::move(msgs));
        // The unread counts are set by hand and do not follow from the number of messages passed
        // in.
        chat.Unread = 2;
        chat.VIPUnread = 2;
        chat.VIPColor = "amber";
    }

    // Works like aliceChat but also fills the state that joining a room would bring: nick, subject
    // and occupants.
    static void opsRoom(Conn& conn, std::vector<Msg> msgs, const std::string& aliceAvatar,
                        const std::string& botAvatar) {
        auto lock = conn.conversations().lock();
        Conv& room = conn.conversations().openLocked(roomJID("ops"), ConvKind::room, "ops");
        room.Msgs = msgList(std::move(msgs));
        room.Joined = true;
        room.Nick = std::string(demoNick);
        room.Subject = "Ops room — on-call: Bob. Runbook: https://wiki.acme.example/runbooks/ops";
        room.Occupants.clear();
        for (auto o : {occupant(std::string(demoNick), "participant", "available"),
                       occupant("alice", "moderator", "available", aliceAvatar),
                       occupant("bob", "participant", "available"), occupant("carol", "participant", "dnd"),
                       occupant("pagerbot", "participant", "available", botAvatar)}) {
            // Occupants are keyed by nick, so two with the same nick would leave only the later
            // one. The nicks match the senders in demoOpsRoom.
            room.Occupants[o.Nick] = o;
        }
        room.Unread = 3;
        // Stands for the one message in demoOpsRoom that is flagged as a mention.
        room.Mentions = 1;
    }

    static void inboxAndDigest(App& app, const Time& now, const DemoOptions& options) {
        // One lock covers both parts, so the digest and the inbox are set in a single step for
        // other users of the lock.
        std::lock_guard lock(app.mu_);
        // The option leaves out only the digest; the inbox is filled either way.
        if (!options.noDigest) {
            Digest digest;
            digest.ID = newID();
            digest.Since = before(now, std::chrono::hours(9));
            digest.Until = now;
            digest.Built = now;
            DigestItem ops;
            ops.Account = "work";
            ops.JID = roomJID("ops");
            ops.Name = "ops";
            ops.Kind = "muc";
            // These totals are written by hand, not counted: demoOpsRoom holds nine messages while
            // the digest speaks of 14.
            ops.Count = 14;
            ops.Mentions = 1;
            ops.Auto = 22;
            ops.Senders = {"bob", "carol", "alice"};
            ops.First = before(now, std::chrono::hours(8));
            ops.Last = before(now, minutes(20));
            ops.Summary =
                "- Checkout latency climbed past 4s (sev1) and recovered after a rollback.\n"
                "- Root cause: the cache tier; Carol rolled it back and a postmortem is planned.\n"
                "- Open question: should the cache deploy wait for the next change window?";
            DigestItem alice;
            alice.Account = "work";
            alice.JID = workJID("alice");
            alice.Name = "Alice Chen";
            alice.Kind = "chat";
            alice.Count = 4;
            alice.Senders = {"Alice Chen"};
            alice.First = before(now, minutes(50));
            alice.Last = before(now, minutes(35));
            // This item is pending and has no summary text, next to the room's item, which has
            // one.
            alice.Pending = true;
            digest.Items = {ops, alice};
            app.digest_ = std::move(digest);
        }
        // Rule name, text and age repeat the rule in showcaseSettings and the first pager message
        // in demoOpsRoom, so the entry reads as that rule's hit.
        app.inbox_ = {InboxItem{"i1", before(now, minutes(20)), "Prod incidents", "work", roomJID("ops"), "ops", "muc",
                                "pagerbot", "sev1: checkout latency > 2s", false}};
    }

    // Goes through this struct so that the reach into the App's own task starter stays in the same
    // place as the other table access.
    static void later(App& app, std::function<void()> work) { app.spawn(std::move(work)); }
};

DemoOptions DemoOptions::fromEnvironment() {
    DemoOptions o;
    o.lateAvatar = envSet("DEMO_LATE_AVATAR");
    // Reads the variable only after envSet has found it present, because assigning a null pointer
    // to a string is not allowed.
    if (envSet("DEMO_PALETTE")) o.palette = std::getenv("DEMO_PALETTE");
    o.router = envSet("DEMO_ROUTER");
    // Has an effect only together with the router option, as seedDemoWith looks at it inside that
    // branch.
    o.lookups = envSet("DEMO_LOOKUPS");
    o.ticket = envSet("DEMO_TICKET");
    o.links = envSet("DEMO_LINKS");
    o.markdownReport = envSet("DEMO_MD");
    o.noDigest = envSet("DEMO_NODIGEST");
    return o;
}

// Builds the chat from fixed messages, with extra ones for the options that are set. An empty
// pictureLink leaves out both picture messages. Nothing is stored here, so the caller decides
// where the list goes.
std::vector<Msg> demoAliceChat(const Time& now, const DemoOptions& options, std::string_view pictureLink) {
    std::vector<Msg> chat;
    chat.push_back(fromAlice(now, minutes(50), "Morning! Did you see the new build?"));
    chat.push_back(fromMe(now, minutes(48), "Just kicked it off — should land in ~10 min."));
    chat.push_back(fromAlice(now, minutes(47), "Perfect. Docs are here: https://docs.acme.example/releases/2.4"));
    chat.push_back(fromAlice(now, minutes(46), "Also, can you review my PR when you get a sec?"));
    chat.push_back(fromAlice(now, minutes(40), "# this is a comment, not a heading"));
    Msg md = fromAlice(now, minutes(39), std::string(markdownSample));
    md.MD = true;
    chat.push_back(md);
    chat.push_back(fromAlice(now, minutes(38), "Try this:\n```python\ndef add(a, b):\n    return a + b\n```\nthen run it"));
    // Doubled braces are how fmt writes a single one, so the body becomes one line of JSON with
    // the nick filled in.
    chat.push_back(fromAlice(now, minutes(37),
                             fmt::format(R"({{"user":"{}","roles":["admin","deploy"],"active":true,)"
                                         R"("quota":{{"used":41,"limit":100}}}})",
                                         demoNick)));
    chat.push_back(fromAlice(now, minutes(36), std::string(pythonScript)));
    chat.push_back(fromAlice(now, minutes(35),
                             "Here's the numbers:\n```csv\nregion,orders,revenue\neu,1204,\"48,200.00\"\n"
                             "us,1876,\"75,040.50\"\n```"));
    // This block and the ones after it name no language on the fence, though they hold JSON, CSV,
    // JavaScript, a diff and plain words in turn.
    chat.push_back(fromAlice(now, minutes(34), "```\n{\"status\": \"green\", \"build\": 2417}\n```"));
    chat.push_back(fromAlice(now, minutes(33), "```\nname,team,on_call\nbob,api,yes\ncarol,infra,no\n```"));
    chat.push_back(fromAlice(now, minutes(32), "```\nfunction double(n) {\n  return n * 2;\n}\n```"));
    chat.push_back(fromAlice(now, minutes(31),
                             "```\n--- a/config.yml\n+++ b/config.yml\n@@ -1,2 +1,2 @@\n-replicas: 2\n+replicas: 3\n```"));
    chat.push_back(fromAlice(now, minutes(30), "```\njust some plain words in a block\n```"));

    if (options.router) {
        Msg router = fromNetOps(now, minutes(28), std::string(routerSample));
        router.MD = true;
        chat.push_back(router);
    }
    // At 29 minutes 45 seconds it falls between the plain block at 30 minutes and the deploy
    // message at 29; the link messages below use the same gap.
    if (options.ticket)
        chat.push_back(fromAlice(now, seconds(29 * 60 + 45), "customer may call back, their ticket number is 7265998"));
    if (options.links) {
        chat.push_back(fromAlice(now, seconds(29 * 60 + 30),
                                 "Have a look at https://www.acme.example/ when you get a chance"));
        chat.push_back(fromAlice(now, seconds(29 * 60 + 20), "The new office is at 221B Baker Street, London"));
    }

    // seedDemoWith finds this message by its exact text for a saved message, and the standup reply
    // below for the reminder. Changing either text here alone would drop that sample without an
    // error.
    Msg green = fromAlice(now, minutes(29), "Deploy is green. Shipping at 3.");
    green.setReactions({{"👍", {ownFullJID(), "bob"}}, {"🎉", {"carol"}}});
    chat.push_back(green);
    Msg edited = fromMe(now, minutes(28), "Sounds good, thanks for the update.");
    edited.Edited = true;
    edited.MID = "m-me-1";
    chat.push_back(edited);
    Msg reply = fromAlice(now, minutes(27), "Yes, I'll do it after standup.");
    reply.setReplyTo("x");
    reply.setReplyFrom("Me");
    // The quote is a copy of the edited message's body, so both texts have to change together.
    reply.setReplyText("Sounds good, thanks for the update.");
    chat.push_back(reply);
    // A deleted message keeps its place in the list with an empty body.
    Msg retracted = fromAlice(now, minutes(26), "");
    retracted.Deleted = true;
    chat.push_back(retracted);

    if (!pictureLink.empty()) {
        chat.push_back(fromMe(now, minutes(25), std::string(pictureLink)));
        chat.push_back(fromAlice(now, minutes(24), "https://www.acme.example/photos/office.jpg"));
    }
    Msg report = fromNetOps(now, minutes(23), std::string(reportSample));
    report.MD = options.markdownReport;
    chat.push_back(report);
    // Comes last so that the optional messages get their IDs too.
    giveUIDs(chat);
    return chat;
}

// Highlight, colour, feed and mention flags are set by hand, because no rule or feed runs over
// these messages here. The result shows one incident from first alert to recovery, with people
// talking around it.
std::vector<Msg> demoOpsRoom(const Time& now) {
    std::vector<Msg> room;
    Msg heads = roomMsg(now, minutes(180), "bob", "Heads up, deploying the API at 3.");
    heads.History = true;
    room.push_back(heads);
    Msg first = roomMsg(now, minutes(20), "pagerbot", "sev1: checkout latency > 2s");
    // The first alert is highlighted, surfaced, red and bold, while the two repeats below carry
    // only the feed name.
    first.Highlight = true;
    first.setFeed("Pager");
    first.Surface = true;
    first.setColor("red");
    first.Bold = true;
    room.push_back(first);
    for (auto [ago, text] : {std::pair{16, "sev1: checkout latency > 3s"}, std::pair{14, "sev1: checkout latency > 4s"}}) {
        Msg m = roomMsg(now, minutes(ago), "pagerbot", text);
        m.setFeed("Pager");
        room.push_back(m);
    }
    Msg resolved = roomMsg(now, minutes(10), "pagerbot", "resolved: checkout latency back to normal");
    resolved.setFeed("Pager");
    resolved.Surface = true;
    resolved.setColor("green");
    resolved.Bold = true;
    // Of the pager messages only this one is flagged as cleared; it also has the green that the
    // feed gives to "resolved".
    resolved.Cleared = true;
    room.push_back(resolved);
    // The text starts with the user's nick, in keeping with the mention flag set next.
    Msg mention = roomMsg(now, minutes(18), "alice", fmt::format("{}: can you look at the dashboards?", demoNick));
    mention.Mention = true;
    room.push_back(mention);
    Msg onIt = roomMsg(now, minutes(17), std::string(demoNick), "On it.");
    onIt.Out = true;
    room.push_back(onIt);
    room.push_back(roomMsg(now, minutes(9), "carol", "Root cause looks like the cache tier."));
    room.push_back(roomMsg(now, minutes(8), "carol", "Rolling back now."));
    giveUIDs(room);
    return room;
}

Bytes demoAvatarPNG(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    constexpr int size = 96;
    std::vector<std::uint8_t> rgba(std::size_t(size) * size * 4);
    // Compares squared distances, which avoids a square root. The strict comparison leaves out
    // points exactly on the radius.
    auto within = [](int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * size + x) * 4];
            p[0] = red;
            p[1] = green;
            p[2] = blue;
            p[3] = 255;
            // Draws a head and shoulders. The head is a circle around (48, 38), while the
            // shoulders belong to a circle centred below the picture at y = 100. Its top row is y
            // = 61, where 39 * 39 = 1521 is under 1600, so a gap stays below the head, which ends
            // at y = 51. In the blend, a red of 99 becomes (59925 + 1980) / 255 = 242.
            if (within(x, y, 48, 38, 14) || (y > 60 && within(x, y, 48, 100, 40))) {
                // white at alpha 235 over the opaque background
                for (int k = 0; k < 3; ++k) p[k] = std::uint8_t((255 * 235 + p[k] * (255 - 235)) / 255);
            }
        }
    }
    return encodePNG(size, size, rgba);
}

// The steps run in the order written, not by their numbers, since later ones use what earlier ones
// made. Results of the store calls are dropped, so a failed save leaves out that sample and
// seeding goes on.
void seedDemoWith(App& app, const DemoOptions& options) {
    // Read once, so that all ages in the samples are measured from the same moment.
    const Time now = app.clock().now();
    Store& store = app.store();

    // 1. accounts, never enabled: nothing may dial out
    const Account work = workAccount();
    const Account home = homeAccount();
    (void)store.UpsertAccount(work);
    (void)store.UpsertAccount(home);

    // 2. the settings the demo shows off
    Settings s = store.Settings();
    // Changes a copy of the stored settings, so what the showcase does not touch is saved back as
    // it was.
    showcaseSettings(s);
    (void)store.SetSettings(s);

    // 3.-4. the work connection, online with its contacts and avatars
    app.ApplyAccount(work);
    // Gives null when there is no such connection or it is of another type, which is why each use
    // below is guarded. The bare pointer serves only during seeding; the late task fetches the
    // connection anew.
    auto* workConn = dynamic_cast<Conn*>(app.conn("work").get());
    const std::string aliceAvatar = storeAvatar(app, 99, 102, 241);
    const std::string bobAvatar = storeAvatar(app, 234, 88, 12);
    const std::string ownAvatar = storeAvatar(app, 16, 185, 129);
    const std::string botAvatar = storeAvatar(app, 14, 165, 233);
    const std::vector<SampleContact> workContacts = {
        {workJID("alice"), "Alice Chen", "Team", "available", "Reviewing PRs", aliceAvatar},
        {workJID("bob"), "Bob Ortega", "Team", "away", "Lunch", bobAvatar},
        {workJID("carol"), "Carol Diaz", "Team", "dnd", "In a meeting", ""},
        {workJID("dave"), "Dave Kim", "Managers", "", "", ""},
        {workJID("erin"), "Erin Walsh", "", "available", "", ""},
    };
    std::vector<Contact> contacts;
    for (const auto& c : workContacts) contacts.push_back(contactOf(c, now));
    // With the late-avatar option the user's own picture starts out empty and is filled in by the
    // task at the end.
    if (workConn) DemoSeeder::online(*workConn, contacts, options.lateAvatar ? "" : ownAvatar);


    // 6. activity log lines, in memory only
    struct LogLine {
        // Age in minutes, so 1560 is 26 hours and puts Bob's first line on an earlier day.
        int ago;
        const char* kind;
        std::string jid;
        const char* name;
        const char* text;
        const char* show;
        const char* status;
    };
    const LogLine lines[] = {
        {1560, "contact", workJID("bob"), "Bob Ortega", "went offline", "offline", ""},
        {180, "contact", workJID("alice"), "Alice Chen", "came online (Available)", "available", ""},
        {120, "contact", workJID("alice"), "Alice Chen", "changed their status message", "available", "Reviewing PRs"},
        {95, "contact", workJID("carol"), "Carol Diaz", "is now Do not disturb", "dnd", "In a meeting"},
        {40, "contact", workJID("bob"), "Bob Ortega", "is now Away", "away", "Lunch"},
        {185, "system", "", "Work", "connected", "", ""},
        {50, "system", "", "Home", "disconnected: stream error", "", ""},
    };
    // The event log may be absent, and then these lines are skipped.
    if (app.events) {
        for (const auto& l : lines) {
            Event e;
            e.TS = before(now, minutes(l.ago));
            e.Kind = l.kind;
            e.Acct = "work";
            e.JID = l.jid;
            e.Name = l.name;
            e.Text = l.text;
            e.Show = l.show;
            e.Status = l.status;
            app.events->Keep(std::move(e));
        }
    }

    // 7. the variations that change settings
    if (!options.palette.empty() || options.router || options.links) {
        // Read afresh, so the showcase settings saved above are kept when the variations are
        // added.
        Settings v = store.Settings();
        if (!options.palette.empty()) v.Palette = options.palette;
        if (options.router) {
            // Replaces the whole detector list, not just adding to it.
            v.Detectors = std::vector<std::string>{"ipv4", "ipv4prefix", "ipv6", "ipv6prefix", "asn", "mac", "domain"};
            if (options.lookups) v.Lookups = true;
        }
        if (options.links) v.Links.Enabled = true;
        (void)store.SetSettings(v);
    }

    // 10. the sample picture, whose two messages need it stored
    std::string pictureLink;
    // If the upload fails the link stays empty and demoAliceChat leaves out the messages that need
    // it, so this has to come before the chat is built.
    if (auto stored = app.AddUpload(samplePicture(), "latency-graph.png"); stored) {
        pictureLink = fmt::format("http://192.168.1.20:8687/f/{}/{}/{}", app.fileKey, stored->ID, stored->Medium);
    }
    // Built once and copied into the connection. The UIDs in this copy are therefore those of the
    // messages in the conversation, which the reminder and the saved message below rely on.
    const std::vector<Msg> chat = demoAliceChat(now, options, pictureLink);
    // 5., 8., 11. the chat with Alice: in memory only, never written to history
    if (workConn) DemoSeeder::aliceChat(*workConn, chat);

    // 9. the reminder and the saved messages point at the samples
    {
        // Another fresh read, because saving the earlier copy would undo the palette, detector and
        // link changes.
        Settings r = store.Settings();
        const Msg* standup = findBody(chat, "Yes, I'll do it after standup.");
        const Msg* green = findBody(chat, "Deploy is green. Shipping at 3.");
        // Null when the text is no longer in the chat; then the stored reminders stay as they
        // were.
        if (standup) {
            r.Reminders = std::vector<Reminder>{{"r1", "work", workJID("alice"), "Alice Chen", "chat", standup->UID,
                                                 "Alice Chen", standup->Body, standup->TS, before(now, minutes(5)), true,
                                                 now}};
        }
        std::vector<Star> stars;
        if (green) {
            stars.push_back({"s1", "work", workJID("alice"), "Alice Chen", "chat", green->UID, "Alice Chen",
                             green->Body, green->TS, now});
        }
        // This entry has the text "gone" where the other has a message's UID, and it carries its
        // own body, so it does not depend on a message in the room.
        stars.push_back({"s2", "work", roomJID("ops"), "ops", "muc", "gone", "carol",
                         "Root cause was the cache tier; rollback fixed it.", before(now, std::chrono::hours(72)),
                         before(now, std::chrono::hours(1))});
        r.Stars = std::move(stars);
        (void)store.SetSettings(r);
    }

    // 12. the ops room
    if (workConn) DemoSeeder::opsRoom(*workConn, demoOpsRoom(now), aliceAvatar, botAvatar);

    // 13. the home connection
    app.ApplyAccount(home);
    if (auto* homeConn = dynamic_cast<Conn*>(app.conn("home").get())) {
        std::vector<Contact> family = {
            contactOf({homeJID("mom"), "Mom", "Family", "available", "", ""}, now),
            contactOf({homeJID("sam"), "Sam", "Friends", "xa", "Away until Monday", ""}, now),
        };
        // No own avatar is given for this account, and nothing fills it in later.
        DemoSeeder::online(*homeConn, family, "");
    }

    // 14. digest and inbox
    DemoSeeder::inboxAndDigest(app, now, options);

    if (options.lateAvatar && workConn) {
        // The id is captured by value because this function returns long before the task ends. The
        // App is captured by reference, so it must outlive the task.
        DemoSeeder::later(app, [&app, ownAvatar] {
            // Waits 40 times 100 ms, about four seconds, in short steps so that closing the App is
            // noticed quickly.
            for (int i = 0; i < 40 && !app.closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The loop also ends when the App closes, so the check is repeated before anything is
            // touched.
            if (app.closed()) return;
            // The result is kept in a local while its bare pointer is in use, and the connection
            // may be gone by now, hence the null check.
            auto conn = app.conn("work");
            auto* c = dynamic_cast<Conn*>(conn.get());
            if (!c) return;
            // The new id is stored before the event goes out, so whoever reacts to the event by
            // reading the connection finds the new picture.
            DemoSeeder::setOwnAvatar(*c, ownAvatar);
            AccountEvent{.id = "work", .avatar = ownAvatar}.publish(app.hub);
        });
    }
}

// The idle loop starts here and not in seedDemoWith, so calling that function directly gives the
// samples without the loop running, and the loop begins only once all direct seeding is done.
void seedDemo(App& app) {
    seedDemoWith(app, DemoOptions::fromEnvironment());
    // Its accounts never connect, but its reminders ring and its stores are pruned as anywhere.
    app.StartIdleLoop();
}

}  // namespace velkin
