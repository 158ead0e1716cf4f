// Avatar pictures: files in the data folder's `avatars` named by the SHA-1 of their bytes,
// read from vCard photos (vcard-temp) and announced for the own account by the photo hash in
// presence. Views carry only the name; the Web API serves the files.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkin {

// The largest picture kept, in bytes after decoding.
inline constexpr std::size_t maxAvatarPicture = 2'097'152;

// The 40 lower-case hex digits of the SHA-1 of the bytes.
std::string avatarName(std::string_view bytes);

// The picture type the browser's sniffing rules give the bytes ("image/png", "image/jpeg",
// "image/gif", "image/webp", "image/bmp", "image/x-icon"), or empty for anything else.
std::string_view sniffPicture(std::string_view bytes);

// Whether a sniffed type may be an avatar: GIF, PNG, JPEG or WebP.
bool avatarType(std::string_view type);

// Reads the photo of a vCard, checks it and writes its file under `avatarDir`; returns its
// name, or empty when there is no usable photo (nothing is written then). A failed file write
// still returns the name: the picture is known, only its copy here is missing.
std::string saveVCardPhoto(const std::filesystem::path& avatarDir, std::string_view vcard);

// The inner XML of the vCard's root element; empty for a self-closing root or no element.
std::string vcardInner(std::string_view vcard);

// The vCard inner XML without its PHOTO elements.
std::string withoutPhotos(std::string_view inner);

// The vCard to store for the own account: the kept fields and, for a picture, its PHOTO.
std::string vcardWithPhoto(std::string_view keptInner, std::string_view picture);

}  // namespace velkin
