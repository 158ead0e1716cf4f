// The message history of one App: a folder of conversation record files, unencrypted or
// sealed under a key derived from a passphrase, with forgetting, conversion between the two
// modes, retention and search. One lock covers every operation, file work included; it is
// the innermost lock of the engine and no operation calls out of the store while holding it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/credentials.h"
#include "messages/msg.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

namespace fs = std::filesystem;

// The store's state as the interface sees it (the payload of the live event "history").
struct HistStatus {
    bool configured = false;
    bool encrypted = false;
    bool enabled = false;
    bool unlocked = false;
    bool remembered = false;
    bool canRemember = false;
    bool operator==(const HistStatus&) const = default;
};
void toJson(JsonWriter& w, const HistStatus& s);

// One saved message found by a search, with its conversation.
struct SearchHit {
    std::string account;
    std::string jid;
    std::string name;
    std::string kind;
    Msg msg;
};
void toJson(JsonWriter& w, const SearchHit& h);

// A count together with the outcome of the operation that produced it.
struct Removal {
    std::size_t count = 0;
    Result<void> result;
};

// Whether a store may keep its key in the credential store (OpenHistory), and whether a
// Setup or Convert asks it to.
enum class Remembering { allowed, notAllowed };
enum class StorageMode { plain, encrypted };

struct HistoryOptions {
    // Where a remembered key is kept; none means nothing is ever remembered.
    std::shared_ptr<CredentialStore> credentials{};
    // Time for the pause after a wrong passphrase.
    Clock* clock = nullptr;  // the system clock when not given
    // Argon2id parameters for new encrypted stores (3 passes, 64 MiB, 4 lanes); only tests
    // ask for cheaper ones.
    Argon2Params newKeyParams{.passes = 3, .memoryKiB = 65536, .lanes = 4};
    // The parsed-file cache: at most this many bytes of conversations, with the search index,
    // stay in memory between operations.
    std::size_t cacheBytes = std::size_t(1) << 30;
    // Threads for reading and searching many files at once; 0 = one per core.
    unsigned workers = 0;
    // The key of the duplicate check's short hashes of message ids; a random one when not
    // given (tests give one to make ids whose hashes meet).
    std::optional<ShortHashKey> knownIDKey{};
    // Of a long file the duplicate check keeps the ids of its newest-stamped messages, at least
    // this many (about 32 KiB of fingerprints); tests ask for fewer.
    std::size_t knownIDsKept = 16384;
};

// (account id, conversation JID, conversation kind) -> the cutoff for that conversation.
using CutoffFunc = std::function<std::optional<Time>(const std::string& account, const std::string& jid,
                                                     const std::string& kind)>;

class History {
public:
    // Never fails: problems leave the store not set up, or damaged.
    static std::unique_ptr<History> OpenHistory(const fs::path& dataDir, Remembering remembering,
                                                HistoryOptions options = {});
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    HistStatus Status();
    // The saving part of Status without asking the credential store (cheap enough for every
    // message): whether messages are kept, and whether they are only held in memory for now.
    struct Saving {
        bool enabled = false;
        bool holding = false;  // enabled but locked
    };
    Saving SavingNow();
    [[nodiscard]] Result<void> Setup(std::string_view passphrase, Remembering remember);
    [[nodiscard]] Result<void> SetupPlain();
    [[nodiscard]] Result<void> Unlock(std::string_view passphrase);
    // Unlocks with the first of the passphrases that opens the store (for a store whose
    // passphrase was made in more than one way over time); one pause when none does.
    [[nodiscard]] Result<void> Unlock(std::span<const std::string> passphrases);
    void Lock();
    [[nodiscard]] Result<void> SetEnabled(bool on);
    [[nodiscard]] Result<void> Remember(bool on);
    [[nodiscard]] Result<void> Reset();

    // Saving. Errors are dropped: a message that cannot be written is simply not saved.
    // While the store is locked, messages are held in memory until it is unlocked, up to
    // pendingCap; past it a message is turned away (`full`), and the caller must see to it that
    // it is fetched again after unlocking.
    enum class Stored { saved, held, full, notSaved };
    static constexpr std::size_t pendingCap = 5000;
    Stored Append(const std::string& account, const std::string& jid, const std::string& kind,
                const std::string& name, const Msg& msg);
    void AppendPatch(const std::string& account, const std::string& jid, const std::string& kind,
                     const std::string& name, const MsgPatch& patch);

    // Reading, in time order; empty when the store is not set up or locked.
    std::vector<Msg> Load(const std::string& account, const std::string& jid, std::size_t n);
    // Load for several conversations of one account at once, the files read side by side; the
    // lists in the order of jids. What it reads is not kept in the cache: it is for opening
    // conversations (at start-up, by the user, after unlocking), where each list goes into a
    // conversation that holds it from then on, and a second copy would only double the memory
    // an open chat takes.
    std::vector<std::vector<Msg>> LoadMany(const std::string& account, const std::vector<std::string>& jids,
                                           std::size_t n);
    std::vector<Msg> Since(const std::string& account, const std::string& jid, const Time& t);
    std::vector<Msg> Before(const std::string& account, const std::string& jid, const Time& t, std::size_t n);
    std::vector<Msg> All(const std::string& account, const std::string& jid);
    // Whether the conversation's saved history (or what waits for the unlock) already holds
    // a message with one of msg's archive id or origin id (knownIDs); false while locked for
    // what is only on disk.
    bool Knows(const std::string& account, const std::string& jid, const Msg& msg);

    // Forgetting.
    bool Forgotten(const std::string& account, const Msg& msg);
    Removal Forget(const std::string& account, const std::string& jid, const Msg& msg);

    // Conversion between the storage modes; the passphrase counts only towards encrypted.
    [[nodiscard]] Result<void> Convert(StorageMode to, std::string_view passphrase, Remembering remember);

    // Retention. No cutoff removes every message.
    Removal Trim(const std::string& account, const std::string& jid, std::optional<Time> cutoff);
    std::vector<std::pair<std::string, std::string>> Sweep(const CutoffFunc& cutoffFor);

    // Saved messages matching every lower-case term, newest first, at most limit.
    // The first search indexes every file (see search_index.h); the index stays in memory
    // beside the cache, in step with appends, until the files change or the store is locked.
    std::vector<SearchHit> SearchAll(const std::vector<std::string>& terms, std::size_t limit);
    // What that index takes in memory, in bytes.
    std::size_t SearchIndexBytes();

    // Runs work while no other history operation can run, so the files on disk hold still
    // (the backup copies them meanwhile). work must not call the store.
    void whileStill(const std::function<void()>& work);

    struct Impl;

private:
    explicit History(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Recovers an interrupted conversion beside the history folder at path (and removes the
// temporary files of an interrupted rewrite inside it).
[[nodiscard]] Result<void> recoverHistory(const fs::path& path);

// Whether a message matches every term: deleted messages, system lines and empty bodies never
// do; otherwise each term must occur in the lower-cased body, sender name or real name.
bool matchAll(const std::vector<std::string>& terms, const Msg& msg);

}  // namespace velkin
