// Forgetting single messages: the forgotten-id digests that keep archive copies out, the
// rewrite of a file without the message, and forgettings that wait for the key.
#include <sys/stat.h>

#include <algorithm>

#include "history/store.h"
#include "platform/files.h"

namespace velkin {
namespace {

constexpr std::string_view forgottenFile = "forgotten.json";

std::string digest32(std::string_view text) {
    const Digest256 d = sha256(asBytes(text));
    return hexEncode(std::span(d).first(16));
}

std::string forgotKey(std::string_view acct, std::string_view id) {
    std::string text = "forget|";
    text.append(acct).append("|").append(id);
    return digest32(text);
}

// Digests of a waiting forgetting: they tie a value to one conversation without naming it.
std::string laterDigest(std::string_view acct, std::string_view jid, std::string_view value) {
    std::string text = "forget-later|";
    text.append(acct).append("|").append(jid).append("|").append(value);
    return digest32(text);
}

std::vector<const std::string*> idsOf(const Msg& m) {
    std::vector<const std::string*> ids;
    for (const std::string* id : {&m.ID, &m.MID, &m.OID}) {
        if (!id->empty()) ids.push_back(id);
    }
    return ids;
}

// A stored message s is the forgotten message m: the same local id, or any raw id of one
// equal to any raw id of the other, across fields.
bool sameMessage(const Msg& s, const Msg& m) {
    if (!s.UID.empty() && s.UID == m.UID) return true;
    for (const std::string* a : idsOf(s)) {
        for (const std::string* b : idsOf(m)) {
            if (*a == *b) return true;
        }
    }
    return false;
}

}  // namespace

void toJson(JsonWriter& w, const LaterForget& f) {
    w.object([&] {
        w.member("conv", f.conv);
        w.member("uid", f.uid, Omit::whenEmpty);
        w.member("ids", f.ids);
    });
}

Result<void> fromJson(const JsonObjectReader& in, LaterForget& f) {
    return in.fields(jsonField("conv", f.conv), jsonField("uid", f.uid), jsonField("ids", f.ids));
}

void History::Impl::loadForgotLocked() {
    if (forgot) return;
    forgot.emplace();
    auto text = velkin::readFile(dir / forgottenFile);
    if (!text) return;
    std::vector<std::string> keys;
    if (decodeJson(*text, keys)) forgot->insert(keys.begin(), keys.end());
}

bool History::Impl::forgottenLocked(std::string_view acct, const Msg& msg) {
    loadForgotLocked();
    for (const std::string* id : idsOf(msg)) {
        if (forgot->contains(forgotKey(acct, *id))) return true;
    }
    return false;
}

void History::Impl::saveForgotLocked() {
    std::vector<std::string> keys(forgot->begin(), forgot->end());
    std::sort(keys.begin(), keys.end());
    if (!makeDirs(dir)) return;
    // Written through a temporary file: a crash in the middle must not lose every key.
    (void)replaceFile(dir / forgottenFile, toJsonText(keys));
}

void History::Impl::loadLaterLocked() {
    if (later) return;
    later.emplace();
    auto text = velkin::readFile(dir / laterFile);
    if (!text) return;
    std::vector<LaterForget> list;
    if (decodeJson(*text, list)) *later = std::move(list);
}

void History::Impl::saveLaterLocked() {
    const fs::path path = dir / laterFile;
    if (later->empty()) {
        (void)removeFile(path);
        return;
    }
    if (!makeDirs(dir)) return;
    (void)replaceFile(path, toJsonText(*later));
}

template <class Test>
Removal History::Impl::rewriteWithout(const std::string& name, Test&& test) {
    const CachedFile* file = derivedFile(name);
    if (file == nullptr || !file->conv.meta) return {};
    std::vector<std::uint32_t> keep;
    keep.reserve(file->size());
    for (std::uint32_t i = 0; i < file->size(); ++i) {
        if (!test(file->at(i))) keep.push_back(i);
    }
    const std::size_t removed = file->size() - keep.size();
    if (removed == 0) return {};
    return rewriteFile(name, *file, keep, removed);
}

// Applies the forgettings made while the key was missing, now that it is here: every file
// is read once, and each is rewritten without the messages its conversation's entries name.
void History::Impl::applyLaterLocked() {
    loadLaterLocked();
    if (later->empty()) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".log") && entry.is_regular_file(ec)) names.push_back(std::move(name));
    }
    if (ec) return;
    std::vector<LaterForget> failed;
    for (const std::string& name : names) {
        const CachedFile* file = derivedFile(name);
        if (file == nullptr || !file->conv.meta) continue;
        const ConvMeta meta = *file->conv.meta;
        const std::string conv = laterDigest(meta.acct, meta.jid, "");
        std::vector<const LaterForget*> mine;
        for (const LaterForget& f : *later) {
            if (f.conv == conv) mine.push_back(&f);
        }
        if (mine.empty()) continue;
        auto test = [&](const Msg& s) {
            const std::string uid = s.UID.empty() ? "" : laterDigest(meta.acct, meta.jid, "uid:" + s.UID);
            std::vector<std::string> ids;
            for (const std::string* id : idsOf(s)) ids.push_back(laterDigest(meta.acct, meta.jid, "id:" + *id));
            for (const LaterForget* f : mine) {
                if (!uid.empty() && uid == f->uid) return true;
                for (const std::string& id : ids) {
                    if (std::find(f->ids.begin(), f->ids.end(), id) != f->ids.end()) return true;
                }
            }
            return false;
        };
        Removal r = rewriteWithout(name, test);
        if (!r.result) {
            for (const LaterForget* f : mine) failed.push_back(*f);
        }
        settleCache();
    }
    *later = std::move(failed);
    saveLaterLocked();
}

bool History::Forgotten(const std::string& account, const Msg& msg) {
    std::lock_guard lock(impl_->mu);
    return impl_->forgottenLocked(account, msg);
}

Removal History::Forget(const std::string& account, const std::string& jid, const Msg& msg) {
    std::lock_guard lock(impl_->mu);
    Impl& s = *impl_;
    s.loadForgotLocked();
    const auto ids = idsOf(msg);
    for (const std::string* id : ids) s.forgot->insert(forgotKey(account, *id));
    std::erase_if(s.pending,
                  [&](const PendingRec& p) { return p.acct == account && p.jid == jid && sameMessage(p.msg, msg); });
    if (!s.meta) return {};
    if (!ids.empty()) s.saveForgotLocked();
    if (s.usable()) {
        Removal r = s.rewriteWithout(s.fileFor(account, jid), [&](const Msg& stored) { return sameMessage(stored, msg); });
        s.settleCache();
        return r;
    }
    if (s.damaged) return {};
    // Locked: the file cannot be read now. The forgetting waits on disk for the next unlock,
    // so that the message does not come back with it.
    s.loadLaterLocked();
    LaterForget f{.conv = laterDigest(account, jid, "")};
    if (!msg.UID.empty()) f.uid = laterDigest(account, jid, "uid:" + msg.UID);
    for (const std::string* id : ids) f.ids.push_back(laterDigest(account, jid, "id:" + *id));
    s.later->push_back(std::move(f));
    s.saveLaterLocked();
    return {};
}

}  // namespace velkin
