/*
 * Keeps one optional name list per account on disk and serves look-ups from memory. A look-up goes
 * through acctDir, which loads the file once and then answers from acctDirs_. SetAccountPeople
 * filters the uploaded rows, replaces or removes the file, and only then forgets the cached list,
 * so that the next look-up reads the new one. The name look-ups fall back to the global directory.
 */
#include "accounts/people.h"

#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "platform/csv.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace velkin {
namespace {

// Spelled out as ASCII ranges, independent of the locale. With "/" and "." shut out, an id stays a
// single path component under people.
bool isIDChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

std::vector<DirEntry> keptRows(std::span<const DirEntry> rows) {
    std::vector<DirEntry> kept;
    std::set<std::string, std::less<>> seen;
    for (const DirEntry& row : rows) {
        std::string_view jid = row.JID;
        std::string address = toLower(trimSpace(jid.substr(0, jid.find('/'))));
        std::string name = cutRunes(trimSpace(row.Name), maxPersonNameChars);
        if (address.find('@') == std::string::npos || name.empty()) continue;
        // The first named row wins. A row without a name was skipped above before its address was
        // noted, so a later one with a name is still kept.
        if (!seen.insert(address).second) continue;
        kept.push_back(DirEntry{std::move(address), std::move(name)});
    }
    return kept;
}

std::string peopleCsv(const std::vector<DirEntry>& rows) {
    std::string out = "email,name\n";
    for (const DirEntry& row : rows) {
        std::string_view fields[] = {row.JID, row.Name};
        appendCsvRecord(out, fields);
    }
    return out;
}

}  // namespace

bool validPeopleAccountID(std::string_view accountID) {
    if (accountID.empty() || accountID.size() > 64) return false;
    for (char c : accountID) {
        if (!isIDChar(c)) return false;
    }
    return true;
}

PeopleLists::PeopleLists(std::filesystem::path dataDir, Directory global)
    : dataDir_(std::move(dataDir)), global_(std::move(global)) {}

std::filesystem::path PeopleLists::fileFor(std::string_view accountID) const {
    return dataDir_ / "people" / (std::string(accountID) + ".csv");
}

Directory PeopleLists::acctDir(std::string_view accountID) {
    if (!validPeopleAccountID(accountID)) return {};
    std::lock_guard lock(peopleMu_);
    if (auto it = acctDirs_.find(accountID); it != acctDirs_.end()) return it->second;
    Directory dir;
    std::filesystem::path file = fileFor(accountID);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        // A list that cannot be read counts as empty; the user sees 0 people and can upload again.
        dir = OpenDirectory(file, DirFile::required).directory;
    }
    // A missing file is remembered as well, as an empty Directory, so later look-ups skip the
    // disk.
    acctDirs_.emplace(std::string(accountID), dir);
    return dir;
}

size_t PeopleLists::AccountPeopleCount(std::string_view accountID) {
    return acctDir(accountID).Count();
}

Result<size_t> PeopleLists::SetAccountPeople(std::string_view accountID,
                                             std::span<const DirEntry> rows) {
    if (!validPeopleAccountID(accountID)) return fail("unknown account");
    // Counts the rows as sent, before any are dropped: 50000 pass, 50001 do not.
    if (rows.size() > maxAccountPeople) return fail("that list is too long");

    std::vector<DirEntry> kept = keptRows(rows);
    std::filesystem::path file = fileFor(accountID);
    {
        std::lock_guard write(writeMu_);
        if (!kept.empty()) {
            VELKIN_TRY_VOID(makeDirs(file.parent_path()));
            VELKIN_TRY_VOID(replaceFile(file, peopleCsv(kept)));
        } else {
            VELKIN_TRY_VOID(removeFile(file));
        }
    }
    {
        std::lock_guard lock(peopleMu_);
        // Erasing after the file change also drops an old list that a look-up cached while the
        // file was being replaced.
        if (auto it = acctDirs_.find(accountID); it != acctDirs_.end()) acctDirs_.erase(it);
    }
    return kept.size();
}

std::string PeopleLists::nameInDirs(std::string_view accountID, std::string_view jid) {
    std::string name = acctDir(accountID).Name(jid);
    return name.empty() ? global_.Name(jid) : name;
}

std::string PeopleLists::localInDirs(std::string_view accountID, std::string_view local) {
    std::string name = acctDir(accountID).ByLocal(local);
    return name.empty() ? global_.ByLocal(local) : name;
}

}  // namespace velkin
