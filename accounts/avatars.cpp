// Avatars: the picture files, the own account's photo (fetched at each session, replaced by
// the user), contacts' photos after their presence, and the throttled fetches for chat
// partners and room occupants, at most four at a time per connection.
#include "accounts/avatars.h"

#include <algorithm>

#include <openssl/evp.h>

#include "accounts/account_event.h"
#include "accounts/conn.h"
#include "accounts/roster.h"
#include "core/app.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// Applies to each candidate while a fetch slot is held, so a task with two silent candidates keeps
// its slot for about 16 seconds.
constexpr std::chrono::seconds throttledTimeout{8};
constexpr std::chrono::hours throttleSpan{1};
const std::string vcardQuery = XmlWriter::emptyElement("vCard", {{"xmlns", xmpp::ns::vcard}});

}  // namespace

// SHA-1 fills 20 bytes of the buffer, which gives the 40 hex digits. Equal pictures share one name
// and so one file.
std::string avatarName(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
    return hexEncode(std::span<const std::uint8_t>(digest, n));
}

std::string_view sniffPicture(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The image type pattern table of the MIME Sniffing standard, in its order.
    if (bytes.starts_with("\x00\x00\x01\x00"sv) || bytes.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (bytes.starts_with("BM"sv)) return "image/bmp";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 hold the RIFF size and are passed over. The length check comes first because
    // substr(8, 6) throws on text shorter than 8 bytes.
    if (bytes.size() >= 14 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 6) == "WEBPVP"sv) return "image/webp";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
    return {};
}

bool avatarType(std::string_view type) {
    return type == "image/gif" || type == "image/png" || type == "image/jpeg" || type == "image/webp";
}

std::string saveVCardPhoto(const std::filesystem::path& avatarDir, std::string_view vcard) {
    auto doc = lenientDecode(vcard);
    if (!doc) return {};
    const XmlNode* photo = doc->root.child("PHOTO");
    if (!photo) return {};
    std::string encoded;
    // Base64 in a vCard is often broken into lines, so white space is dropped before decoding.
    for (char c : photo->childText("BINVAL")) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') encoded += c;
    }
    if (encoded.empty()) return {};
    auto bytes = base64Decode(encoded);
    if (!bytes || bytes->empty() || bytes->size() > maxAvatarPicture) return {};
    const std::string_view picture(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The bytes decide, not the TYPE the vCard claims; BMP and icon files are recognised and still
    // refused.
    if (!avatarType(sniffPicture(picture))) return {};
    std::string name = avatarName(picture);
    (void)writeFile(avatarDir / name, picture);
    return name;
}

// Works on the text alone, from the first '>' to the last "</": "<vCard><FN>A</FN></vCard>" gives
// "<FN>A</FN>".
std::string vcardInner(std::string_view vcard) {
    const auto open = vcard.find('>');
    if (open == std::string_view::npos) return {};
    if (trimSpace(vcard.substr(0, open + 1)).ends_with("/>")) return {};
    const auto close = vcard.rfind("</");
    if (close == std::string_view::npos || close < open + 1) return {};
    return std::string(vcard.substr(open + 1, close - open - 1));
}

namespace {

// A photo field of the vCard: PHOTO in any letter case, written without attributes.
bool isPhotoField(const XmlNode& node) { return toLower(node.name.local) == "photo" && node.attrs.empty(); }

// The byte ranges of the photo fields at any depth (a photo's own inside is not searched).
void photoRanges(const XmlNode& node, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    for (const auto& child : node.children) {
        if (isPhotoField(child)) {
            // Since nothing inside a photo is visited, the ranges come out in text order and don't
            // overlap, which the cutting in withoutPhotos relies on.
            out.emplace_back(child.outerBegin, child.outerEnd);
        } else {
            photoRanges(child, out);
        }
    }
}

}  // namespace

std::string withoutPhotos(std::string_view inner) {
    // The other fields go back to the server as they came, byte for byte, so the photos are cut
    // out of the text by the places the parsed tree gives them.
    constexpr std::string_view open = "<velkin-vcard-fields>";
    // The wrapper gives the sibling fields a single root to parse under; the ranges then count
    // from the start of the wrapped text, not of inner.
    const std::string wrapped = std::string(open) + std::string(inner) + "</velkin-vcard-fields>";
    auto doc = parseLenient(wrapped);
    if (!doc) return std::string(inner);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    photoRanges(doc->root, ranges);
    std::string out;
    // Copying starts past the 21-byte opening tag. For inner "<N/><PHOTO>x</PHOTO><FN/>" the photo
    // runs from 25 to 41 and the end is 46: bytes 21 to 25 are copied, then 41 to 46, giving
    // "<N/><FN/>".
    std::size_t at = open.size();
    const std::size_t end = open.size() + inner.size();
    for (auto [from, to] : ranges) {
        // Clamping keeps at <= from <= to <= end, so no length wraps below zero and the wrapper's
        // own tags are not copied.
        from = std::clamp(from, at, end);
        to = std::clamp(to, from, end);
        out.append(wrapped, at, from - at);
        at = to;
    }
    out.append(wrapped, at, end - at);
    return out;
}

std::string vcardWithPhoto(std::string_view keptInner, std::string_view picture) {
    XmlWriter w;
    w.open("vCard", {{"xmlns", xmpp::ns::vcard}});
    // Written raw because the fields are already XML; escaping them would turn their tags into
    // text.
    w.raw(withoutPhotos(keptInner));
    if (!picture.empty()) {
        w.open("PHOTO");
        w.element("TYPE", sniffPicture(picture));
        w.element("BINVAL", base64Encode(asBytes(picture)));
        w.close();
    }
    w.close();
    return w.take();
}

// ---- the account's side ----

std::string Avatars::own() const {
    std::lock_guard lock(mu_);
    return own_;
}

void Avatars::keepOwn(const std::string& name) {
    {
        std::lock_guard lock(mu_);
        own_ = name;
    }
    // An empty name still sets the optional, so a removal goes out as an empty avatar member
    // instead of being left out. mu_ is already released, so the hub isn't called under it.
    AccountEvent{.id = conn_.accountID(), .avatar = name}.publish(conn_.app().hub);
}

void Avatars::sessionStarted() {
    conn_.spawn([this] { fetchOwn(); });
}

void Avatars::fetchOwn() {
    IQOutcome r = conn_.iqWait("get", conn_.ownBare(), vcardQuery, requestTimeout);
    // A failed request leaves the own picture as it was, while an answer without a usable photo
    // gives an empty name below and clears it.
    if (r.error) return;
    keepOwn(conn_.app().saveVCardPhoto(r.iq.Query));
    // Comes after keepOwn so that the presence can announce the picture just learned.
    conn_.sendPresence();
}

void Avatars::fetchForContact(const std::string& bareJID) {
    IQOutcome r = conn_.iqWait("get", bareJID, vcardQuery, requestTimeout);
    if (r.error) return;
    App& app = conn_.app();
    const std::string name = app.saveVCardPhoto(r.iq.Query);
    if (name.empty()) return;  // a vCard without a usable photo never clears the picture
    const auto settingsView = app.store().SettingsView();
    const Settings& settings = *settingsView;
    std::optional<ContactView> view;
    {
        std::lock_guard lock(conn_.mu_);
        // Looked up only after the answer, since the contact may have left the roster during the
        // wait. The view is built under the lock and published after it.
        auto it = conn_.roster_.find(bareJID);
        if (it == conn_.roster_.end()) return;
        it->second.Avatar = name;
        view = contactView(it->second, conn_.namesFor(it->second, settings), conn_.clock().now());
    }
    app.hub.Publish("contact", [&](JsonWriter& w) {
        w.object([&] {
            w.member("account", conn_.accountID());
            w.member("contact", *view);
        });
    });
}

Result<void> Avatars::setOwn(std::string_view picture) {
    IQOutcome current = conn_.iqWait("get", "", vcardQuery, requestTimeout);
    std::string kept;
    if (current.ok()) {
        kept = vcardInner(current.iq.Query);
    } else if (current.iq.Type != "error") {
        // No answer at all: storing a vCard now would erase every other field the server
        // keeps for the account, so the change waits for a working connection.
        return std::unexpected(*current.error);
    }
    // The file, own_ and the presence follow only once the server has taken the vCard, so a
    // refusal changes nothing here.
    IQOutcome set = conn_.iqWait("set", "", vcardWithPhoto(kept, picture), requestTimeout);
    if (set.error) return std::unexpected(*set.error);
    std::string name;
    if (!picture.empty()) {
        name = avatarName(picture);
        (void)writeFile(conn_.app().avatarDir / name, picture);
    }
    keepOwn(name);
    conn_.sendPresence();
    return {};
}

void Avatars::want(std::string key, std::vector<std::string> candidates,
                   std::function<void(const std::string&)> apply) {
    {
        std::lock_guard lock(mu_);
        const Time now = conn_.clock().now();
        auto it = tried_.find(key);
        // Check and record share one lock, so two callers with the same key can't both start a
        // fetch. After an attempt at 10:00, a call at 10:59 returns silently and one at 11:00 goes
        // ahead.
        if (it != tried_.end() && now.since(it->second) < throttleSpan) return;
        tried_[key] = now;  // a failed attempt counts too
    }
    conn_.spawn([this, candidates = std::move(candidates), apply = std::move(apply)] {
        // The wait happens on the task, not in the caller: a fifth fetch stands here until one of
        // the four finishes. Release gives the slot back on each way out, also when apply throws.
        fetchSlots_.acquire();
        struct Release {
            std::counting_semaphore<4>& s;
            ~Release() { s.release(); }
        } release{fetchSlots_};
        for (const auto& jid : candidates) {
            IQOutcome r = conn_.iqWait("get", jid, vcardQuery, throttledTimeout);
            // A failed request and a vCard without a usable photo both lead on to the next
            // candidate; the first usable picture ends the task.
            if (r.error) continue;
            const std::string name = conn_.app().saveVCardPhoto(r.iq.Query);
            if (name.empty()) continue;
            apply(name);
            return;
        }
    });
}

void Avatars::wantForOccupant(std::string_view roomJID, std::string_view nick) {
    const std::string room(roomJID);
    const std::string who(nick);
    std::vector<std::string> candidates;
    {
        // conn_.mu_ guards the roster and is taken before the conversations' lock, here and in
        // wantForChat; taking them in the reverse order elsewhere could deadlock.
        std::lock_guard state(conn_.mu_);
        auto table = conn_.conversations_.lock();
        auto& convs = conn_.conversations_.allLocked();
        auto conv = convs.find(room);
        if (conv == convs.end() || conv->second.Kind != ConvKind::room || conv->second.Nick == who) return;
        auto occupant = conv->second.Occupants.find(who);
        if (occupant == conv->second.Occupants.end() || !occupant->second.Avatar.empty()) return;
        candidates.push_back(room + "/" + who);
        // The real address may be empty; then the occupant's address in the room is the only
        // candidate. A roster picture for the real address makes the fetch needless.
        if (const std::string real = toLower(bareOf(occupant->second.JID)); !real.empty()) {
            auto contact = conn_.roster_.find(real);
            if (contact != conn_.roster_.end() && !contact->second.Avatar.empty()) return;
            candidates.push_back(real);
        }
    }
    want(room + "/" + who, std::move(candidates), [this, room, who](const std::string& name) {
        JsonWriter view;
        {
            // This runs on the task after the wait, so the room and the occupant are looked up
            // anew; either may be gone.
            auto table = conn_.conversations_.lock();
            auto& convs = conn_.conversations_.allLocked();
            auto conv = convs.find(room);
            if (conv == convs.end()) return;
            auto occupant = conv->second.Occupants.find(who);
            if (occupant == conv->second.Occupants.end()) return;
            occupant->second.Avatar = name;
            view.object([&] {
                view.member("account", conn_.accountID());
                view.key("conv");
                writeConvView(view, conv->second, WithMessages::no);
            });
        }
        conn_.app().hub.PublishJSON("conv", view.text());
    });
}

void Avatars::wantForChat(std::string_view bareJID) {
    const std::string jid(bareJID);
    if (jid.find('/') != std::string::npos) return;
    {
        std::lock_guard state(conn_.mu_);
        auto table = conn_.conversations_.lock();
        auto& convs = conn_.conversations_.allLocked();
        auto conv = convs.find(jid);
        if (conv == convs.end() || conv->second.Kind != ConvKind::chat || !conv->second.Avatar.empty()) return;
        auto contact = conn_.roster_.find(jid);
        if (contact != conn_.roster_.end() && !contact->second.Avatar.empty()) return;
    }
    // The prefix keeps this key apart from the room and nick keys of wantForOccupant, which share
    // the same throttle table.
    want("chat:" + jid, {jid}, [this, jid](const std::string& name) {
        JsonWriter view;
        {
            auto table = conn_.conversations_.lock();
            auto& convs = conn_.conversations_.allLocked();
            auto conv = convs.find(jid);
            if (conv == convs.end()) return;
            conv->second.Avatar = name;
            view.object([&] {
                view.member("account", conn_.accountID());
                view.key("conv");
                writeConvView(view, conv->second, WithMessages::no);
            });
        }
        // The text was built under the table lock, which is released before the hub is called.
        conn_.app().hub.PublishJSON("conv", view.text());
    });
}

}  // namespace velkin
