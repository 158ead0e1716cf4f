/*
 * Keeps the state that decides whether a message history is set up, enabled and readable, together
 * with the key that opens it. A passphrase becomes a key through Argon2id, using the salt and
 * costs from meta.json, and counts as right when that key opens the sealed check value stored
 * beside them. Opening a store recovers its directory, reads meta.json and then tries a remembered
 * key; failing that, setup or unlocking supplies one. Public operations work on the shared Impl
 * under its mutex, which is not recursive, so the helpers they call must not go back through the
 * public methods.
 */
#include "history/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "history/search_index.h"
#include "platform/files.h"
#include "platform/id.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

using namespace std::chrono_literals;

// The check value seals this text under the key, with the label as associated data; a key
// that opens it back to the same text is the right one.
constexpr std::string_view checkText = "velkin-history-ok";  // 17 bytes
constexpr std::string_view checkLabel = "check";             // 5 bytes
static_assert(checkText.size() == 17 && checkLabel.size() == 5);

// The constructor adds eight hex digits to this to name the store's entry in the credential store.
constexpr std::string_view credentialPrefix = "history-key-";

// A path that does not exist is no error for remove_all, so a store that never wrote anything can
// be reset too.
Result<void> removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return failf("remove {}: {}", path.string(), errnoText(ec.value()));
    return {};
}

}  // namespace

void toJson(JsonWriter& w, const HistStatus& s) {
    w.object([&] {
        w.member("configured", s.configured);
        w.member("encrypted", s.encrypted);
        w.member("enabled", s.enabled);
        w.member("unlocked", s.unlocked);
        w.member("remembered", s.remembered);
        w.member("canRemember", s.canRemember);
    });
}

void toJson(JsonWriter& w, const SearchHit& h) {
    w.object([&] {
        w.member("account", h.account);
        w.member("jid", h.jid);
        w.member("name", h.name);
        w.member("kind", h.kind);
        w.member("msg", h.msg);
    });
}

void toJson(JsonWriter& w, const HistMeta& m) {
    // Empty bytes are written as null, which is how salt and check appear for a plaintext store.
    auto bytesOrNull = [&](std::string_view key, const Bytes& b) {
        w.key(key);
        if (b.empty()) {
            w.null();
        } else {
            w.bytes(b);
        }
    };
    w.object([&] {
        w.member("version", m.version);
        w.member("plaintext", m.plaintext, Omit::whenEmpty);
        bytesOrNull("salt", m.salt);
        w.member("time", m.time);
        w.member("mem", m.mem);
        w.member("threads", m.threads);
        bytesOrNull("check", m.check);
        w.member("enabled", m.enabled);
    });
}

Result<void> fromJson(const JsonObjectReader& in, HistMeta& m) {
    return in.fields(jsonField("version", m.version), jsonField("plaintext", m.plaintext),
                     jsonField("salt", m.salt), jsonField("time", m.time), jsonField("mem", m.mem),
                     jsonField("threads", m.threads), jsonField("check", m.check),
                     jsonField("enabled", m.enabled));
}

// Members are initialised in the order the struct declares them: opt has to stay declared before
// clock, which reads it.
History::Impl::Impl(const fs::path& dataDir_, Remembering remembering, HistoryOptions options)
    : dataDir(dataDir_), dir(dataDir_ / "history"), opt(std::move(options)),
      clock(opt.clock ? opt.clock : &systemClock()), allowRemember(remembering == Remembering::allowed) {
    // The name depends on the path as it is spelled: four digest bytes give eight hex digits, as
    // in history-key-1a2b3c4d. Opening the same directory under another path looks for another
    // entry and finds no remembered key.
    const Digest256 digest = sha256(asBytes(dataDir.string()));
    keyUser = std::string(credentialPrefix) + hexEncode(std::span(digest).first(4));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one worker.
    if (opt.workers == 0) opt.workers = std::max(1u, std::thread::hardware_concurrency());
}

// Salt and costs come from the given metadata, not from the current options, so a passphrase gives
// its old key again only while those stored values stay as they were.
Result<HistoryKey> History::Impl::derive(std::string_view passphrase, const HistMeta& m) const {
    auto raw = argon2id(asBytes(passphrase), m.salt, {.passes = m.time, .memoryKiB = m.mem, .lanes = m.threads},
                        sizeof(HistoryKey));
    if (!raw) return failWrap(std::move(raw.error()), "derive history key");
    HistoryKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
}

void History::Impl::setKey(const HistoryKey& k) {
    key = k;
    // Names and contents of the files change with the key.
    clearCache();
}

Result<Bytes> History::Impl::seal(std::span<const std::uint8_t> plain, std::string_view ad) const {
    if (!key) return fail("history is locked");
    return sealWithRandomNonce(*key, plain, asBytes(ad));
}

Result<Bytes> History::Impl::open(std::span<const std::uint8_t> sealed, std::string_view ad) const {
    if (sealed.size() < xchachaNonceSize) return fail("short record");
    if (!key) return fail("history is locked");
    return openSealed(*key, sealed, asBytes(ad));
}

// Tests a candidate without touching the key in use, so a wrong one costs neither the current key
// nor the cache.
bool History::Impl::verify(const HistoryKey& k) const {
    if (!meta) return false;
    auto opened = openSealed(k, meta->check, asBytes(checkLabel));
    return opened && constantTimeEqual(*opened, asBytes(checkText));
}

// Needs meta to be set. The directory is made first because at the first setup it may not exist
// yet.
Result<void> History::Impl::saveMeta() {
    if (auto ok = makeDirs(dir); !ok) return ok;
    return replaceFile(dir / "meta.json", toJsonText(*meta));
}

// Whatever goes wrong here just leaves the store locked, to be opened by passphrase. The entry
// must decode to exactly one key and pass verify, since one left from an earlier setup at this
// path would not fit the present salt.
void History::Impl::tryKeychain() {
    if (!meta || meta->plaintext || !allowRemember || !opt.credentials) return;
    auto value = opt.credentials->lookup(keyUser);
    if (!value) return;
    auto raw = hexDecode(*value);
    if (!raw || raw->size() != sizeof(HistoryKey)) return;
    HistoryKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    if (verify(k)) setKey(k);
}

// Meta is assigned only once the check value is sealed, and a failure to save takes back both meta
// and key, so a failed setup can simply be tried again.
Result<void> History::Impl::setupLocked(std::string_view passphrase, Remembering remember) {
    if (meta) return fail("history is already set up; reset it first to choose a new passphrase");
    if (runeCount(passphrase) < 10) return fail("passphrase must be at least 10 characters");
    HistMeta m;
    m.version = 1;
    m.salt.resize(16);
    randomBytes(m.salt);
    // The costs are stored with the salt so that later unlocks repeat them even when the options
    // for new keys have changed.
    m.time = opt.newKeyParams.passes;
    m.mem = opt.newKeyParams.memoryKiB;
    m.threads = static_cast<std::uint8_t>(opt.newKeyParams.lanes);
    m.enabled = true;
    VELKIN_TRY(k, derive(passphrase, m));
    // The key has to be in place before the next step, because seal uses the member and not a
    // parameter.
    setKey(k);
    auto check = seal(asBytes(checkText), checkLabel);
    if (!check) {
        key.reset();
        return std::unexpected(std::move(check.error()));
    }
    m.check = std::move(*check);
    meta = std::move(m);
    damaged = false;
    if (auto ok = saveMeta(); !ok) {
        meta.reset();
        key.reset();
        return ok;
    }
    // Remembering needs both the caller's wish and the store's permission. A failure to store the
    // key is ignored: the setup stands, and the passphrase is asked for next time.
    if (remember == Remembering::allowed && allowRemember && opt.credentials) {
        (void)opt.credentials->store(keyUser, hexEncode(*key));
    }
    return {};
}

// With no salt, check value or key to make, the store is usable as soon as its metadata is saved.
Result<void> History::Impl::setupPlainLocked() {
    if (meta) return fail("history is already configured");
    meta = HistMeta{.version = 1, .plaintext = true, .enabled = true};
    damaged = false;
    if (auto ok = saveMeta(); !ok) {
        meta.reset();
        return ok;
    }
    return {};
}

// A plaintext store succeeds whatever is passed. For an encrypted one the passphrases are tried in
// order, each at the price of a full derivation; an empty list ends like a wrong passphrase, pause
// included.
Result<void> History::Impl::unlockLocked(std::span<const std::string> passphrases) {
    if (!meta) return fail("history is not set up");
    if (meta->plaintext) return {};
    // Checked before deriving, as these values set how much work and memory Argon2id takes: at
    // most 10 passes and 262144 KiB, which is 256 MiB. Parameters for new keys must lie within the
    // same limits, or the store they set up could not be unlocked again.
    const bool inBounds = meta->salt.size() >= 16 && meta->time >= 1 && meta->time <= 10 && meta->mem >= 8 &&
                          meta->mem <= 262144 && meta->threads >= 1 && meta->threads <= 16;
    if (damaged || !inBounds) return fail("invalid history metadata; restore your backup");
    std::optional<HistoryKey> opened;
    for (const std::string& passphrase : passphrases) {
        VELKIN_TRY(k, derive(passphrase, *meta));
        if (verify(k)) {
            opened = std::move(k);
            break;
        }
    }
    if (!opened) {
        // Slows down guessing; the lock stays held so that parallel attempts wait too.
        clock->sleepFor(500ms);
        return fail("incorrect passphrase");
    }
    const HistoryKey& k = *opened;
    // Unlocking again with the same key skips setKey and so keeps the cache.
    if (key != k) setKey(k);
    // Both steps need the key set above: waiting forgettings are applied first, then the messages
    // held back while locked are written.
    applyLaterLocked();
    flushLocked();
    return {};
}

History::Impl::~Impl() = default;

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
History::~History() = default;

// Hands back a store even when recovery fails. Its placeholder metadata is then encrypted,
// disabled and without salt, so setup is refused as already done and unlocking reports invalid
// metadata until Reset.
std::unique_ptr<History> History::OpenHistory(const fs::path& dataDir, Remembering remembering,
                                              HistoryOptions options) {
    auto impl = std::make_unique<Impl>(dataDir, remembering, std::move(options));
    // The returns below move only the pointer; the Impl and its mutex stay where they are, so the
    // guard still refers to a live mutex when it is released.
    std::lock_guard lock(impl->mu);
    if (auto ok = recoverHistory(impl->dir); !ok) {
        logf("history: {}", ok.error());
        impl->meta = HistMeta{.version = 1};
        impl->damaged = true;
        return std::unique_ptr<History>(new History(std::move(impl)));
    }
    if (auto text = readFile(impl->dir / "meta.json"); text) {
        HistMeta m;
        // An encrypted store without a salt is not accepted, since no key could be derived for it;
        // a plaintext one needs none.
        if (decodeJson(*text, m) && (m.plaintext || !m.salt.empty())) impl->meta = std::move(m);
    }
    impl->tryKeychain();
    return std::unique_ptr<History>(new History(std::move(impl)));
}

// A store that is enabled but locked reports holding as well; one that is not set up or is
// disabled reports neither.
History::Saving History::SavingNow() {
    std::lock_guard lock(impl_->mu);
    const Impl& s = *impl_;
    if (!s.meta || !s.meta->enabled) return {};
    return Saving{.enabled = true, .holding = !s.usable()};
}

HistStatus History::Status() {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    HistStatus st;
    if (!s.meta) return st;
    st.configured = true;
    st.encrypted = !s.meta->plaintext;
    st.enabled = s.meta->enabled;
    st.unlocked = s.meta->plaintext || s.key.has_value();
    st.canRemember = s.allowRemember && st.encrypted;
    // Asks the credential store on each call, but only when remembering is possible at all.
    st.remembered = st.canRemember && s.opt.credentials && s.opt.credentials->lookup(s.keyUser).has_value();
    return st;
}

Result<void> History::Setup(std::string_view passphrase, Remembering remember) {
    std::lock_guard lock(impl_->mu);
    return impl_->setupLocked(passphrase, remember);
}

Result<void> History::SetupPlain() {
    std::lock_guard lock(impl_->mu);
    return impl_->setupPlainLocked();
}

Result<void> History::Unlock(std::string_view passphrase) {
    // The copy gives the other overload a list of one string to point at, and it lives until that
    // call returns.
    const std::string one(passphrase);
    return Unlock(std::span(&one, 1));
}

Result<void> History::Unlock(std::span<const std::string> passphrases) {
    std::lock_guard lock(impl_->mu);
    return impl_->unlockLocked(passphrases);
}

// Pending messages and a remembered key are left alone, so the next OpenHistory may unlock the
// store by itself. A plaintext store stays readable and only loses its cache.
void History::Lock() {
    std::lock_guard lock(impl_->mu);
    impl_->key.reset();
    impl_->clearCache();
}

Result<void> History::SetEnabled(bool on) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (!s.meta) return fail("history is not set up");
    // A damaged store knows neither salt nor check value; saving its meta.json would replace
    // one on disk that may still hold them.
    if (s.damaged) return fail("invalid history metadata; restore your backup");
    s.meta->enabled = on;
    // Messages held back while locked are dropped, so a later unlock does not write them after
    // history was switched off.
    if (!on) s.pending.clear();
    return s.saveMeta();
}

// Turning it on needs an unlocked store and reports a failed save; turning it off works while
// locked and ignores a failed removal.
Result<void> History::Remember(bool on) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    if (s.meta && s.meta->plaintext) return fail("unencrypted history has no key to remember");
    if (!s.allowRemember) return fail("remembering the key isn't available on a shared server");
    if (on) {
        if (!s.key) return fail("unlock history first");
        if (!s.opt.credentials) return fail("no credential store");
        return s.opt.credentials->store(s.keyUser, hexEncode(*s.key));
    }
    if (s.opt.credentials) (void)s.opt.credentials->remove(s.keyUser);
    return {};
}

// State in memory and the remembered key go before the files, so if a removal fails the store
// already counts as not set up, and calling this again retries the removal.
Result<void> History::Reset() {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    s.meta.reset();
    s.damaged = false;
    s.key.reset();
    s.pending.clear();
    // The forgotten keys go with their file: what this process refuses stays what a restart
    // would refuse.
    s.forgot.reset();
    s.later.reset();
    s.clearCache();
    if (s.opt.credentials) (void)s.opt.credentials->remove(s.keyUser);
    // Appending with += adds no separator, so these are siblings such as history.migration-old,
    // not entries inside the history directory, and removing that directory would not take them
    // along.
    for (const char* suffix : {".migration-old", ".migration-new"}) {
        fs::path p = s.dir;
        p += suffix;
        if (auto ok = removeTree(p); !ok) return ok;
    }
    return removeTree(s.dir);
}

}  // namespace velkin
