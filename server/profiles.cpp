/*
 * Keeps a map of profiles, keyed by issuer and subject, in step with a JSON index on disk. Open
 * parses that file into a list, checks the values and their uniqueness across profiles, and hands
 * out a store only when everything holds. Ensure must come first for a new identity, because the
 * binding, lookup and directory calls refuse one without a profile. A changing call takes the
 * mutex, edits a copy of the map and passes it to persistLocked, which swaps in a whole new file.
 * The small validators at the top serve both sides, so loaded and newly given values meet the same
 * rules.
 */
#include "server/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/id.h"
#include "platform/utf8.h"

namespace velkin {

namespace fs = std::filesystem;

namespace {

// Compares with six ASCII characters directly, so the result does not depend on the locale and no
// byte of a multi-byte UTF-8 character counts as blank.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool validIssuer(std::string_view issuer) {
    if (issuer.empty() || issuer.size() > 2048 || !isValidUtf8(issuer)) return false;
    if (blank(issuer.front()) || blank(issuer.back())) return false;
    auto parsed = boost::urls::parse_absolute_uri(issuer);
    if (!parsed) return false;
    const boost::urls::url_view& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
        url.has_fragment())
        return false;
    std::string scheme = toLower(url.scheme());
    return scheme == "https" || (scheme == "http" && hostedLoopbackHost(url));
}

// A lower-case "user@domain" under 3072 bytes with nothing of white space, "/", "<", ">",
// "&", "'" or '"'.
bool validBinding(std::string_view jid) {
    // The longest address that passes has 3071 bytes.
    if (jid.size() >= 3072) return false;
    // Exactly one "@" with text on both sides: "@example.org", "ada@" and "a@b@c" all fail here.
    std::size_t at = jid.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == jid.size()) return false;
    if (jid.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : jid) {
        // A slash begins the resource part of a Jabber address, so only bare addresses get
        // through.
        if (blank(c) || c == '/' || c == '<' || c == '>' || c == '&' || c == '\'' || c == '"') return false;
        if (c >= 'A' && c <= 'Z') return false;
    }
    // The UTF-8 check stands first so that toLower is only given valid text. Requiring one
    // spelling matters because addresses are compared byte by byte when looking for duplicates and
    // owners.
    return isValidUtf8(jid) && toLower(jid) == jid;
}

// 32 digits are the 16 random bytes that Ensure encodes. With neither "/" nor "." allowed, an id
// is always a single plain folder name when Directory appends it to a path.
bool validProfileID(std::string_view id) {
    return id.size() == 32 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty is refused because an empty ShareUserID in a profile means that no account is bound.
bool validShareUserID(std::string_view id) { return !id.empty() && id.size() <= 1024 && isValidUtf8(id); }

// Reads an object's members into out, refusing keys it does not name and values of the wrong type.
Result<void> readIdentity(const boost::json::value& v, TarnuIdentity& out) {
    if (!v.is_object()) return fail("profile index: identity is not an object");
    for (const auto& [key, value] : v.as_object()) {
        // Picks the member to fill by key; a null pointer marks a key that is not known. Keys that
        // are absent leave their member empty, which validateTarnuIdentity later refuses for
        // issuer and subject but accepts for the display name.
        std::string* field = key == "issuer" ? &out.issuer : key == "subject" ? &out.subject
                            : key == "displayName"           ? &out.displayName
                                                             : nullptr;
        if (!field) return fail(fmt::format("profile index: unknown field \"{}\"", std::string_view(key)));
        if (!value.is_string()) return fail(fmt::format("profile index: \"{}\" is not a text", std::string_view(key)));
        *field = std::string(value.as_string());
    }
    return {};
}

// Checks only the shape: known keys and JSON types. Missing keys are no error here; Open checks
// the values afterwards, where an absent id fails as an invalid one.
Result<Profile> readProfile(const boost::json::value& v) {
    if (!v.is_object()) return fail("profile index: a profile is not an object");
    Profile p;
    for (const auto& [key, value] : v.as_object()) {
        if (key == "id" || key == "shareUserId") {
            if (!value.is_string()) return fail(fmt::format("profile index: \"{}\" is not a text", std::string_view(key)));
            (key == "id" ? p.ID : p.ShareUserID) = std::string(value.as_string());
        } else if (key == "identity") {
            VELKIN_TRY_VOID(readIdentity(value, p.Identity));
        } else if (key == "verifiedJids") {
            if (!value.is_array()) return fail("profile index: \"verifiedJids\" is not a list");
            for (const auto& jid : value.as_array()) {
                if (!jid.is_string()) return fail("profile index: a verified address is not a text");
                p.VerifiedJIDs.emplace_back(jid.as_string());
            }
        } else {
            return fail(fmt::format("profile index: unknown field \"{}\"", std::string_view(key)));
        }
    }
    return p;
}

// The inverse of readProfile. A key written here must also be known there, or the next Open
// refuses the file as having an unknown field.
boost::json::value profileJSON(const Profile& p) {
    boost::json::object identity{{"issuer", p.Identity.issuer},
                                 {"subject", p.Identity.subject},
                                 {"displayName", p.Identity.displayName}};
    boost::json::object out{{"id", p.ID}, {"identity", std::move(identity)}};
    // Leaving the key out reads back as an empty string, so an unbound profile survives the round
    // trip unchanged.
    if (!p.ShareUserID.empty()) out["shareUserId"] = p.ShareUserID;
    if (!p.VerifiedJIDs.empty()) {
        boost::json::array jids;
        for (const auto& j : p.VerifiedJIDs) jids.emplace_back(j);
        out["verifiedJids"] = std::move(jids);
    }
    return out;
}

// JSON with two-space indentation.
void indent(std::string& out, const boost::json::value& v, int depth) {
    // Two spaces for each level, so depth 2 gives four. The caller has already placed the cursor,
    // so a nested value starts right after its key and only the lines inside it and its closing
    // bracket are padded.
    auto pad = [&](int d) { out.append(std::size_t(d) * 2, ' '); };
    if (v.is_object()) {
        const auto& o = v.as_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [key, value] : o) {
            pad(depth + 1);
            // Serializing the key as a JSON string value adds the quotes and escapes whatever
            // needs it.
            out += boost::json::serialize(boost::json::value(key)) + ": ";
            indent(out, value, depth + 1);
            // The count is raised before the comparison, so the last member gets no comma: with
            // two members, 1 < 2 writes one and 2 < 2 does not.
            out += ++i < o.size() ? ",\n" : "\n";
        }
        pad(depth);
        out += "}";
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < a.size(); ++i) {
            pad(depth + 1);
            indent(out, a[i], depth + 1);
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        pad(depth);
        out += "]";
    } else {
        out += boost::json::serialize(v);
    }
}

}  // namespace

bool hostedLoopbackHost(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            return url.host_ipv4_address() == boost::urls::ipv4_address::loopback();
        case boost::urls::host_type::ipv6:
            return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
        case boost::urls::host_type::name: {
            std::string name = toLower(url.host());
            // ".localhost" has 10 characters, so the length test asks for at least one more in
            // front: "a.localhost" has 11 and passes, a bare ".localhost" does not. The leading
            // dot in the suffix keeps "mylocalhost" out.
            return name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"));
        }
        default:
            return false;
    }
}

// Ensure runs this on what it is given and Open on what it reads, so tightening a limit here also
// makes Open refuse an existing index holding a value beyond it.
Result<void> validateTarnuIdentity(std::string_view issuer, std::string_view subject, std::string_view displayName) {
    if (!validIssuer(issuer)) return fail("invalid Tarnu issuer");
    if (subject.empty() || subject.size() > 1024 || !isValidUtf8(subject)) return fail("invalid Tarnu subject");
    if (displayName.size() > 4096 || !isValidUtf8(displayName)) return fail("invalid Tarnu display name");
    return {};
}

// Ten groups of three bytes give 40 characters and the two bytes left over give three more, hence
// 43 without padding.
std::string randomSessionSecret() {
    std::array<std::uint8_t, 32> bytes{};
    randomBytes(bytes);
    return base64Encode(bytes, Base64::urlRaw);
}

// ---- reading

Result<std::unique_ptr<ProfileStore>> ProfileStore::Open(const fs::path& base) {
    std::unique_ptr<ProfileStore> store(new ProfileStore(base));
    const fs::path path = base / "profiles.json";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Only a missing file means a fresh start. Other errors, such as denied access, must fail,
        // or the next change would replace an existing index with a nearly empty one.
        if (errno == ENOENT) return store;
        return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0) {
        std::fclose(file);
        return fail(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
    }
    if (std::uint64_t(info.st_size) > maxIndexBytes) {
        std::fclose(file);
        return fail("profile index is too large");
    }
    // One byte more than the limit, so a file that grew after fstat shows up as an oversized text
    // further down instead of being cut off unnoticed.
    std::string text(maxIndexBytes + 1, '\0');
    std::size_t got = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(got);

    boost::json::stream_parser parser;
    boost::system::error_code ec;
    // write_some stops after one complete JSON value and tells how much it used, which lets the
    // loop below accept trailing blanks, such as the final newline, and refuse anything else with
    // its own message.
    std::size_t used = parser.write_some(text.data(), text.size(), ec);
    // Tells the parser that no more input follows, which turns an empty or cut-off text into an
    // error.
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return fail("profile index: " + ec.message());
    for (std::size_t i = used; i < text.size(); ++i)
        if (!blank(text[i])) return fail("profile index has trailing or oversized data");
    if (text.size() > maxIndexBytes) return fail("profile index has trailing or oversized data");
    boost::json::value index = parser.release();
    if (!index.is_object()) return fail("profile index: not an object");

    // Members may come in any order, so the version is only judged after the loop. An index
    // without one stays empty here and is refused like a wrong one.
    std::optional<std::int64_t> version;
    std::vector<Profile> list;
    for (const auto& [key, value] : index.as_object()) {
        if (key == "version") {
            if (!value.is_int64() && !value.is_uint64()) return fail("unsupported profile index version");
            // An unsigned value too large for the signed type turns negative in the conversion, so
            // it can never pass for version 1.
            version = value.is_int64() ? value.as_int64() : std::int64_t(value.as_uint64());
        } else if (key == "profiles") {
            if (!value.is_array()) return fail("profile index: \"profiles\" is not a list");
            for (const auto& p : value.as_array()) {
                VELKIN_TRY(profile, readProfile(p));
                list.push_back(std::move(profile));
            }
        } else {
            return fail(fmt::format("profile index: unknown field \"{}\"", std::string_view(key)));
        }
    }
    if (version != 1) return fail("unsupported profile index version");

    // Gathered over all profiles: an id, a Share account or an address may occur only once in the
    // whole file, even within one profile's address list.
    std::set<std::string, std::less<>> ids, shares, jids;
    for (auto& p : list) {
        VELKIN_TRY_VOID(validateTarnuIdentity(p.Identity.issuer, p.Identity.subject, p.Identity.displayName));
        if (!validProfileID(p.ID) || !ids.insert(p.ID).second) return fail("invalid or duplicate profile ID");
        Key key{p.Identity.issuer, p.Identity.subject};
        // Asked before emplace, which would otherwise quietly keep the first profile and drop the
        // second.
        if (store->profiles_.contains(key)) return fail("duplicate profile identity");
        if (!p.ShareUserID.empty()) {
            if (!validShareUserID(p.ShareUserID)) return fail("invalid Share user ID");
            if (!shares.insert(p.ShareUserID).second) return fail("conflicting Share account mapping");
        }
        for (const auto& jid : p.VerifiedJIDs)
            if (!validBinding(jid) || !jids.insert(jid).second) return fail("invalid or duplicate Jabber binding");
        store->profiles_.emplace(std::move(key), std::move(p));
    }
    return store;
}

// ---- writing

Result<void> ProfileStore::persistLocked(const Map& next) const {
    std::vector<const Profile*> sorted;
    for (const auto& [key, p] : next) sorted.push_back(&p);
    // The map is ordered by issuer and subject; sorting by the unique id gives the file an order
    // that does not depend on those or on when a profile was added.
    std::ranges::sort(sorted, {}, [](const Profile* p) -> const std::string& { return p->ID; });
    boost::json::array profiles;
    for (const Profile* p : sorted) profiles.push_back(profileJSON(*p));
    std::string text;
    indent(text, boost::json::object{{"version", 1}, {"profiles", std::move(profiles)}}, 0);
    text += "\n";
    // The same limit as in Open, checked before the disk is touched, so the store does not write
    // an index that it would refuse to read for its size.
    if (text.size() > maxIndexBytes) return fail("profile index is too large");

    std::error_code ec;
    fs::create_directories(base_, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", base_.string(), ec.message()));
    ::chmod(base_.c_str(), 0700);
    std::array<std::uint8_t, 8> random{};
    randomBytes(random);
    std::uint64_t digits = 0;
    // Joins the eight bytes into one number, first byte highest: 0, 0, 0, 0, 0, 0, 1, 2 becomes
    // 258.
    for (auto b : random) digits = (digits << 8) | b;
    // Lies in the same folder as the index, because rename can replace a file in one step only
    // within one file system.
    const fs::path temp = base_ / fmt::format(".profiles-{}.tmp", digits);
    // O_EXCL makes an existing file of that name an error rather than something to overwrite, and
    // the mode keeps the file to its owner from the moment it exists.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("create {}: {}", temp.string(), std::strerror(errno)));
    // From here on the temporary file exists, so each failure goes through this to remove it.
    auto gone = [&](std::string message) -> Result<void> {
        ::unlink(temp.c_str());
        return fail(std::move(message));
    };
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return gone(fmt::format("write {}: {}", temp.string(), std::strerror(errno)));
        }
        // write may take only part of the text; the next round goes on from the first byte not yet
        // written.
        written += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the index's name
    // pointing to incomplete contents.
    if (::fsync(fd) != 0) {
        ::close(fd);
        return gone(fmt::format("sync {}: {}", temp.string(), std::strerror(errno)));
    }
    if (::close(fd) != 0) return gone(fmt::format("close {}: {}", temp.string(), std::strerror(errno)));
    // Replaces the old index in one step: a reader finds either the whole old file or the whole
    // new one.
    if (::rename(temp.c_str(), (base_ / "profiles.json").c_str()) != 0)
        return gone(fmt::format("rename {}: {}", temp.string(), std::strerror(errno)));
    return {};
}

// ---- operations

Result<Profile> ProfileStore::Ensure(const TarnuIdentity& identity) {
    VELKIN_TRY_VOID(validateTarnuIdentity(identity.issuer, identity.subject, identity.displayName));
    std::lock_guard lock(mu_);
    Key key{identity.issuer, identity.subject};
    auto found = profiles_.find(key);
    // Nothing has changed, so a repeated sign-in costs no file write.
    if (found != profiles_.end() && found->second.Identity.displayName == identity.displayName) return found->second;
    Map next = profiles_;
    // Makes an empty profile for a new identity or finds the copy of the existing one, whose id
    // and bindings then stay as they are.
    Profile& p = next[key];
    if (found == profiles_.end()) {
        std::array<std::uint8_t, 16> bytes{};
        randomBytes(bytes);
        p.ID = hexEncode(bytes);
        // Searches profiles_ rather than next, where the new profile would meet its own id. A
        // doubled id must not reach the file, since Open refuses such an index.
        for (const auto& [k, other] : profiles_)
            if (other.ID == p.ID) return fail("profile ID collision");
    }
    p.Identity = identity;
    VELKIN_TRY_VOID(persistLocked(next));
    profiles_ = std::move(next);
    return profiles_.at(key);
}

// A binding is made once and not replaced: the same account again succeeds without a write, while
// a second account for the profile fails.
Result<Profile> ProfileStore::BindShare(const TarnuIdentity& identity, std::string_view shareUserID) {
    if (!validShareUserID(shareUserID)) return fail("invalid Share user ID");
    std::lock_guard lock(mu_);
    Key key{identity.issuer, identity.subject};
    auto found = profiles_.find(key);
    if (found == profiles_.end()) return fail("unknown profile");
    if (found->second.ShareUserID == shareUserID) return found->second;
    if (!found->second.ShareUserID.empty()) return fail("profile already has a different Share account");
    // The identity's own profile cannot match here, because its account is empty at this point and
    // shareUserID is not.
    for (const auto& [k, other] : profiles_)
        if (other.ShareUserID == shareUserID) return fail("Share account belongs to a different profile");
    Map next = profiles_;
    next.at(key).ShareUserID = std::string(shareUserID);
    VELKIN_TRY_VOID(persistLocked(next));
    profiles_ = std::move(next);
    return profiles_.at(key);
}

// Finds the profile by issuer and subject alone; a differing display name neither hinders the
// match nor updates the stored one.
Result<Profile> ProfileStore::Lookup(const TarnuIdentity& identity) const {
    std::lock_guard lock(mu_);
    auto found = profiles_.find(Key{identity.issuer, identity.subject});
    if (found == profiles_.end()) return fail("unknown profile");
    return found->second;
}

Result<void> ProfileStore::BindJID(const TarnuIdentity& identity, std::string_view jid, Binding binding) {
    if (!validBinding(jid)) return fail("invalid Jabber binding");
    std::lock_guard lock(mu_);
    Key key{identity.issuer, identity.subject};
    auto found = profiles_.find(key);
    if (found == profiles_.end()) return fail("unknown profile");
    // Only adding can clash with another profile; removing touches this profile's list alone.
    if (binding == Binding::add) {
        for (const auto& [k, other] : profiles_) {
            if (k == key) continue;
            if (std::ranges::find(other.VerifiedJIDs, jid) != other.VerifiedJIDs.end())
                return fail("that Jabber address is linked to another Tarnu account");
        }
    }
    Map next = profiles_;
    auto& list = next.at(key).VerifiedJIDs;
    // Erasing first serves both cases: remove is then done, and add cannot leave the address
    // twice, though one already present moves to the end. Removing an address that is not listed
    // succeeds as well.
    std::erase(list, jid);
    if (binding == Binding::add) list.emplace_back(jid);
    VELKIN_TRY_VOID(persistLocked(next));
    profiles_ = std::move(next);
    return {};
}

// Only builds the path and creates no folder. An unknown identity, another profile's id and a
// malformed id all get the same message, so the answer does not tell which it was.
Result<fs::path> ProfileStore::Directory(std::string_view profileID, const TarnuIdentity& identity) const {
    std::lock_guard lock(mu_);
    auto found = profiles_.find(Key{identity.issuer, identity.subject});
    if (found == profiles_.end() || found->second.ID != profileID || !validProfileID(profileID))
        return fail("unknown profile ID");
    return base_ / "profiles" / std::string(profileID);
}

}  // namespace velkin
