/*
 * Runs OMEMO 2 for one account: it publishes this device's keys, looks up other devices, encrypts
 * content for each of them and turns received elements into text. The key state is opened on first
 * use and shared from then on. Its own lock guards account, sessions and kept messages, while mu_
 * guards the pointer to it, the cached device lists and the one-time notice. Both are released
 * before the code here asks the server for something, so data needed later is copied out first.
 * Changed keys are saved before they are published.
 */
#include "e2e/omemo_client.h"

#include <algorithm>
#include <charconv>

#include "accounts/conn.h"
#include "accounts/iq.h"
#include "core/app.h"
#include "e2e/crypto/random.h"
#include "e2e/omemo_common.h"
#include "e2e/omemo2/payload.h"
#include "e2e/received.h"
#include "messages/send.h"
#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {
namespace {

namespace ns = xmpp::ns;
using namespace std::chrono_literals;

constexpr auto pepTimeout = 15s;
// For this long a device list is used from the cache without asking the server again.
constexpr auto listFresh = 10min;
// How far the time inside a live message may be from the local clock, in either direction, before
// receive() warns.
constexpr auto farOff = 48h;

// Cached lists, sessions and address comparisons all use this form, so the same contact written
// with other capitals or a resource doesn't get a second entry.
std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

// Points into the text without copying it, so the text has to outlive the view.
crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


// Wraps the content with its time and both addresses, so that these are encrypted along with it
// and the receiver can compare them with the outer message. The content is inserted as it is and
// must already be well-formed XML. The padding varies in length, so the size of the ciphertext
// tells less about the size of the text.
std::string envelope(std::string_view content, const Time& now, std::string_view own, std::string_view contact) {
    XmlWriter w;
    w.open("envelope", {{"xmlns", ns::sce}});
    w.open("content").raw(content).close();
    w.element("rpad", rpad());
    w.empty("time", {{"stamp", now.utc().rfc3339()}});
    w.empty("to", {{"jid", contact}});
    w.empty("from", {{"jid", own}});
    return w.close().take();
}

EncResult failed(std::string_view reason) { return unreadable("omemo", reason); }

// An empty message: failed with no text, so nothing is shown for it.
EncResult emptyMessage() {
    EncResult r;
    r.enc = true;
    r.failed = true;
    r.proto = "omemo";
    return r;
}

// One device's encrypted copy of the payload key, collected first and written as XML once all
// devices are done.
struct Key {
    std::string jid;
    std::uint32_t rid = 0;
    Bytes blob;
    bool kex = false;
};

}  // namespace

std::string rpad() {
    // One draw for the length and the bytes (each draw is a system call), with spare bytes for
    // the length: one is passed over 16 times in 256, all eight about once in 4 * 10^9 paddings,
    // and only then is more drawn.
    constexpr std::size_t spare = 8, most = 143;
    // 8 + 143 = 151 bytes: the first 8 are only for choosing the length, the rest are padding
    // material.
    const auto drawn = crypto::randomFixed<spare + most>();
    std::size_t used = 0;
    // byteBelow(120) gives 0 to 119, so the length runs from 24 to 143 bytes. 256 isn't a multiple
    // of 120, so 16 byte values have to be passed over to keep all lengths equally likely.
    const std::size_t n = 24 + byteBelow(most - 24 + 1, [&] {
        if (used < spare) return drawn[used++];
        std::uint8_t more = 0;
        velkin::randomBytes({&more, 1});
        return more;
    });
    // Starts after the spare bytes, so a byte that chose the length never appears in the padding.
    // 24 bytes give 32 characters, and 143 give 191 once the trailing = is removed.
    std::string padded = base64Encode(std::span(drawn).subspan(spare, n));
    while (!padded.empty() && padded.back() == '=') padded.pop_back();
    return padded;
}

OmemoClient::OmemoClient(Conn& conn) : conn_(conn) {}

// Gives the key state, creating it on first use. A failure isn't remembered, so the next call
// tries again.
Result<std::shared_ptr<OmemoState>> OmemoClient::state() {
    if (!conn_.omemoOn()) return fail(std::string(errOmemoOff));
    std::shared_ptr<OmemoState> opened;
    {
        // Held while opening, so two threads that arrive together can't each create a state with
        // its own device.
        std::lock_guard lock(mu_);
        if (!om_) {
            App& app = conn_.app();
            VELKIN_TRY(made, OmemoState::open(app.dirPath, conn_.accountID(), app.store().secrets(), conn_.clock(),
                                              CreateState::yes));
            om_ = std::move(made);
        }
        opened = om_;
    }
    // Called after the lock is released, because it takes mu_ itself.
    tellUnsealedOnce(*opened);
    return opened;
}

void OmemoClient::tellUnsealedOnce(const OmemoState& state) {
    if (state.sealed()) return;
    {
        std::lock_guard lock(mu_);
        // Tested and set under one lock, so of several callers at once only one goes on to log the
        // event.
        if (toldUnsealed_) return;
        toldUnsealed_ = true;
    }
    const Account account = conn_.cfgCopy();
    conn_.app().logEvent(Event{.Kind = "system",
                               .Acct = conn_.accountID(),
                               .Name = account.JID,
                               .Text = "OMEMO: the system keychain can't keep a key here, so this account's OMEMO keys "
                                       "are saved without sealing"});
}

// Moves state and cached lists from an earlier client of the account to this one, so the keys
// aren't opened a second time.
void OmemoClient::takeOver(OmemoClient& previous) {
    // Takes both mutexes together without risk of deadlock, whichever order another thread uses.
    std::scoped_lock both(previous.mu_, mu_);
    // A state that this client has already opened wins over the previous one.
    if (!om_) om_ = std::move(previous.om_);
    // try_emplace leaves an entry alone if this client already has a list for that address.
    for (auto& [jid, info] : previous.devices_) devices_.try_emplace(jid, std::move(info));
    previous.devices_.clear();
    toldUnsealed_ = toldUnsealed_ || previous.toldUnsealed_;
}

// ---- PEP ----

Result<std::vector<PepItem>> OmemoClient::pepItems(std::string_view to, std::string_view node, std::string_view itemID) {
    return e2e::pepItems(conn_, to, node, itemID);
}

Result<void> OmemoClient::pepPublish(std::string_view node, std::string_view itemID, std::string_view payload,
                                     std::string_view maxItems) {
    return e2e::pepPublish(conn_, node, itemID, payload, maxItems);
}

void OmemoClient::keysLog(const std::string& jid, std::string_view status, std::string text) {
    conn_.app().enclog.add(EncLogEntry{.Acct = conn_.accountID(), .Dir = "keys", .Proto = "omemo", .JID = jid,
                                       .Status = std::string(status), .Text = std::move(text)});
}

// Gives the devices of an address, from the cache while the entry is less than ten minutes old.
// Force::yes always asks the server, for callers that are about to change the list or show it.
Result<DeviceInfo> OmemoClient::devicesOf(std::string_view jid, Force force) {
    const std::string key = lowerBare(jid);
    const Time now = conn_.clock().now();
    if (force == Force::no) {
        std::lock_guard lock(mu_);
        if (auto it = devices_.find(key); it != devices_.end() && now.since(it->second.At) < listFresh) return it->second;
    }
    // The account's own nodes are asked for with an empty address.
    auto items = pepItems(key == conn_.ownBare() ? std::string_view() : std::string_view(key), ns::omemo2Devices, "");
    DeviceInfo info;
    if (!items) {
        // No list: the node doesn't exist (servers say item-not-found, or forbidden on another
        // account's, as Prosody does) or is closed to us; either way no device to encrypt to.
        if (!noDeviceList(items.error(), key == conn_.ownBare())) return std::unexpected(items.error());
        // The absence is cached like a list. Otherwise each check of a contact without OMEMO would
        // send a new request.
        info.At = now;
    } else {
        info = devicesFromItems(*items, now);
    }
    setDevices(key, info);
    keysLog(key, "info", "device list (OMEMO 2): " + deviceIDList(info.IDs));
    return info;
}

void OmemoClient::setDevices(const std::string& bareJID, DeviceInfo info) {
    std::lock_guard lock(mu_);
    devices_[bareJID] = std::move(info);
}

// Fetches one device's public keys and checks them before they can be used for a session.
Result<omemo2::BundleKeys> OmemoClient::fetchBundle(std::string_view jid, std::uint32_t device) {
    const std::string id = std::to_string(device);
    VELKIN_TRY(items, pepItems(lowerBare(jid) == conn_.ownBare() ? std::string_view() : bareOf(jid),
                               ns::omemo2Bundles, id));
    // Bundles are stored under the device number in decimal. The item is looked up by that id, so
    // an answer that holds other items isn't taken for this device.
    auto it = std::find_if(items.begin(), items.end(), [&](const PepItem& item) { return item.id == id; });
    if (it == items.end()) return fail("no bundle published for that device");
    omemo2::BundleKeys bundle = readBundle(it->xml);
    VELKIN_TRY_VOID(checkBundle(bundle));
    // One malformed one-time prekey doesn't spoil the bundle: it is dropped and the others stay
    // usable. If none remain, starting a session reports that.
    std::erase_if(bundle.Prekeys, [](const omemo2::PreKeyPub& pk) { return pk.Pub.size() != 32; });
    return bundle;
}

// ---- this device ----

void OmemoClient::setup() {
    auto opened = state();
    if (!opened) {
        // OMEMO being turned off is a normal setting, so it ends quietly; other failures to open
        // the state are shown to the user.
        if (opened.error().message() == errOmemoOff) return;
        const Account account = conn_.cfgCopy();
        conn_.app().logEvent(Event{.Kind = "system", .Acct = conn_.accountID(), .Name = account.JID,
                                   .Text = "OMEMO: " + opened.error().message()});
        return;
    }
    if (auto published = publish(**opened, Force::no); !published) {
        logf("omemo: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        const Account account = conn_.cfgCopy();
        conn_.app().logEvent(Event{.Kind = "system", .Acct = conn_.accountID(), .Name = account.JID,
                                   .Text = "OMEMO: could not publish keys: " + published.error().message()});
    }
}

// Brings the server in line with the local keys: renew and save them, publish the bundle, then
// make sure that the device list names this device. Calling it again when nothing has changed only
// reads the list.
Result<void> OmemoClient::publish(OmemoState& state, Force force) {
    // Without this, a follow-up still running after retire() could put the device back on the
    // list.
    if (retired_) return fail(std::string(errOmemoOff));
    omemo2::BundleKeys bundle;
    std::uint32_t device = 0;
    bool own = false, rotated = false, low = false;
    {
        auto lock = state.lock();
        omemo2::Account& account = state.account();
        const Time now = conn_.clock().now().utc();
        // RotateSPK runs only when a rotation is due, and rotated is true only if it also
        // succeeded.
        rotated = account.NeedsRotation(now) && account.RotateSPK(now).has_value();
        low = account.LowOnPrekeys();
        // low keeps its value after the refill, because it is also what makes the new prekeys go
        // out below.
        if (low) (void)account.TopUp();
        bundle = account.Bundle();
        device = account.DeviceID;
        own = state.file().Own;
        // Keys go out only once they are on disk: a device published but lost at a restart
        // would stay in the list with messages nobody can read.
        VELKIN_TRY_VOID(state.save());
    }
    // The bundle goes out before the device list, so that a contact who finds the device in the
    // list can already fetch its keys.
    if (!own || force == Force::yes || rotated || low) {
        VELKIN_TRY_VOID(pepPublish(ns::omemo2Bundles, std::to_string(device), bundleXMLString(bundle), "max"));
    }
    // Asks the server because the item is replaced as a whole: working from an old cached list
    // would drop a device that another client added since.
    VELKIN_TRY(list, devicesOf(conn_.ownBare(), Force::yes));
    // The binary search needs the ids in ascending order, which is why the list is sorted again
    // after the push_back below.
    const bool listed = std::binary_search(list.IDs.begin(), list.IDs.end(), device);
    if (!listed || !own) {
        if (!listed) {
            list.IDs.push_back(device);
            std::sort(list.IDs.begin(), list.IDs.end());
        }
        VELKIN_TRY_VOID(pepPublish(ns::omemo2Devices, "current", devicesXML(list.IDs, list.Label), "1"));
        setDevices(conn_.ownBare(), list);
    }
    auto lock = state.lock();
    // Set only after both requests have succeeded. If the bundle goes out but the list fails, Own
    // stays false and the next call sends both again.
    state.file().Own = true;
    return state.save();
}

// Takes this device off the server: first out of the device list, then its bundle.
void OmemoClient::retire() {
    // Set before the list changes, because that change can come back through devicesEvent(), which
    // would otherwise publish the device again.
    retired_ = true;
    auto opened = state();
    if (!opened) return;
    std::uint32_t device = 0;
    {
        auto lock = (*opened)->lock();
        device = (*opened)->account().DeviceID;
    }
    auto list = devicesOf(conn_.ownBare(), Force::yes);
    // Without the current list the other devices are unknown, so nothing is written and they stay
    // listed.
    if (!list) return;
    std::erase(list->IDs, device);
    if (list->IDs.empty()) {
        // A device list names at least one device: when the last one leaves, the item goes
        // (read back as no devices) instead of an empty list other clients refuse to parse.
        (void)conn_.iqWait("set", "", retractRequestXML(ns::omemo2Devices, "current"), pepTimeout);
    } else {
        (void)pepPublish(ns::omemo2Devices, "current", devicesXML(list->IDs, list->Label), "1");
    }
    // The bundle goes last, the reverse of publish(), so the device isn't still listed when its
    // keys disappear.
    setDevices(conn_.ownBare(), *list);
    (void)conn_.iqWait("set", "", retractRequestXML(ns::omemo2Bundles, std::to_string(device)), pepTimeout);
}

bool OmemoClient::supported(std::string_view jid) {
    if (!conn_.omemoOn()) return false;
    // May answer from the cache. A list that can't be read counts as no support.
    auto list = devicesOf(jid, Force::no);
    return list && !list->IDs.empty();
}

// ---- messages ----

Result<bool> OmemoClient::sessionFor(OmemoState& state, const std::string& jid, std::uint32_t device) {
    return sessionForDevice(state, jid, device, [this](std::string_view j, std::uint32_t id) { return fetchBundle(j, id); });
}

Result<std::string> OmemoClient::buildEncrypted(std::string_view jid, std::string_view content, WithPayload payload) {
    VELKIN_TRY(opened, state());
    // The result is checked by the caller and not here, because even a failed attempt may have
    // advanced some sessions. Those counters have to be saved too, or a restart could use the same
    // message keys again.
    auto element = encryptUnsaved(*opened, jid, content, payload);
    auto lock = opened->lock();
    (void)opened->save();  // chain counters moved on; the next save writes them otherwise
    return element;
}

// Encrypts the content once and then its key separately for each usable device of the contact and
// of this account. Devices that can't be used are skipped and logged, and the call fails only if
// none of the contact's remain. The sessions move on in memory, so the caller has to save.
Result<std::string> OmemoClient::encryptUnsaved(OmemoState& st, std::string_view jid, std::string_view content,
                                                WithPayload payload) {
    const std::string own = conn_.ownBare();
    const std::string contact = lowerBare(jid);
    std::uint32_t self = 0;
    {
        // Only the id is copied under the lock, as the requests below can take a while.
        auto lock = st.lock();
        self = st.account().DeviceID;
    }

    // Without a payload the devices get this block of zeros in place of a key. Such a message
    // carries no text and only moves the sessions on.
    Bytes keyBlob(omemo2::keyBlobSize, 0);
    Bytes ciphertext;
    if (payload == WithPayload::yes) {
        const std::string text = envelope(content, conn_.clock().now(), own, contact);
        VELKIN_TRY(sealed, omemo2::EncryptPayload(bytesOf(text)));
        keyBlob.assign(sealed.keyAndTag.begin(), sealed.keyAndTag.end());
        ciphertext = std::move(sealed.ciphertext);
    }

    std::vector<Key> keys;
    std::size_t skipped = 0, untrusted = 0;
    std::vector<std::string> targets{contact};
    if (own != contact) targets.push_back(own);  // a message to oneself reaches own devices once
    for (const std::string& target : targets) {
        auto list = devicesOf(target, Force::no);
        if (!list) {
            // Without the contact's list there is nobody to write to. The account's own list is
            // less important: if it can't be read, only the user's other devices go without a
            // copy.
            if (target == contact) return failWrap(list.error(), "could not read their device list");
            continue;
        }
        std::size_t used = 0;
        for (const std::uint32_t device : list->IDs) {
            // A device keeps no session with itself; its own copy comes from keepSent() below.
            if (target == own && device == self) continue;
            // Counted for each address separately and without this device. Devices beyond the
            // limit are logged and skipped, so a very long list can't cause endless bundle
            // requests.
            if (++used > maxDevices) {
                keysLog(target, "fail", fmt::format("device {}: more than {} devices listed", device, maxDevices));
                ++skipped;
                continue;
            }
            // May fetch a bundle and start a session, so it runs before the state is locked.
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
            // at() relies on sessionFor() having left a session under this very key when it
            // answered true.
            auto& session = st.file().Sessions.at(deviceKey(target, device));
            // Each call uses up a message key of that device's chain, even if the message is never
            // sent.
            auto encrypted = session.Encrypt(keyBlob);
            if (!encrypted) {
                ++skipped;
                continue;
            }
            keys.push_back({target, device, std::move(encrypted->message), encrypted->isKeyExchange});
        }
    }
    const bool forContact =
        std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.jid == contact; });
    // Keys for the user's own other devices don't count, since the contact couldn't read the
    // message.
    if (!forContact) {
        // A single untrusted device is enough for the trust error. Its code lets a caller tell a
        // decision the user can change from keys that were never published.
        if (untrusted == 0) return fail("none of their devices can be used (no keys published)");
        const Error untrustedKeys = errKeysNotTrusted();
        return fail(untrustedKeys.message() + ": none of their devices can be used", untrustedKeys.code());
    }
    if (payload == WithPayload::yes) {
        // No key goes to this device itself, so the archive's copy of the message can be read
        // here only from what is kept now.
        SentText text = sentTextOf(content);
        auto lock = st.lock();
        // Filed by ciphertext, account and device, which is what receive() has at hand when the
        // archive returns the message.
        keepSent(st.file().Seen, ciphertext, std::move(text), own, self, conn_.clock().now().utc());
    }

    XmlWriter w;
    w.open("encrypted", {{"xmlns", ns::omemo2}}).open("header", {{"sid", self}});
    for (const std::string& target : targets) {
        bool opened = false;
        for (const Key& k : keys) {
            if (k.jid != target) continue;
            // Opened at the first key found, so an address without a usable device gets no empty
            // element.
            if (!opened) w.open("keys", {{"jid", target}});
            opened = true;
            if (k.kex) {
                w.element("key", {{"rid", k.rid}, {"kex", "true"}}, base64Encode(k.blob));
            } else {
                w.element("key", {{"rid", k.rid}}, base64Encode(k.blob));
            }
        }
        if (opened) w.close();
    }
    w.close();
    if (payload == WithPayload::yes) w.element("payload", base64Encode(ciphertext));
    // Logged as a total here; most skipped devices have their own entry in the key log.
    if (skipped > 0) logf("omemo: {} devices skipped when encrypting to {}", skipped, contact);
    return w.close().take();
}

// Turns a received element into text or a reason for failure. It looks for this device's key,
// returns a kept text if the message was read before, and otherwise decrypts the key with the
// session, saves, and opens the payload. The order matters because a message key works only once:
// a second copy of the message has to be answered from what was kept.
EncResult OmemoClient::receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat) {
    auto opened = state();
    if (!opened) {
        if (opened.error().message() == errOmemoOff) {
            EncResult r = failed("");
            r.text = "[An encrypted message arrived, but OMEMO is not turned on for this account]";
            return r;
        }
        return failed(opened.error().message());
    }
    OmemoState& st = **opened;
    // The inner XML has no root of its own, so it is wrapped again, with the namespace that its
    // children inherit.
    auto doc = parseLenient("<encrypted xmlns='urn:xmpp:omemo:2'>" + element.InnerXML + "</encrypted>");
    if (!doc) return failed("malformed");
    const XmlNode* header = doc->root.child("header");
    const auto sid = header ? readDeviceID(header->attr("sid")) : std::nullopt;
    if (!sid) return failed("malformed");
    const std::string own = conn_.ownBare();
    // A copy of a message sent from another of the user's devices comes from the account itself,
    // not from the chat partner.
    const std::string sender = out == Out::yes ? own : lowerBare(chat.Remote);

    std::uint32_t self = 0;
    Bytes blob;
    bool kex = false, found = false;
    std::string cacheKey;
    {
        auto lock = st.lock();
        self = st.account().DeviceID;
        for (const XmlNode& keysNode : header->children) {
            // Only keys addressed to this account are searched, since device ids are unique only
            // within one account.
            if (keysNode.name.local != "keys" || toLower(keysNode.attr("jid")) != own) continue;
            for (const XmlNode& key : keysNode.children) {
                if (key.name.local != "key" || readDeviceID(key.attr("rid")) != self) continue;
                blob = lenientBase64(key.text);
                const std::string_view flag = key.attr("kex");
                // Both spellings of an XML boolean count.
                kex = flag == "true" || flag == "1";
                found = true;
            }
        }
        // The encrypted key is part of the cache key, so two messages from one device get separate
        // entries.
        if (found) cacheKey = receivedKey(sender, *sid, out, blob);
        // The same message again (live and from the archive): the text read the first time,
        // if it comes from the same sender, device and direction.
        if (const SeenMsg* m = readBefore(st.file().Seen, cacheKey, element.InnerXML, {sender, *sid, out})) {
            return readAgain("omemo", *m);
        }
    }
    // An empty message carries nothing to show wherever it was meant to go: the archive hands
    // back this device's own follow-ups, and other clients' empty messages are keyed to the
    // devices they move on.
    const bool empty = doc->root.child("payload") == nullptr;
    if (out == Out::yes && *sid == self) {
        // The archive returns the empty messages that followUp() sent. There is nothing to look up
        // for them.
        if (empty) return emptyMessage();
        // This device encrypted nothing to itself: its own copy reads only from what was kept
        // when it was sent.
        const Bytes sealed = lenientBase64(doc->root.child("payload")->text);
        auto lock = st.lock();
        return ownCopy("omemo", sentBefore(st.file().Seen, sealed, own, self));
    }

    // An empty message for other devices isn't a failure worth showing, while a text that can't be
    // read here is.
    if (!found) return empty ? emptyMessage() : failed("it was not encrypted for this device");

    const std::string sessionKey = deviceKey(sender, *sid);
    std::string warn;
    Bytes keyAndTag;
    bool accepted = false;
    if (kex) {
        auto info = omemo2::KeyExchangeInfo(blob);
        if (!info) return failed("bad key exchange");
        bool repeated = false;
        crypto::Key32 remote{};
        {
            auto lock = st.lock();
            auto it = st.file().Sessions.find(sessionKey);
            // The accepted session keeps the ephemeral key of its exchange. The same key again
            // means a repeat, which must not go to AcceptKeyExchange, because the prekey it names
            // is already gone.
            if (it != st.file().Sessions.end() && it->second.ReceivedE &&
                std::equal(it->second.ReceivedE->begin(), it->second.ReceivedE->end(), info->ek.begin(),
                           info->ek.end())) {
                // The other side repeats a key exchange this device accepted: read it with that
                // session (a copy, kept only when it decrypts).
                omemo2::Session copy = it->second;
                auto plain = copy.Decrypt(info->authMessage);
                if (!plain) return failed(plain.error().message());
                it->second = std::move(copy);
                keyAndTag = std::move(*plain);
                // Copied out so that the trust check below can run once the lock is released.
                remote = it->second.RemoteIK;
                repeated = true;
            }
        }
        if (repeated) {
            // A device the user stopped trusting since is still named as such.
            if (!st.trustDevice(sender, *sid, remote).trusted) warn = "this device is not trusted";
        } else {
            // Asked before the exchange is accepted, so an untrusted device neither uses up a
            // prekey nor replaces an existing session.
            auto decision = st.trustDevice(sender, *sid, info->ik);
            if (!decision.trusted) {
                return failed("it came from a device that is not trusted (" + decision.warning + ")");
            }
            auto lock = st.lock();
            auto acceptedKex = st.account().AcceptKeyExchange(blob);
            if (!acceptedKex) return failed(acceptedKex.error().message());
            // Replaces any earlier session with that device: a new exchange means that the other
            // side has started over.
            st.file().Sessions[sessionKey] = std::move(acceptedKex->session);
            keyAndTag = std::move(acceptedKex->plaintext);
            accepted = true;
        }
    } else {
        crypto::Key32 remote{};
        {
            auto lock = st.lock();
            auto it = st.file().Sessions.find(sessionKey);
            if (it == st.file().Sessions.end()) return failed("no session with that device yet");
            // Decrypts in place without a copy, because a refused message leaves the session as it
            // was.
            auto plain = it->second.Decrypt(blob);
            if (!plain) return failed(plain.error().message());
            keyAndTag = std::move(*plain);
            remote = it->second.RemoteIK;
        }
        if (!st.trustDevice(sender, *sid, remote).trusted) warn = "this device is not trusted";
    }
    {
        // Saved before the payload is opened: the message key is spent even if the payload turns
        // out unreadable, and the state on disk has to agree.
        auto lock = st.lock();
        (void)st.save();
    }
    // Only a new exchange needs a follow-up. A chat stamp marks a message delivered late, and for
    // those no reply is sent.
    if (accepted) followUp(*opened, sender, !chat.Stamp.isZero());

    const XmlNode* payloadNode = doc->root.child("payload");
    if (!payloadNode) {
        // Kept like a text, so the archive's copy of it (its message key is used now) reads as
        // empty again instead of failing.
        auto lock = st.lock();
        st.file().Seen[cacheKey] = SeenMsg{.TS = conn_.clock().now().utc(), .JID = sender, .SID = *sid,
                                           .Out = out == Out::yes};
        (void)st.save();
        return emptyMessage();
    }
    auto text = omemo2::DecryptPayload(keyAndTag, lenientBase64(payloadNode->text));
    if (!text) return failed("the message did not authenticate");
    auto env = parseLenient(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!env || env->root.name.local != "envelope") return failed("the envelope is malformed");
    const XmlNode& root = env->root;
    const XmlNode* from = root.child("from");
    const XmlNode* to = root.child("to");
    // The inner address was encrypted with the text and the outer one wasn't, so a mismatch means
    // that the text wasn't written for this chat.
    if (from && !from->attr("jid").empty() && toLower(from->attr("jid")) != sender) {
        return failed("the envelope names a different sender");
    }
    // Checked for incoming messages only. In a copy of one's own message the recipient is the
    // contact, not this account.
    if (out == Out::no && to && !to->attr("jid").empty() && toLower(to->attr("jid")) != own) {
        return failed("the envelope names a different recipient");
    }
    // Late messages are old by nature, so only live ones are checked. A trust warning already set
    // is the more important one and isn't replaced.
    if (const XmlNode* time = root.child("time"); time && chat.Stamp.isZero() && warn.empty()) {
        if (auto stamp = parseRFC3339(time->attr("stamp"))) {
            const Time now = conn_.clock().now();
            // Exactly 48 hours still passes. A message arriving on 3 March at 12:00 with a stamp
            // of 1 March 11:59 is one minute over and gets the warning.
            if (stamp->after(now.add(farOff)) || stamp->before(now.add(-farOff))) {
                warn = "the time inside this message is far from when it arrived";
            }
        }
    }

    EncResult r;
    r.enc = true;
    r.proto = "omemo";
    r.warn = warn;
    readEnvelopeContent(*env, r);
    {
        auto lock = st.lock();
        // Kept with its warning, so a later copy from the archive shows the same text and the same
        // caution.
        st.file().Seen[cacheKey] = SeenMsg{.Body = r.text, .Warn = r.warn, .TS = conn_.clock().now().utc(),
                                           .JID = sender, .SID = *sid, .Out = out == Out::yes};
        (void)st.save();
    }
    return r;
}

// Runs in the background after an exchange was accepted, so showing the message doesn't wait for
// the server. The captured pointer keeps the state alive meanwhile.
void OmemoClient::followUp(std::shared_ptr<OmemoState> state, std::string sender, bool delayed) {
    conn_.spawn([this, state = std::move(state), sender = std::move(sender), delayed] {
        // Accepting removed a one-time prekey, so the published bundle still offers a key that no
        // longer works. Force::yes sends the current one.
        if (auto published = publish(*state, Force::yes); !published) {
            logf("omemo: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        }
        if (delayed) return;
        // An empty reply tells the other side that the session stands, after which it stops
        // putting the key exchange in front of each message.
        auto element = buildEncrypted(sender, "", WithPayload::no);
        if (!element) return;
        (void)conn_.raw(hintedMessageXML(sender, newID(), *element));
    });
}

// ---- events and the panel ----

void OmemoClient::devicesEvent(const std::string& sender, const std::vector<PepItem>& items) {
    const Time now = conn_.clock().now();
    for (const PepItem& item : items) {
        DeviceInfo info = parseDevices(item.xml, now);
        // Worked out before the list is moved into the cache, since info can't be read after that.
        // Only the account's own list matters, and a retired device is meant to be absent.
        const bool dropped = [&] {
            if (sender != conn_.ownBare() || !conn_.omemoOn() || retired_) return false;
            auto opened = state();
            if (!opened) return false;
            auto lock = (*opened)->lock();
            return !std::binary_search(info.IDs.begin(), info.IDs.end(), (*opened)->account().DeviceID);
        }();
        setDevices(sender, std::move(info));
        if (dropped) {
            // Another client left this device out of the list: put it back.
            conn_.spawn([this] {
                auto opened = state();
                if (!opened) return;
                // publish() reads the list again and adds this device to it, so the entries the
                // other client wrote are kept.
                if (auto published = publish(**opened, Force::yes); !published) {
                    logf("omemo: publishing for {}: {}", prefixRunes(conn_.accountID(), 4),
                         published.error().message());
                }
            });
        }
        conn_.app().hub.Publish("omemo", [&](JsonWriter& w) {
            w.object([&] {
                w.member("account", conn_.accountID());
                w.member("jid", sender);
            });
        });
    }
}

// Fills the panel for one contact. When something fails the error is stored in info, and what was
// filled in before stays.
void OmemoClient::fill(OmemoInfo& info, const std::string& jid, const std::string& own) {
    auto opened = state();
    if (!opened) {
        info.Error = opened.error().message();
        return;
    }
    OmemoState& st = **opened;
    std::uint32_t self = 0;
    {
        auto lock = st.lock();
        // The device id and fingerprint are shown only once the keys are on disk, because unsaved
        // ones could differ after a restart.
        if (st.saved()) {
            self = st.account().DeviceID;
            info.DeviceID = self;
            info.FP = omemo2::Fingerprint(st.account().IK.Public());
        } else {
            info.KeysPending = true;
        }
    }
    // The panel asks the server, so the user decides on trust from the current devices and not
    // from a cached list.
    auto list = devicesOf(jid, Force::yes);
    if (!list) {
        info.Error = list.error().message();
        return;
    }
    info.Supported = !list->IDs.empty();
    appendPanelDevices(info, st, *list, jid, own, self, info.FP, "omemo",
                       [this](std::string_view j, std::uint32_t id) { return fetchBundle(j, id); });
}

Result<void> OmemoClient::setTrust(std::string_view jid, std::uint32_t device, std::string_view level) {
    VELKIN_TRY(opened, state());
    // Uses the same address form as the sessions, so the level applies to the device that
    // encryption and receiving look up.
    return opened->setLevel(lowerBare(jid), device, level);
}

}  // namespace velkin::e2e
