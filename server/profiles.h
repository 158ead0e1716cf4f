// Identity profiles of the hosted sign-in: a person who signs in with an identity of the hosted
// service gets a profile, a random id that names their data folder and keeps, across restarts,
// the hosted attachment account bound to them and the Jabber addresses they proved they own.
// All profiles live in one index file, profiles.json in the server data folder.
//
// Locks: the store's mutex is held through every operation, the file write included. Every
// change is made on a copy of the map, written, and only then put in place, so a failed write
// leaves the store and the file as they were.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace boost::urls {
class url_view;
}

namespace velkin {

// Whether an address's host is one of the hosted sign-in's loopback names: "localhost", a name
// under ".localhost", 127.0.0.1 or ::1.
bool hostedLoopbackHost(const boost::urls::url_view& url);

// The identity the hosted sign-in reports.
struct TarnuIdentity {
    std::string issuer;
    std::string subject;
    std::string displayName;
    bool operator==(const TarnuIdentity&) const = default;
};

struct Profile {
    std::string ID;  // 32 lower-case hex digits: the data folder's name and the App's user key
    TarnuIdentity Identity;
    std::string ShareUserID;               // the bound attachment account; left out when empty
    std::vector<std::string> VerifiedJIDs;  // lower-case addresses; left out when empty
    bool operator==(const Profile&) const = default;
};

// The issuer (an https address, or http on a loopback name, with a host and no user, query or
// fragment, at most 2048 bytes), the subject (1 to 1024 bytes) and the display name (at most
// 4096 bytes), all valid UTF-8: "invalid Tarnu issuer", "invalid Tarnu subject" or "invalid
// Tarnu display name", the first that applies.
[[nodiscard]] Result<void> validateTarnuIdentity(std::string_view issuer, std::string_view subject,
                                                 std::string_view displayName);

// 32 secure random bytes in unpadded base64url (43 characters).
std::string randomSessionSecret();

class ProfileStore {
public:
    static constexpr std::size_t maxIndexBytes = 16 << 20;

    // Reads profiles.json of the folder strictly (unknown keys, trailing data, a file over
    // 16 MiB, a broken invariant are errors); a missing file is an empty store.
    [[nodiscard]] static Result<std::unique_ptr<ProfileStore>> Open(const std::filesystem::path& base);

    // The identity's profile, made when it has none, its display name brought up to date.
    [[nodiscard]] Result<Profile> Ensure(const TarnuIdentity& identity);
    // Binds the attachment account once; binding another is "Share account is already bound".
    [[nodiscard]] Result<Profile> BindShare(const TarnuIdentity& identity, std::string_view shareUserID);
    // "unknown profile" when the identity has none.
    [[nodiscard]] Result<Profile> Lookup(const TarnuIdentity& identity) const;
    // Adds the address to the profile's proven ones, or takes it out with remove.
    enum class Binding { add, remove };
    [[nodiscard]] Result<void> BindJID(const TarnuIdentity& identity, std::string_view jid, Binding binding);
    // The profile's data folder when the identity's profile has exactly this id, else
    // "unknown profile ID".
    [[nodiscard]] Result<std::filesystem::path> Directory(std::string_view profileID, const TarnuIdentity& identity) const;

    const std::filesystem::path& base() const { return base_; }

private:
    using Key = std::pair<std::string, std::string>;  // issuer, subject
    using Map = std::map<Key, Profile>;
    explicit ProfileStore(std::filesystem::path base) : base_(std::move(base)) {}
    [[nodiscard]] Result<void> persistLocked(const Map& next) const;

    const std::filesystem::path base_;
    mutable std::mutex mu_;
    Map profiles_;
};

}  // namespace velkin
