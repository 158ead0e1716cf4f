// Per-account people lists: an optional file per account, people/<account id>.csv in the data
// folder, that the user uploads whole through the Web API; and the name look-ups that ask the
// account's list first and the global directory second.
//
// The App owns one PeopleLists (its `peopleMu` and `acctDirs`) built from its data folder and
// the global directory. What the App's own operations add around these calls:
// - SetAccountPeople of App: call SetAccountPeople here; on success run refreshNames, and when
//   the account has a connection publish "account-sync" with that connection's AccountView.
//   Both come after this call returns, so no people lock is held while they run.
// - The idle loop's refresh and the snapshot's "directory"/"dirPath" use global().
// Look-ups may be called with a connection's state lock held: they take the people lock, then
// a directory's lock, and never call out.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "accounts/directory.h"
#include "platform/result.h"

namespace velkin {

inline constexpr size_t maxAccountPeople = 50000;  // rows one upload may carry
inline constexpr size_t maxPersonNameChars = 120;  // longer names are cut and get "…"

// Whether an account id may name a people file: 1 to 64 ASCII letters, digits, "_" or "-".
bool validPeopleAccountID(std::string_view accountID);

class PeopleLists {
public:
    PeopleLists(std::filesystem::path dataDir, Directory global);
    PeopleLists(const PeopleLists&) = delete;
    PeopleLists& operator=(const PeopleLists&) = delete;

    // The global directory (possibly "no directory").
    const Directory& global() const { return global_; }

    // The file of an account's list: <data folder>/people/<id>.csv. Only for valid ids.
    std::filesystem::path fileFor(std::string_view accountID) const;

    // The account's own list, or no directory: for an invalid id (without touching the disk),
    // or when the account has no file. The first look-up reads the file under the people lock;
    // a file that cannot be read gives an empty list. The answer, "none" included, is kept until
    // SetAccountPeople replaces the list; the file is not watched.
    Directory acctDir(std::string_view accountID);

    // Count of acctDir: the "people" member of the account's view.
    size_t AccountPeopleCount(std::string_view accountID);

    // Replaces the account's list with the rows and answers how many were kept.
    // Each row's address is its JID before the first "/", trimmed and lower-cased; its name is
    // trimmed and cut to 120 characters plus "…". Rows without "@" in the address or without a
    // name, and repeats of an address already kept, are dropped. Kept rows are written under
    // the header "email,name" to a temporary file that replaces the list (folder 0700, file
    // 0600); when none is kept the file is removed. Errors: "unknown account" for an id that
    // cannot name a file, "that list is too long" past 50000 rows, and file errors as they
    // come; on any error the old list stays.
    [[nodiscard]] Result<size_t> SetAccountPeople(std::string_view accountID,
                                                  std::span<const DirEntry> rows);

    // Name in the account's list, else in the global directory (empty when neither knows it).
    std::string nameInDirs(std::string_view accountID, std::string_view jid);

    // ByLocal in the account's list, else in the global directory.
    std::string localInDirs(std::string_view accountID, std::string_view local);

private:
    const std::filesystem::path dataDir_;
    const Directory global_;

    std::mutex peopleMu_;  // guards acctDirs_; held while a list is first read
    std::map<std::string, Directory, std::less<>> acctDirs_;

    // Serialises file replacement, so two uploads at once cannot interleave in the one
    // temporary file. Taken before, and never while holding, peopleMu_.
    std::mutex writeMu_;
};

}  // namespace velkin
