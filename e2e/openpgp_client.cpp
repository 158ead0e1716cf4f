/*
 * Keeps one account's OpenPGP messaging going: keys come from PEP nodes through `keysOf`, which
 * feeds sending, receiving, the panel and the check of the own published key. Outgoing text passes
 * the trust and usability filters before it is signed and encrypted; incoming text is decrypted,
 * checked for its recipient, trust and time, then reduced to plain text. State is opened lazily
 * and shared under `mu_`, and that lock is released before anything that can wait on the server or
 * on the worker's queue. The worker runs deferred jobs in order, and once stopped it hands each
 * waiting one to its `dropped` callback.
 */
#include "e2e/openpgp_client.h"

#include <algorithm>

#include "accounts/conn.h"
#include "core/app.h"
#include "e2e/received.h"
#include "messages/send.h"
#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "platform/xml.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin::e2e {
namespace {

namespace ns = xmpp::ns;
using namespace std::chrono_literals;

// Compared with a strict less-than: an entry stored at 12:00 still serves at 12:09 and is fetched
// again at 12:10.
constexpr auto keysFresh = 10min;
constexpr auto farOff = 48h;

// The one form used for cache keys, trust lookups and recipient checks. Skipping it would give the
// same contact two entries when case or resource differ.
std::string lowerBare(std::string_view jid) { return toLower(bareOf(jid)); }

EncResult failed(std::string_view reason) { return unreadable("openpgp", reason); }

// Only these four blanks go. Any other stray character stays in and is left for the Base64 decoder
// to refuse.
std::string withoutBlanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

// One entry of a published key list.
struct Listed {
    std::string fingerprint;  // as listed
    std::string date;
};

// Unparsable text and a wrong root both give an empty list, so callers see no keys rather than an
// error. Fingerprints come back unchecked and in their listed case; callers test for 40 characters
// and convert to upper case themselves.
std::vector<Listed> readKeyList(std::string_view itemXML) {
    std::vector<Listed> out;
    auto doc = parseLenient(itemXML);
    if (!doc || doc->root.name.local != "public-keys-list") return out;
    for (const XmlNode& entry : doc->root.children) {
        if (entry.name.local != "pubkey-metadata") continue;
        out.push_back({std::string(entry.attr("v4-fingerprint")), std::string(entry.attr("date"))});
    }
    return out;
}

}  // namespace

std::optional<ox::Key> readKeyItem(std::string_view itemXML, std::string_view fingerprint, std::string_view bareJID) {
    auto doc = parseLenient(itemXML);
    if (!doc || doc->root.name.local != "pubkey") return std::nullopt;
    const XmlNode* data = doc->root.child("data");
    // The limit is tested on the raw text, before blanks are removed and anything is decoded, so
    // padding counts: 524288 characters pass, 524289 do not.
    if (!data || data->text.size() > OpenPgpClient::maxKeyData) return std::nullopt;
    auto bytes = base64Decode(withoutBlanks(data->text));
    if (!bytes || bytes->empty()) return std::nullopt;
    auto key = ox::ReadKey(*bytes);
    // The fingerprint ties the key to its list entry and the user id ties it to the JID. The
    // comparison is exact, which is why `keysOf` passes the fingerprint in upper case.
    if (!key || key->fingerprint() != fingerprint || !ox::HasUserID(*key, ox::UserID(bareJID))) return std::nullopt;
    return std::move(*key);
}

// ---- html2text ----

std::string html2text(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '<') {
            // Tested before the general tag case, since both begin with '<'. The opener is 9
            // characters long: for "<![CDATA[a<b]]>" `end` is 12, the 3 characters from 9 are
            // copied as they stand, and reading resumes at 15.
            if (in.substr(i).starts_with("<![CDATA[")) {
                const auto end = in.find("]]>", i + 9);
                if (end == std::string_view::npos) break;
                out.append(in.substr(i + 9, end - i - 9));
                i = end + 3;
                continue;
            }
            if (in.substr(i).starts_with("<!--")) {
                // The search starts after the opener, so the dashes of "<!--" cannot also serve as
                // the start of the closing "-->".
                const auto end = in.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                i = end + 3;
                continue;
            }
            // A tag: up to its '>' outside quoted attribute values.
            char quote = 0;
            // `quote` holds the character that opened the value, so the other kind of quote inside
            // it is ignored. In "<b class='x>y'>" the '>' at 11 is skipped and the loop stops at
            // 14.
            std::size_t j = i + 1;
            for (; j < in.size(); ++j) {
                if (quote) {
                    if (in[j] == quote) quote = 0;
                } else if (in[j] == '"' || in[j] == '\'') {
                    quote = in[j];
                } else if (in[j] == '>') {
                    break;
                }
            }
            if (j >= in.size()) break;
            i = j + 1;
            continue;
        }
        if (c == '&') {
            // An entity that is unknown or malformed is left as it is, like a lenient reader does.
            const auto end = in.find(';', i);
            // Bounds the distance from '&' to ';', so a bare ampersand in running text is not
            // paired with a semicolon far behind it. A name can have at most 11 characters.
            if (end == std::string_view::npos || end - i > 12) {
                out.push_back(c);
                ++i;
                continue;
            }
            const std::string_view name = in.substr(i + 1, end - i - 1);
            if (name == "lt") {
                out.push_back('<');
            } else if (name == "gt") {
                out.push_back('>');
            } else if (name == "amp") {
                out.push_back('&');
            } else if (name == "quot") {
                out.push_back('"');
            } else if (name == "apos") {
                out.push_back('\'');
            } else if (name.starts_with('#') && name.size() > 1) {
                // For "&#x42;" the name is "#x42" and the digits are "42": `cp` goes 0, 4, 66,
                // which is 'B'.
                const bool hex = name[1] == 'x' || name[1] == 'X';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                std::uint32_t cp = 0;
                bool good = !digits.empty();
                for (const char d : digits) {
                    int v = -1;
                    if (d >= '0' && d <= '9') v = d - '0';
                    if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
                    if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
                    // Testing `cp` before it is multiplied keeps the sum within 32 bits, however
                    // many digits follow: at most 0x10FFFF * 16 + 15. The last digit can still
                    // push it past the limit, so the range is tested again after the loop.
                    if (v < 0 || cp > 0x10FFFF) {
                        good = false;
                        break;
                    }
                    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                }
                // Zero, surrogates and values past 0x10FFFF are not characters that can be encoded
                // here, so the reference stays as literal text.
                if (!good || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    out.push_back(c);
                    ++i;
                    continue;
                }
                appendRune(out, static_cast<char32_t>(cp));
            } else {
                // Only the '&' is emitted and the rest is read again, so a real entity further on
                // still resolves: "&x&lt;" becomes "&x<".
                out.push_back(c);
                ++i;
                continue;
            }
            // Continues behind the ';' and never rereads the output, so "&amp;lt;" yields "&lt;"
            // and not '<'.
            i = end + 1;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// ---- the worker ----

PgpWorker::~PgpWorker() { stop(); }

void PgpWorker::defer(Job job, Job dropped) {
    std::unique_lock lock(mu_);
    // Started under the lock, so two first callers cannot create two threads, and not at all once
    // closed.
    if (!closed_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Holds the caller back while the queue is full. `room_` must be at least 1, or the wait could
    // end only through `stop`.
    changed_.wait(lock, [&] { return closed_ || queue_.size() < room_; });
    if (closed_) {
        // The callback runs without the lock, so it may itself call into the worker.
        lock.unlock();
        dropped();
        return;
    }
    queue_.push_back({std::move(job), std::move(dropped)});
    // One condition variable serves both the thread and callers waiting for room. Waking a single
    // waiter could pick another caller and leave the job unnoticed.
    changed_.notify_all();
}

void PgpWorker::run() {
    for (;;) {
        // Declared inside the loop so that the job and all it captured are destroyed before the
        // next wait.
        Job job;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            // Closing wins over a filled queue: no further job starts, and those still waiting
            // belong to `stop`.
            if (closed_) return;
            job = std::move(queue_.front().job);
            queue_.pop_front();
            changed_.notify_all();  // a place is free
        }
        job();
    }
}

void PgpWorker::stop() {
    std::deque<Queued> left;
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Queue and thread are taken out under the lock, so each dropped job is reported once. A
        // second call, such as the destructor's, finds both empty and returns.
        left.swap(queue_);
        thread.swap(thread_);
        changed_.notify_all();
    }
    // Reported before the join, so waiting jobs are accounted for even while the running one takes
    // long.
    for (Queued& q : left) q.dropped();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a job stopped its own connection; the thread ends after it
    } else {
        thread.join();
    }
}

// ---- the client ----

OpenPgpClient::OpenPgpClient(Conn& conn) : conn_(conn) {}

Result<std::shared_ptr<OpenPgpState>> OpenPgpClient::state() {
    // Asked on each call, so a state opened earlier is not handed out after OpenPGP is turned off.
    if (!conn_.pgpOn()) return fail(std::string(errPgpOff));
    // Held across the opening, so that simultaneous first callers end up sharing one state object.
    std::lock_guard lock(mu_);
    if (!pg_) {
        App& app = conn_.app();
        VELKIN_TRY(made, OpenPgpState::open(app.dirPath, conn_.accountID(), conn_.ownBare(), app.store().secrets(),
                                            conn_.clock(), CreateState::yes));
        pg_ = std::move(made);
    }
    return pg_;
}

void OpenPgpClient::takeOver(OpenPgpClient& previous) {
    // Locks both mutexes together without a deadlock, whatever order another thread takes them in.
    std::scoped_lock both(previous.mu_, mu_);
    if (!pg_) pg_ = std::move(previous.pg_);
    // An entry already fetched here wins over the inherited one. Inherited entries keep their
    // original time, so the move does not extend their ten minutes.
    for (auto& [jid, cached] : previous.keys_) keys_.try_emplace(jid, std::move(cached));
    previous.keys_.clear();
}

void OpenPgpClient::systemLine(std::string text) {
    const Account account = conn_.cfgCopy();
    conn_.app().logEvent(Event{.Kind = "system", .Acct = conn_.accountID(), .Name = account.JID,
                               .Text = "OpenPGP: " + text});
}

// ---- keys ----

void OpenPgpClient::setup() {
    auto opened = state();
    if (!opened) {
        // OpenPGP being off is an ordinary setting and stays silent; other failures are shown.
        if (opened.error().message() != errPgpOff) systemLine(opened.error().message());
        return;
    }
    // The first star unwraps the result, the second the shared pointer. `opened` keeps the state
    // alive for as long as `st` is used.
    OpenPgpState& st = **opened;
    bool own = false;
    {
        auto lock = st.lock();
        // Copied out so that the state's lock is released before the requests below.
        own = st.file().Own;
    }
    if (own) {
        // Forced, because the cache could still show a key that has since gone from the server. If
        // the read fails, or the own key is not among those that check out, control falls through
        // to publishing.
        auto listed = keysOf(conn_.ownBare(), Force::yes);
        if (listed && std::any_of(listed->begin(), listed->end(),
                                  [&](const ox::Key& k) { return k.fingerprint() == st.fingerprint(); })) {
            return;
        }
    }
    if (auto published = publish(st); !published) {
        logf("openpgp: publishing for {}: {}", prefixRunes(conn_.accountID(), 4), published.error().message());
        systemLine("could not publish the key: " + published.error().message());
    }
}

Result<void> OpenPgpClient::publish(OpenPgpState& st) {
    const std::string fp = st.fingerprint();
    const std::string date = conn_.clock().now().utc().rfc3339();
    XmlWriter key;
    key.open("pubkey", {{"xmlns", ns::openpgp}}).element("data", base64Encode(ox::PublicBytes(st.own()))).close();
    // The key goes up before the list, so the list does not name a key that failed to publish.
    VELKIN_TRY_VOID(pepPublish(conn_, std::string(pgpKeysNode) + ":" + fp, date, key.take(), "1"));

    XmlWriter list;
    list.open("public-keys-list", {{"xmlns", ns::openpgp}});
    // First in the list, so a reader that stops after a fixed number of keys still reaches it.
    list.empty("pubkey-metadata", {{"v4-fingerprint", fp}, {"date", date}});
    if (auto items = pepItems(conn_, "", pgpKeysNode, ""); items && !items->empty()) {
        for (const Listed& other : readKeyList(items->front().xml)) {
            // Compared in upper case, so an older entry for the own key in another case is not
            // written a second time.
            if (other.fingerprint.size() != 40 || toUpper(other.fingerprint) == fp) continue;
            list.empty("pubkey-metadata", {{"v4-fingerprint", toUpper(other.fingerprint)}, {"date", other.date}});
        }
    }
    VELKIN_TRY_VOID(pepPublish(conn_, pgpKeysNode, "current", list.close().take(), "1"));
    // Reached only after both publications succeeded; `setup` relies on this flag to decide
    // whether checking the list is enough.
    auto lock = st.lock();
    st.file().Own = true;
    return st.save();
}

Result<std::vector<ox::Key>> OpenPgpClient::keysOf(std::string_view jid, Force force) {
    const std::string bare = lowerBare(jid);
    // Taken before the requests, so the age of an entry includes the time spent fetching it.
    const Time now = conn_.clock().now();
    if (force == Force::no) {
        std::lock_guard lock(mu_);
        if (auto it = keys_.find(bare); it != keys_.end() && now.since(it->second.at) < keysFresh) {
            return it->second.keys;
        }
    }
    const bool own = bare == conn_.ownBare();
    // An empty address stands for the own account, as in `publish`.
    const std::string_view to = own ? std::string_view() : std::string_view(bare);
    std::vector<ox::Key> keys;
    auto items = pepItems(conn_, to, pgpKeysNode, "");
    if (!items) {
        // No list: the node doesn't exist (servers say item-not-found, or forbidden on another
        // account's, as Prosody does); either way no key to encrypt to.
        const std::string& why = items.error().message();
        const bool none = why.find("item-not-found") != std::string::npos ||
                          (!own && why.find("forbidden") != std::string::npos);
        // Other errors are returned without touching the cache, so a passing failure is not
        // remembered as having no keys.
        if (!none) return std::unexpected(items.error());
    } else if (!items->empty()) {
        for (const Listed& entry : readKeyList(items->front().xml)) {
            // Counts keys that passed the checks; skipped entries do not use up a place.
            if (keys.size() >= maxKeys) break;
            const std::string fp = toUpper(entry.fingerprint);
            if (fp.size() != 40) continue;
            auto item = pepItems(conn_, to, std::string(pgpKeysNode) + ":" + fp, "");
            // An unreadable item costs only that key, not the rest of the list.
            if (!item || item->empty()) continue;
            if (auto key = readKeyItem(item->front().xml, fp, bare)) keys.push_back(std::move(*key));
        }
    }
    std::lock_guard lock(mu_);
    // An empty answer is cached too. The cache keeps its own copy, so callers such as `send` may
    // move keys out of what they get.
    keys_[bare] = Cached{keys, now};
    return keys;
}

bool OpenPgpClient::supported(std::string_view jid) {
    if (!conn_.pgpOn()) return false;
    // Can wait on the server when the cached entry is missing or stale.
    auto keys = keysOf(jid, Force::no);
    return keys && std::any_of(keys->begin(), keys->end(), [](const ox::Key& k) { return ox::Usable(k); });
}

void OpenPgpClient::forget(const std::string& bareJID) {
    std::lock_guard lock(mu_);
    // The JID is used as it comes, so it must already be bare and in lower case to match an entry.
    keys_.erase(bareJID);
}

bool OpenPgpClient::keysCached(Out out, const xmpp::Chat& chat) {
    // With OpenPGP off nothing is fetched: the message is failed at once.
    if (!conn_.pgpOn()) return true;
    const std::string signer = out == Out::yes ? conn_.ownBare() : lowerBare(chat.Remote);
    const Time now = conn_.clock().now();
    std::lock_guard lock(mu_);
    auto it = keys_.find(signer);
    // An empty entry counts as not cached because `receive` would answer it with a forced fetch,
    // which belongs on the worker.
    return it != keys_.end() && now.since(it->second.at) < keysFresh && !it->second.keys.empty();
}

// ---- messages ----

Result<void> OpenPgpClient::send(std::string_view peer, std::string_view id, std::string_view content,
                                 FallbackBody fallback) {
    VELKIN_TRY(opened, state());
    OpenPgpState& st = *opened;
    const std::string jid = lowerBare(peer);
    VELKIN_TRY_PREFIX(keys, keysOf(jid, Force::no), "could not read their keys");
    std::vector<ox::Key> recipients;
    std::size_t untrusted = 0;
    for (ox::Key& key : keys) {
        // Trust is asked before usability, so a distrusted key is counted even if it could not
        // encrypt. With one distrusted and one unusable key, the error below is the one about
        // trust.
        if (!st.trustKey(jid, ox::Fingerprint(key)).trusted) {
            ++untrusted;
            continue;
        }
        if (ox::Usable(key)) recipients.push_back(std::move(key));
    }
    // Must come before the own key is added: the list would never be empty afterwards, and a
    // message the contact cannot read would go out.
    if (recipients.empty()) {
        if (untrusted > 0) {
            const Error untrustedKeys = errKeysNotTrusted();
            return fail(untrustedKeys.message() + ": none of their keys can be used", untrustedKeys.code());
        }
        return fail("none of their keys can be used (no usable key published)");
    }
    // Lets the account read its own message, which `receive` decrypts with this same key.
    recipients.push_back(st.own());
    VELKIN_TRY(sealed, ox::Encrypt(st.own(), recipients, jid, content));
    conn_.app().enclog.add(EncLogEntry{.Acct = conn_.accountID(), .Dir = "send", .Proto = "openpgp", .JID = jid,
                                       .Status = "info", .Text = "signcrypted message", .Raw = sealed});
    XmlWriter w;
    w.open("message", {{"to", jid}, {"type", "chat"}, {"id", id}});
    if (fallback == FallbackBody::yes) w.element("body", "This message is encrypted using OpenPGP.");
    // Asks servers to archive the message, which they might otherwise skip when it has no body.
    w.empty("store", {{"xmlns", ns::hints}});
    w.empty("encryption", {{"xmlns", ns::eme}, {"namespace", ns::openpgp}, {"name", "OpenPGP"}});
    w.element("openpgp", {{"xmlns", ns::openpgp}}, sealed);
    w.empty("origin-id", {{"xmlns", ns::stanzaID}, {"id", id}});
    return conn_.rawMessage(peer, id, w.close().take());
}

EncResult OpenPgpClient::receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat) {
    auto opened = state();
    if (!opened) return failed(opened.error().message());
    OpenPgpState& st = **opened;
    const std::string own = conn_.ownBare();
    const std::string partner = lowerBare(chat.Remote);
    const std::string signerJID = out == Out::yes ? own : partner;

    auto keys = keysOf(signerJID, Force::no);
    // The sender may have published a key since an empty answer was cached, so one forced read is
    // made before giving up.
    if (!keys || keys->empty()) keys = keysOf(signerJID, Force::yes);
    if (!keys || keys->empty()) return failed("the sender has no published key to check the signature with");

    auto opened2 = ox::Decrypt(element.InnerXML, st.own(), *keys);
    if (!opened2) return failed(opened2.error().message());
    const ox::Signcrypted& sc = *opened2;
    // The roles swap with direction: a message from the partner must name the own JID, while an
    // own message from another device must name the partner.
    const std::string& expected = out == Out::yes ? partner : own;
    // Keeps content signed for one contact from being passed on as if it were meant for another.
    if (std::find(sc.to.begin(), sc.to.end(), expected) == sc.to.end()) return failed("it names a different recipient");

    std::string warn;
    // Distrust only warns; the text is still delivered. This warning takes precedence over the one
    // about time.
    if (!st.trustKey(signerJID, sc.signer).trusted) warn = "signed by a key that is not trusted";
    // Skipped for messages that carry a stamp, whose inner time need not be near the present.
    // Otherwise 49 hours off in either direction warns, exactly 48 does not.
    if (warn.empty() && chat.Stamp.isZero()) {
        const Time now = conn_.clock().now();
        if (sc.time.after(now.add(farOff)) || sc.time.before(now.add(-farOff))) {
            warn = "the time inside this message is far from when it arrived";
        }
    }

    const XmlScope scope{{"", std::string(ns::openpgp)}};
    // The payload can hold several sibling elements, so a wrapper gives the parser a single root.
    // The scope supplies the namespace that the cut-out text no longer declares.
    auto payload = parseLenient("<payload>" + sc.payload + "</payload>", scope);
    if (!payload) return failed("the content is malformed");
    EncResult r;
    r.enc = true;
    r.proto = "openpgp";
    r.warn = warn;
    for (const XmlNode& child : payload->root.children) {
        if (child.name.local == "body") {
            // Works on the raw inner XML, so markup is dropped and entities are resolved here. If
            // there are several bodies, the last one stands.
            r.text = trimBlanks(html2text(payload->inner(child)));
        } else {
            r.other.push_back(contentElement(*payload, child, scope));
        }
    }
    return r;
}

void OpenPgpClient::defer(Out out, const xmpp::Chat& chat, std::function<void()> job) {
    const xmpp::XMLElement* element = findElem(chat.OtherElem, ns::openpgp, "openpgp");
    // The JID and the raw element are copied because the callback can run after `chat` is gone. It
    // also uses this client, which owns the worker and therefore outlives its thread's normal
    // join.
    auto dropped = [this, jid = lowerBare(chat.Remote), raw = element ? element->InnerXML : std::string()] {
        conn_.app().enclog.add(EncLogEntry{.Acct = conn_.accountID(), .Dir = "recv", .Proto = "openpgp", .JID = jid,
                                           .Status = "fail", .Text = std::string(errWorkerClosed), .Raw = raw});
    };
    (void)out;
    // The pointer is fetched under `mu_` but used outside it: waiting on a full queue with the
    // lock held would block `stop`, which has to be able to end that wait.
    PgpWorker* worker = nullptr;
    {
        std::lock_guard lock(mu_);
        if (!stopped_) {
            if (!worker_) worker_ = std::make_unique<PgpWorker>(workerRoom);
            worker = worker_.get();
        }
    }
    if (!worker) {
        dropped();
        return;
    }
    worker->defer(std::move(job), std::move(dropped));
}

void OpenPgpClient::stop() {
    PgpWorker* worker = nullptr;
    {
        std::lock_guard lock(mu_);
        // Set together with reading the pointer, so no worker can be created afterwards. A caller
        // that already holds the pointer is turned away by the worker's own `closed_`.
        stopped_ = true;
        worker = worker_.get();
    }
    if (worker) worker->stop();
}

// ---- the panel ----

void OpenPgpClient::fill(PGPInfo& info, const std::string& jid, const std::string& own) {
    auto opened = state();
    if (!opened) {
        info.Error = opened.error().message();
        return;
    }
    OpenPgpState& st = **opened;
    info.FP = st.fingerprint();
    // Forced, so the panel shows what is published now and not a cached list.
    auto keys = keysOf(jid, Force::yes);
    if (!keys) {
        info.Error = keys.error().message();
        return;
    }
    // A plain comparison, so both arguments must be in the same form.
    const bool isOwn = jid == own;
    for (const ox::Key& key : *keys) {
        const std::string fp = ox::Fingerprint(key);
        std::string level(levelVerified);
        if (!isOwn) {
            // The answer is ignored; the call is made for its effect on the trust record before
            // `levelOf` reads it.
            st.trustKey(jid, fp);
            level = st.levelOf(jid, fp);
        }
        info.Keys.push_back(PGPKey{.FP = ox::Pretty(fp), .Level = level, .Own = isOwn});
        if (ox::Usable(key)) info.Supported = true;
    }
}

Result<void> OpenPgpClient::setTrust(std::string_view jid, std::string_view fingerprint, std::string_view level) {
    // Checked first, so an unknown level is refused without opening the state.
    if (level != levelVerified && level != levelAuto && level != levelUntrusted) return fail("unknown trust level");
    VELKIN_TRY(opened, state());
    return opened->setLevel(lowerBare(jid), fingerprint, level);
}

}  // namespace velkin::e2e
