/*
 * Publishes one account's legacy OMEMO device and turns message bodies into encrypted elements and
 * back. Work starts at state(), which opens the keys on first use; publish() then makes this
 * device reachable, and devicesOf() supplies the lists that buildEncrypted() walks. Sending seals
 * the body once and wraps its key for the usable devices through their sessions; receive() undoes
 * this and hands over to followUp() when a prekey was spent. The state's lock guards sessions,
 * prekeys and seen texts, mu_ the state pointer and the cached lists, and both are released before
 * a request to the server.
 */
#include "e2e/omemo1_client.h"

#include <algorithm>

#include "accounts/conn.h"
#include "accounts/iq.h"
#include "core/app.h"
#include "e2e/crypto/random.h"
#include "e2e/omemo_common.h"
#include "e2e/omemo1/payload.h"
#include "e2e/received.h"
#include "messages/send.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {
namespace {

namespace ns = xmpp::ns;
using namespace std::chrono_literals;

constexpr auto pepTimeout = 15s;
constexpr auto listFresh = 10min;

// Device lists, sessions and trust records are looked up under this form, so a JID with a resource
// or capitals has to pass through here first.
std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

// Views the text in place without copying, so the result is valid only as long as the text's
// storage.
crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Text of nothing but blanks gives an empty string. For " hi \n" the first kept index is 1 and the
// last is 2, so 2 - 1 + 1 = 2 characters are copied.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

EncResult failed(std::string_view reason) {
    EncResult r;
    r.enc = true;
    r.failed = true;
    r.proto = "omemo1";
    r.text = "[Encrypted message that this device could not read: " + std::string(reason) + "]";
    return r;
}

// A key-transport message: failed with no text, so nothing is shown for it.
EncResult keyTransport() {
    EncResult r;
    r.enc = true;
    r.failed = true;
    r.proto = "omemo1";
    return r;
}

// Ties an encrypted key to the JID it was made for. Key1 carries no JID, and buildEncrypted must
// know whether any key went to the contact.
struct Kept {
    std::string jid;
    Key1 key;
};

}  // namespace

Omemo1Client::Omemo1Client(Conn& conn, OmemoClient& omemo) : conn_(conn), omemo_(omemo) {}

// The switch is tested on every call, so even a state that is already open is refused once OMEMO
// is off. mu_ stays held while the file is opened: two first callers at once could otherwise each
// make a device with keys of its own.
Result<std::shared_ptr<Omemo1State>> Omemo1Client::state() {
    if (!conn_.omemoOn()) return fail(std::string(errOmemoOff));
    std::lock_guard lock(mu_);
    if (!om1_) {
        App& app = conn_.app();
        VELKIN_TRY(made, Omemo1State::open(app.dirPath, conn_.accountID(), app.store().secrets(), conn_.clock(),
                                           CreateState::yes));
        om1_ = std::move(made);
    }
    return om1_;
}

// scoped_lock takes both mutexes without risk of deadlock. What this connection already has wins:
// the state moves only into an empty om1_, and try_emplace leaves a list fetched here in place.
// Moving the open state, rather than reading the file again, also keeps changes that were not
// saved yet.
void Omemo1Client::takeOver(Omemo1Client& previous) {
    std::scoped_lock both(previous.mu_, mu_);
    if (!om1_) om1_ = std::move(previous.om1_);
    for (auto& [jid, info] : previous.devices_) devices_.try_emplace(jid, std::move(info));
    previous.devices_.clear();
}

void Omemo1Client::keysLog(const std::string& jid, std::string_view status, std::string text) {
    conn_.app().enclog.add(EncLogEntry{.Acct = conn_.accountID(), .Dir = "keys", .Proto = "omemo1", .JID = jid,
                                       .Status = std::string(status), .Text = std::move(text)});
}

void Omemo1Client::systemLine(std::string text) {
    const Account account = conn_.cfgCopy();
    conn_.app().logEvent(Event{.Kind = "system", .Acct = conn_.accountID(), .Name = account.JID, .Text = std::move(text)});
}

// ---- PEP ----

Result<DeviceInfo> Omemo1Client::devicesOf(std::string_view jid, Force force) {
    const std::string key = lowerBare(jid);
    const Time now = conn_.clock().now();
    if (force == Force::no) {
        std::lock_guard lock(mu_);
        // The age test is strict: a list stored at minute 0 is served at 9 minutes 59 seconds and
        // fetched again at 10 minutes.
        if (auto it = devices_.find(key); it != devices_.end() && now.since(it->second.At) < listFresh) return it->second;
    }
    // The own account's node is asked for with an empty JID, another account's with its bare one.
    auto items = omemo_.pepItems(key == conn_.ownBare() ? std::string_view() : std::string_view(key),
                                 ns::omemo1Devices, "");
    DeviceInfo info;
    if (!items) {
        // As for OMEMO 2: a node that doesn't exist is item-not-found, or forbidden on another
        // account's server (Prosody); either way no device to encrypt to.
        if (!noDeviceList(items.error(), key == conn_.ownBare())) return std::unexpected(items.error());
        // The empty result is stamped too, so a contact without the node is not asked about again
        // until it ages.
        info.At = now;
    } else if (items->empty()) {
        info.At = now;
    } else {
        info = parseDevices(items->back().xml, now);
        info.Label.clear();  // the original OMEMO has no labels
    }
    {
        std::lock_guard lock(mu_);
        // A failed request returned before this point, so it leaves an older entry as it was.
        devices_[key] = info;
    }
    keysLog(key, "info", "device list (OMEMO): " + deviceIDList(info.IDs));
    return info;
}

// Each device has a bundle node of its own, named by the prefix and the id in decimal: device 4021
// is asked for at the prefix followed by 4021. No item is an error here, unlike an empty device
// list, because no session can be started without the keys.
Result<omemo1::BundleKeys> Omemo1Client::fetchBundle(std::string_view jid, std::uint32_t device) {
    const std::string node = std::string(ns::omemo1Bundles) + std::to_string(device);
    VELKIN_TRY(items, omemo_.pepItems(lowerBare(jid) == conn_.ownBare() ? std::string_view() : bareOf(jid), node, ""));
    if (items.empty()) return fail("no bundle published for that device");
    return readBundle1(items.back().xml);
}

// ---- this device ----

void Omemo1Client::setup() {
    auto opened = state();
    if (!opened) {
        if (opened.error().message() != errOmemoOff) {
            systemLine("OMEMO: the keys of the original OMEMO could not be opened: " + opened.error().message());
        }
        return;
    }
    if (auto published = publish(**opened, Force::no); !published) {
        logf("omemo1: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        systemLine("OMEMO: could not publish the keys of the original OMEMO: " + published.error().message());
    }
}

// The order matters: change the keys and save them, send the bundle, then see that the list names
// this device. With the bundle first, a contact who sees the id can already fetch its keys. Own is
// set last, so a failure on the way leaves the first publication marked as undone and the next
// call sends both again.
Result<void> Omemo1Client::publish(Omemo1State& state, Force force) {
    if (retired_) return fail(std::string(errOmemoOff));
    omemo1::BundleKeys bundle;
    std::uint32_t device = 0;
    bool own = false, rotated = false, low = false;
    {
        auto lock = state.lock();
        omemo1::Account& account = state.account();
        const Time now = conn_.clock().now().utc();
        // True only when a rotation was due and worked; a failed one does not stop the rest.
        rotated = account.NeedsRotation(now) && account.RotateSPK(now).has_value();
        low = account.LowOnPrekeys();
        if (low) (void)account.TopUp();
        // Copied after the rotation and the top-up so that it holds the new keys, and used below
        // once the lock is gone.
        bundle = account.Bundle();
        device = account.DeviceID;
        own = state.file().Own;
        // Keys go out only once they are on disk: a device published but lost at a restart
        // would stay in the list with messages nobody can read.
        VELKIN_TRY_VOID(state.save());
    }
    // On a later login with Own set, nothing rotated and enough prekeys, no bundle is sent, but
    // the list is still checked.
    if (!own || force == Force::yes || rotated || low) {
        VELKIN_TRY_VOID(omemo_.pepPublish(std::string(ns::omemo1Bundles) + std::to_string(device), "current",
                                          bundle1XMLString(bundle), "1"));
    }
    // Read fresh because the whole list is written back below: from a stale copy, an id that
    // another client added since would be lost.
    VELKIN_TRY(list, devicesOf(conn_.ownBare(), Force::yes));
    const bool listed = std::find(list.IDs.begin(), list.IDs.end(), device) != list.IDs.end();
    if (!listed || !own) {
        // With 11 and 22 on the server and 33 for this device, 11, 22, 33 is published.
        if (!listed) list.IDs.push_back(device);
        VELKIN_TRY_VOID(publishDevices(list.IDs));
        std::lock_guard lock(mu_);
        devices_[conn_.ownBare()] = list;
    }
    auto lock = state.lock();
    state.file().Own = true;
    return state.save();
}

Result<void> Omemo1Client::publishDevices(const std::vector<std::uint32_t>& ids) {
    return omemo_.pepPublish(ns::omemo1Devices, "current", devices1XML(ids), "1");
}

// The flag comes first, so a publish that starts from now on is refused. state() fails while OMEMO
// is off, so the withdrawal itself needs a call made while the account still has it on.
void Omemo1Client::retire() {
    retired_ = true;
    auto opened = state();
    if (!opened) return;
    std::uint32_t device = 0;
    {
        auto lock = (*opened)->lock();
        device = (*opened)->account().DeviceID;
    }
    auto list = devicesOf(conn_.ownBare(), Force::yes);
    if (!list) return;
    // Other devices stay listed: 11, 22, 33 less 33 goes back as 11, 22, while 33 alone leaves
    // nothing and takes the retract branch.
    std::erase(list->IDs, device);
    if (list->IDs.empty()) {
        // As for OMEMO 2: the last device leaving takes the item along rather than leaving an
        // empty list behind.
        (void)conn_.iqWait("set", "", retractRequestXML(ns::omemo1Devices, "current"), pepTimeout);
    } else {
        (void)publishDevices(list->IDs);
    }
    {
        std::lock_guard lock(mu_);
        devices_[conn_.ownBare()] = *list;
    }
    (void)conn_.iqWait("set", "", retractRequestXML(std::string(ns::omemo1Bundles) + std::to_string(device), "current"),
                       pepTimeout);
}

// May ask the server when the cached list has aged. A failed request counts as not supported, not
// as an error.
bool Omemo1Client::supported(std::string_view jid) {
    if (!conn_.omemoOn()) return false;
    auto list = devicesOf(jid, Force::no);
    return list && !list->IDs.empty();
}

// ---- messages ----

Result<bool> Omemo1Client::sessionFor(Omemo1State& state, const std::string& jid, std::uint32_t device) {
    // Call it with the state unlocked: the callback may go to the server for the bundle.
    return sessionForDevice(state, jid, device, [this](std::string_view j, std::uint32_t id) { return fetchBundle(j, id); });
}

// The body is encrypted once; what differs per device is the small key message made by that
// device's session. Devices that cannot be used are logged or counted and passed over, and the
// call fails if no key was made for the contact.
Result<std::string> Omemo1Client::buildEncrypted(std::string_view jid, std::string_view body, WithPayload payload) {
    VELKIN_TRY(opened, state());
    Omemo1State& st = *opened;
    const std::string own = conn_.ownBare();
    const std::string contact = lowerBare(jid);
    std::uint32_t self = 0;
    {
        // The id is copied out under a short lock, since the loop below waits for the server.
        auto lock = st.lock();
        self = st.account().DeviceID;
    }

    crypto::Fixed<32> keyMaterial{};
    Bytes iv;
    std::optional<Bytes> ciphertext;
    if (payload == WithPayload::yes) {
        VELKIN_TRY(sealed, omemo1::EncryptPayload(bytesOf(body)));
        keyMaterial = sealed.keyMaterial;
        iv.assign(sealed.iv.begin(), sealed.iv.end());
        ciphertext = std::move(sealed.ciphertext);
    } else {
        // There is no text to protect, but the sessions still need key material to carry and the
        // element an IV, so both are random.
        keyMaterial = crypto::randomFixed<32>();
        iv = crypto::randomBytes(omemo1::payloadIVSize);
    }

    std::vector<Kept> kept;
    std::size_t skipped = 0, untrusted = 0;
    std::vector<std::string> targets{contact};
    // For a message to the own account both names are the same, and a second entry would encrypt
    // to every device twice.
    if (own != contact) targets.push_back(own);
    for (const std::string& target : targets) {
        auto list = devicesOf(target, Force::no);
        if (!list) {
            // Without the contact's list there is nobody to encrypt to; without the own list only
            // the user's other devices miss their copy.
            if (target == contact) return failWrap(list.error(), "could not read their device list");
            continue;
        }
        std::size_t used = 0;
        for (const std::uint32_t device : list->IDs) {
            // Left out before the count, so this device takes none of the maxDevices places.
            if (target == own && device == self) continue;
            // Counts devices tried, not devices that worked, so a failure does not let a later one
            // in. This bounds the bundle requests that a very long list can cause.
            if (++used > OmemoClient::maxDevices) {
                keysLog(target, "fail",
                        fmt::format("device {}: more than {} devices listed", device, OmemoClient::maxDevices));
                ++skipped;
                continue;
            }
            // Three outcomes: an error when no session could be had, false for a device that is
            // not trusted, true when a session is ready.
            auto usable = sessionFor(st, target, device);
            if (!usable) {
                keysLog(target, "fail", fmt::format("device {}: {}", device, usable.error().message()));
                ++skipped;
                continue;
            }
            if (!*usable) {
                keysLog(target, "fail", fmt::format("device {} is not trusted", device));
                ++skipped;
                ++untrusted;
                continue;
            }
            auto lock = st.lock();
            // at() relies on sessionFor having left a session under this same key. Encrypting
            // moves the session's chain on, so it needs the lock and the save after the loop.
            auto encrypted = st.file().Sessions.at(deviceKey(target, device)).Encrypt(keyMaterial);
            if (!encrypted) {
                ++skipped;
                continue;
            }
            kept.push_back({target, Key1{device, std::move(encrypted->message), encrypted->isKeyExchange}});
        }
    }
    const bool forContact = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.jid == contact; });
    {
        // Saved before the check below, because sessions may have started or moved even when the
        // call is about to fail.
        auto lock = st.lock();
        if (forContact && ciphertext) {
            // No key goes to this device itself, so the archive's copy of the message can be
            // read here only from what is kept now.
            keepSent(st.file().Seen, *ciphertext, SentText{.body = trimmed(body), .other = {}}, own, self,
                     conn_.clock().now().utc());
        }
        (void)st.save();  // new sessions and moved chains; the next save writes them otherwise
    }
    // Keys for the own devices are not enough. If the contact lists one untrusted device and the
    // own account one good one, kept holds one entry, forContact is false and the trust error is
    // returned.
    if (!forContact) {
        if (untrusted == 0) return fail("none of their devices can be used (no keys published)");
        const Error untrustedKeys = errKeysNotTrusted();
        return fail(untrustedKeys.message() + ": none of their devices can be used", untrustedKeys.code());
    }
    std::vector<Key1> keys;
    keys.reserve(kept.size());
    for (Kept& k : kept) keys.push_back(std::move(k.key));
    if (skipped > 0) logf("omemo1: {} devices skipped when encrypting to {}", skipped, contact);
    return encrypted1XML(self, keys, iv, ciphertext);
}

// Tries the cheap answers first: a text read before, then this device's own sent copy, then a
// missing key. Only after these does it touch a session, since decrypting uses up a message key.
EncResult Omemo1Client::receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat) {
    auto opened = state();
    if (!opened) {
        if (opened.error().message() == errOmemoOff) {
            EncResult r = failed("");
            r.text = "[An encrypted message arrived, but OMEMO is not turned on for this account]";
            return r;
        }
        return failed(opened.error().message());
    }
    Omemo1State& st = **opened;
    auto read = readEncrypted1(element.InnerXML);
    if (!read) return failed("malformed");
    const Encrypted1& e = *read;
    const std::string own = conn_.ownBare();
    // For an own message the chat's remote side is the recipient, so the session has to be looked
    // up under the own JID.
    const std::string sender = out == Out::yes ? own : lowerBare(chat.Remote);

    std::uint32_t self = 0;
    // Points into e.keys, so it is valid only while the parsed element above is.
    const Key1* mine = nullptr;
    std::string cacheKey;
    {
        auto lock = st.lock();
        self = st.account().DeviceID;
        for (const Key1& k : e.keys) {
            if (k.rid == self) mine = &k;  // the last one when there are several
        }
        // The encrypted key is part of the cache key, which keeps two messages from the same
        // device apart.
        if (mine) cacheKey = receivedKey(sender, e.sid, out, mine->blob);
        // The same message again (live and from the archive): the text read the first time,
        // if it comes from the same sender, device and direction.
        if (const SeenMsg* m = readBefore(st.file().Seen, cacheKey, element.InnerXML, {sender, e.sid, out})) {
            return readAgain("omemo1", *m);
        }
    }
    // This device's own key-transport messages come back from the archive: nothing to show.
    if (out == Out::yes && e.sid == self) {
        if (!e.payload) return keyTransport();
        // This device encrypted nothing to itself: its own copy reads only from what was kept
        // when it was sent.
        auto lock = st.lock();
        return ownCopy("omemo1", sentBefore(st.file().Seen, *e.payload, own, self));
    }

    // A missing key matters only when there is a text to read; without a payload nothing is lost
    // and nothing is shown.
    if (!mine) return e.payload ? failed("it was not encrypted for this device") : keyTransport();

    const std::string sessionKey = deviceKey(sender, e.sid);
    std::string warn;
    Bytes keyMaterial;
    bool prekeyUsed = false;
    // A prekey message brings its own key exchange and can start a session; the other kind needs
    // one that exists.
    if (mine->prekey) {
        auto message = omemo1::ParsePreKeyMessage(mine->blob);
        if (!message) return failed("bad key exchange");
        bool repeated = false;
        omemo1::Key32 remote{};
        {
            auto lock = st.lock();
            auto it = st.file().Sessions.find(sessionKey);
            if (it != st.file().Sessions.end() && it->second.BaseKey() == message->baseKey) {
                // The other side repeats a key exchange this device accepted: read it with that
                // session; no prekey is used up.
                auto plain = it->second.Decrypt(message->message);
                if (!plain) return failed(plain.error().message());
                keyMaterial = std::move(*plain);
                remote = it->second.RemoteIK;
                repeated = true;
            }
        }
        if (repeated) {
            // A device the user stopped trusting since is still named as such.
            if (!st.trustDevice(sender, e.sid, remote).trusted) warn = "this device is not trusted";
        } else {
            // Asked before Accept, so an untrusted device neither uses up a prekey nor replaces a
            // session. It takes the state's lock itself, and std::mutex is not recursive, so it
            // must run between the locked blocks.
            auto decision = st.trustDevice(sender, e.sid, message->identityKey);
            if (!decision.trusted) return failed("it came from a device that is not trusted (" + decision.warning + ")");
            auto lock = st.lock();
            auto accepted = st.account().Accept(*message);
            if (!accepted) return failed(accepted.error().message());
            // A key exchange with another base key replaces the old session with that device.
            st.file().Sessions.insert_or_assign(sessionKey, std::move(accepted->session));
            keyMaterial = std::move(accepted->plaintext);
            // An id of 0 leaves this false, and no followUp runs.
            prekeyUsed = accepted->prekeyID != 0;
        }
    } else {
        omemo1::Key32 remote{};
        {
            auto lock = st.lock();
            auto it = st.file().Sessions.find(sessionKey);
            if (it == st.file().Sessions.end()) return failed("no session with that device yet");
            auto plain = it->second.Decrypt(mine->blob);
            if (!plain) return failed(plain.error().message());
            keyMaterial = std::move(*plain);
            remote = it->second.RemoteIK;
        }
        // With a session already there the text is still shown, only with a warning; a new key
        // exchange from an untrusted device is refused above.
        if (!st.trustDevice(sender, e.sid, remote).trusted) warn = "this device is not trusted";
    }
    {
        // Decrypting moved the session, so it is saved before the payload is opened and stays
        // current even if that fails.
        auto lock = st.lock();
        (void)st.save();
    }
    // A set stamp marks a delayed message: the keys are published again, but no answer is sent.
    if (prekeyUsed) followUp(*opened, sender, !chat.Stamp.isZero());

    if (!e.payload) {
        // Kept like a text, so a copy of it from the archive (its message key is used now)
        // reads as nothing again instead of failing.
        auto lock = st.lock();
        // mine was checked above, so cacheKey is filled by now.
        st.file().Seen[cacheKey] = SeenMsg{.TS = conn_.clock().now().utc(), .JID = sender, .SID = e.sid,
                                           .Out = out == Out::yes};
        (void)st.save();
        return keyTransport();
    }
    auto text = omemo1::DecryptPayload(keyMaterial, e.iv, *e.payload);
    if (!text) return failed("the message did not authenticate");

    EncResult r;
    r.enc = true;
    r.proto = "omemo1";
    r.warn = warn;
    r.text = trimmed(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    {
        auto lock = st.lock();
        // Keeps the trimmed text together with its warning, so a repeat can show both.
        st.file().Seen[cacheKey] = SeenMsg{.Body = r.text, .Warn = r.warn, .TS = conn_.clock().now().utc(),
                                           .JID = sender, .SID = e.sid, .Out = out == Out::yes};
        (void)st.save();
    }
    return r;
}

// Runs as a task because both steps wait for the server. The task owns its share of the state and
// its copy of the sender, as the caller's are gone by then.
void Omemo1Client::followUp(std::shared_ptr<Omemo1State> state, std::string sender, bool delayed) {
    conn_.spawn([this, state = std::move(state), sender = std::move(sender), delayed] {
        // Forced, because a spent prekey alone need not make the store low, and the published
        // bundle would go on offering it.
        if (auto published = publish(*state, Force::yes); !published) {
            logf("omemo1: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        }
        if (delayed) return;
        auto element = buildEncrypted(sender, "", WithPayload::no);
        if (!element) return;
        (void)conn_.raw(hintedMessageXML(sender, newID(), *element));
    });
}

// ---- events and the panel ----

void Omemo1Client::republishSoon() {
    // Forced, so the bundle goes out again along with the list.
    conn_.spawn([this] {
        auto opened = state();
        if (!opened) return;
        if (auto published = publish(**opened, Force::yes); !published) {
            logf("omemo1: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        }
    });
}

void Omemo1Client::devicesEvent(const std::string& sender, const std::vector<PepItem>& items) {
    const Time now = conn_.clock().now();
    for (const PepItem& item : items) {
        DeviceInfo info = parseDevices(item.xml, now);
        info.Label.clear();
        // Worked out before info is moved into the cache, and before mu_ is taken below, since
        // state() locks mu_ itself.
        const bool dropped = [&] {
            if (sender != conn_.ownBare() || !conn_.omemoOn() || retired_) return false;
            auto opened = state();
            if (!opened) return false;
            auto lock = (*opened)->lock();
            return std::find(info.IDs.begin(), info.IDs.end(), (*opened)->account().DeviceID) == info.IDs.end();
        }();
        {
            std::lock_guard lock(mu_);
            // Replaces the whole list, so with several items the last one stays.
            devices_[sender] = std::move(info);
        }
        // Another client left this device out of the list: put it back.
        if (dropped) republishSoon();
        // Subscribers learn which account and JID changed, not the list itself.
        conn_.app().hub.Publish("omemo", [&](JsonWriter& w) {
            w.object([&] {
                w.member("account", conn_.accountID());
                w.member("jid", sender);
            });
        });
    }
}

void Omemo1Client::fill(OmemoInfo& info, const std::string& jid, const std::string& own) {
    auto opened = state();
    if (!opened) return;
    Omemo1State& st = **opened;
    std::uint32_t self = 0;
    {
        auto lock = st.lock();
        // An unsaved device shows no id or fingerprint, and self stays 0 for the device rows
        // below.
        if (st.saved()) {
            self = st.account().DeviceID;
            info.DeviceID1 = self;
            info.FP1 = omemo1::Fingerprint(st.account().IdentityPublic());
        } else {
            info.KeysPending = true;
        }
    }
    auto list = devicesOf(jid, Force::yes);
    if (!list) return;
    // Combined with the value already there, so an empty legacy list does not undo support found
    // before.
    info.Supported = info.Supported || !list->IDs.empty();
    appendPanelDevices(info, st, *list, jid, own, self, info.FP1, "omemo1",
                       [this](std::string_view j, std::uint32_t id) { return fetchBundle(j, id); });
}

Result<void> Omemo1Client::setTrust(std::string_view jid, std::uint32_t device, std::string_view level) {
    VELKIN_TRY(opened, state());
    // Normalized like the JIDs in receive and buildEncrypted, so the level lands on the record
    // they consult.
    return opened->setLevel(lowerBare(jid), device, level);
}

}  // namespace velkin::e2e
