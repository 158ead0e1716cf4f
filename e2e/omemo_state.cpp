/*
 * Loads, changes and saves one account's OMEMO state. OmemoState::open reads the file or makes a
 * new device in memory; from then on file_ holds everything, and save writes it out whole. The
 * free functions work on plain maps and take no lock, so a caller sharing a map must hold the lock
 * that guards it. trustDevice and setLevel take mu_ themselves before they change the records and
 * save, so they must not be called with that lock held.
 */
#include "e2e/omemo_state.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "e2e/crypto/json_fields.h"
#include "e2e/omemo2/session.h"
#include "platform/json.h"

namespace velkin::e2e {

void toJson(JsonWriter& w, const DeviceTrust& t) {
    w.object([&] {
        w.member("fp", t.FP);
        w.member("level", t.Level);
        w.member("first", t.First);
    });
}

Result<void> fromJson(const JsonObjectReader& in, DeviceTrust& t) {
    return in.fields(jsonField("fp", t.FP), jsonField("level", t.Level), jsonField("first", t.First));
}

void toJson(JsonWriter& w, const SeenMsg& m) {
    w.object([&] {
        w.member("body", m.Body);
        w.member("warn", m.Warn, Omit::whenEmpty);
        w.member("ts", m.TS);
        w.member("jid", m.JID, Omit::whenEmpty);
        w.member("sid", m.SID, Omit::whenEmpty);
        w.member("out", m.Out, Omit::whenEmpty);
        w.member("other", m.Other, Omit::whenEmpty);
    });
}

Result<void> fromJson(const JsonObjectReader& in, SeenMsg& m) {
    return in.fields(jsonField("body", m.Body), jsonField("warn", m.Warn), jsonField("ts", m.TS),
                     jsonField("jid", m.JID), jsonField("sid", m.SID), jsonField("out", m.Out),
                     jsonField("other", m.Other));
}

void trimSeen(std::map<std::string, SeenMsg>& seen, std::size_t above, std::size_t keep) {
    if (seen.size() <= above) return;
    std::vector<std::pair<Time, std::string>> byAge;
    byAge.reserve(seen.size());
    for (const auto& [k, m] : seen) byAge.emplace_back(m.TS, k);
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first.before(b.first); });
    // With the limits save passes, 4001 entries drop 1001 and keep 3000, so the sort does not run
    // again until the cache has refilled. `keep` must not exceed `above`, or this unsigned
    // subtraction could wrap.
    const std::size_t drop = seen.size() - keep;
    for (std::size_t i = 0; i < drop; ++i) seen.erase(byAge[i].second);
}

void keepSent(std::map<std::string, SeenMsg>& seen, crypto::ByteView payload, SentText text, std::string_view own,
              std::uint32_t self, const Time& now) {
    seen.insert_or_assign(sentKey(payload), SeenMsg{.Body = std::move(text.body), .TS = now, .JID = std::string(own),
                                                    .SID = self, .Out = true, .Other = std::move(text.other)});
}

const SeenMsg* sentBefore(const std::map<std::string, SeenMsg>& seen, crypto::ByteView payload, std::string_view own,
                          std::uint32_t self) {
    auto it = seen.find(sentKey(payload));
    // The key alone is not enough: the entry must also be an outgoing one of this very account and
    // device.
    if (it == seen.end() || it->second.JID != own || it->second.SID != self || !it->second.Out) return nullptr;
    return &it->second;
}

const SeenMsg* readBefore(const std::map<std::string, SeenMsg>& seen, std::string_view key,
                          std::string_view innerXML, const SeenFrom& from) {
    // An empty key goes straight to the lookup by XML. The sender check below covers an entry
    // found either way, and a mismatch under `key` ends the search without trying the XML.
    auto it = key.empty() ? seen.end() : seen.find(std::string(key));
    if (it == seen.end()) it = seen.find(seenKey(innerXML));
    if (it == seen.end()) return nullptr;
    const SeenMsg& m = it->second;
    if (m.JID != from.jid || m.SID != from.sid || m.Out != (from.out == Out::yes)) return nullptr;
    return &m;
}

std::string deviceKey(std::string_view bareJID, std::uint32_t deviceID) {
    // Made a few times per device for every message sent: put together without a format pass.
    char digits[10];
    // Ten digits hold the largest 32-bit id, 4294967295, so the conversion always fits and needs
    // no error check.
    const auto end = std::to_chars(std::begin(digits), std::end(digits), deviceID).ptr;
    std::string key;
    key.reserve(bareJID.size() + 1 + static_cast<std::size_t>(end - digits));
    key.append(bareJID).push_back('/');
    key.append(digits, end);
    return key;
}

Result<std::shared_ptr<OmemoState>> OmemoState::open(const fs::path& dataDir, std::string_view accountID,
                                                     Secrets& secrets, Clock& clock, CreateState create) {
    const fs::path path = dataDir / "omemo" / (std::string(accountID) + ".json");
    const std::string keyName = omemoKeyName(accountID);
    SealingKey key = sealingKey(secrets, keyName, CreateKey::no);
    auto text = readStateFile(path, sealedMagic, key, errOmemoSealedWithoutKey);
    OmemoFile file;
    if (!text) {
        // Only an absent file may lead to a new device. Any other read error is returned, so a
        // file that can't be opened is not replaced by fresh keys.
        if (!text.error().is(ErrorCode::notFound) || create == CreateState::no) return std::unexpected(text.error());
        VELKIN_TRY(account, omemo2::NewAccount(clock.now().utc()));
        file.Account = std::move(account);
        // An existing plain file stays plain: a key is made only together with a new device.
        if (!key) key = sealingKey(secrets, keyName, CreateKey::yes);
    } else {
        // A parser's own words ("unexpected EOF") would tell the user nothing about which file.
        if (auto read = decodeJson(*text, file); !read) {
            return failf("{}: {}", errDamaged, read.error().message());
        }
        // JSON without an account still parses, but account() dereferences the optional unchecked,
        // so such a file must stop here.
        if (!file.Account) return fail(std::string(errNoOmemoKeys));
    }
    const bool fromFile = text.has_value();
    std::shared_ptr<OmemoState> state(new OmemoState(path, key, clock, std::move(file)));
    state->saved_ = fromFile;
    return state;
}

Result<void> OmemoState::save() {
    // Trimmed before writing, so that memory and file hold the same entries.
    trimSeen(file_.Seen, seenAbove, seenTrimTo);
    JsonWriter w(std::move(text_));
    w.value(file_);
    text_ = w.take();
    VELKIN_TRY_VOID(writeStateFile(path_, sealedMagic, key_, text_, sealed_));
    // Reached only after a successful write: a new device whose first save fails still counts as
    // unsaved.
    saved_ = true;
    return {};
}

TrustStep decideTrust(std::map<std::string, DeviceTrust>& trust, std::string_view bareJID, const std::string& key,
                      const std::string& fp, const Time& now) {
    if (auto it = trust.find(key); it != trust.end()) {
        if (it->second.FP == fp) return {{it->second.Level != levelUntrusted, ""}, false};
        // The new fingerprint replaces the old one, even on a verified device. If key A gives way
        // to B, B is refused with a warning, then refused without one when met again; going back
        // to A counts as another change. First stays as it was.
        it->second.FP = fp;
        it->second.Level = levelUntrusted;
        return {{false, "the identity key of this device changed"}, true};
    }
    DeviceTrust record{.FP = fp, .Level = std::string(levelAuto), .First = now};
    std::string warning;
    const std::string prefix = std::string(bareJID) + "/";
    for (auto it = trust.lower_bound(prefix); it != trust.end() && it->first.starts_with(prefix); ++it) {
        if (it->second.Level == levelVerified) {
            record.Level = levelUntrusted;
            warning = "a new device that has not been verified";
            break;
        }
    }
    // Read before the record is moved into the map.
    const bool trusted = record.Level != levelUntrusted;
    trust.emplace(key, std::move(record));
    return {{trusted, warning}, true};
}

Result<void> setTrustLevel(std::map<std::string, DeviceTrust>& trust, const std::string& key, std::string_view level,
                          std::string_view unseen) {
    auto it = trust.find(key);
    if (it == trust.end()) return fail(std::string(unseen));
    // Only the level changes, so the decision applies to the fingerprint last met, which after a
    // key change is the new one.
    it->second.Level = level;
    return {};
}

TrustDecision OmemoState::trustDevice(std::string_view bareJID, std::uint32_t deviceID, crypto::ByteView identityKey) {
    const std::string key = deviceKey(bareJID, deviceID);
    const std::string fp = omemo2::Fingerprint(identityKey);
    std::lock_guard lock(mu_);
    TrustStep step = decideTrust(file_.Trust, bareJID, key, fp, clock_.now().utc());
    if (step.changed) (void)save();  // kept in memory; the next save writes it
    return step.decision;
}

Result<void> OmemoState::setLevel(std::string_view bareJID, std::uint32_t deviceID, std::string_view level) {
    std::lock_guard lock(mu_);
    // Without a record this returns before the save, so nothing is written.
    VELKIN_TRY_VOID(setTrustLevel(file_.Trust, deviceKey(bareJID, deviceID), level, "that device has not been seen yet"));
    return save();
}

}  // namespace velkin::e2e
