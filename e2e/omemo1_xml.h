// The original OMEMO's texts as they travel: the device list, a device's bundle and the
// <encrypted> element of a message, all in "eu.siacs.conversations.axolotl". Keys are Base64
// of their 33-byte form (0x05 and the key); a bare 32 bytes is read too. Pure text in and out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo1/account.h"
#include "platform/result.h"

namespace velkin::e2e {

// <list xmlns='…'> with one <device id='…'/> per id, in the order given.
std::string devices1XML(const std::vector<std::uint32_t>& ids);

// A device's public keys as published; the prekeys in ascending order of id.
std::string bundle1XMLString(const omemo1::BundleKeys& bundle);
// Reads a bundle item and checks it: the identity and signed prekeys must be keys ("the bundle
// has bad keys") and the signed prekey signed by the identity key; prekeys that are not keys
// are left out.
[[nodiscard]] Result<omemo1::BundleKeys> readBundle1(std::string_view itemXML);

// One recipient's key in an <encrypted> element.
struct Key1 {
    std::uint32_t rid = 0;
    Bytes blob;
    bool prekey = false;  // a key-exchange message
};

// An <encrypted> element, read: the sender's device, the keys, the IV and the payload.
struct Encrypted1 {
    std::uint32_t sid = 0;
    std::vector<Key1> keys;
    Bytes iv;
    std::optional<Bytes> payload;  // none: key transport
};
// The element's inner XML; "malformed" when it isn't one.
[[nodiscard]] Result<Encrypted1> readEncrypted1(std::string_view innerXML);
std::string encrypted1XML(std::uint32_t sid, const std::vector<Key1>& keys, crypto::ByteView iv,
                          const std::optional<Bytes>& payload);

}  // namespace velkin::e2e
