// Personal eventing (PEP) as the encryption schemes use it: the items of a node, publishing
// with the options every scheme needs (kept, open to anyone: servers default to "contacts
// only", which would hide keys from a contact's other servers), and the OMEMO 2 device list
// and bundle as they travel. Pure text in and out; the requests themselves go out through the
// account's connection (e2e/omemo_client.h).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo2/account.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin::e2e {

// A device id as published: a decimal number of 1..2^32-1 and nothing else.
std::optional<std::uint32_t> readDeviceID(std::string_view text);
// Base64 as published, blanks around it allowed; what doesn't decode gives no bytes (which
// the checks on keys then refuse).
Bytes lenientBase64(std::string_view text);

// One item of a node: its id and its payload as XML.
struct PepItem {
    std::string id;
    std::string xml;
};

// The `items` element of a result or of an event (leniently: what can't be read is skipped).
std::vector<PepItem> readPepItems(std::string_view itemsXML);

// The iq payloads: asking for a node's items (one item when `itemID` is given), publishing an
// item with the options (`maxItems` "max" or a number), withdrawing one.
std::string itemsRequestXML(std::string_view node, std::string_view itemID);
std::string publishRequestXML(std::string_view node, std::string_view itemID, std::string_view payload,
                              std::string_view maxItems);

// One option a publish asks for: the node's configuration field and its value.
struct PepOption {
    std::string field;  // "pubsub#access_model", …
    std::string value;
};
// What every publish asks for: kept items, open access, at most `maxItems` items.
std::vector<PepOption> publishOptions(std::string_view maxItems);
std::string publishRequestXML(std::string_view node, std::string_view itemID, std::string_view payload,
                              const std::vector<PepOption>& options);
// The node's configuration (pubsub#owner) set to these options.
std::string configureRequestXML(std::string_view node, const std::vector<PepOption>& options);
// Which of the options a refused publish names as what the server won't take as a publish
// option ("Unknown field 'pubsub#max_items' of type …"), as its index; none when the refusal
// is about something else.
std::optional<std::size_t> refusedOption(std::string_view errorText, const std::vector<PepOption>& options);
// The option without which a node would not be readable by anyone: the keys must be.
inline constexpr std::string_view accessModelField = "pubsub#access_model";
std::string retractRequestXML(std::string_view node, std::string_view itemID);

// An account's OMEMO 2 devices as listed on its server.
struct DeviceInfo {
    std::vector<std::uint32_t> IDs;               // ascending, no 0, each once
    std::map<std::uint32_t, std::string> Label;   // only devices with a label
    Time At;                                      // when the list was read
};

// The list inside an item: ids that are no number of 1..2^32-1 are skipped, a device listed
// twice counts once.
DeviceInfo parseDevices(std::string_view itemXML, const Time& now);
std::string devicesXML(const std::vector<std::uint32_t>& ids, const std::map<std::uint32_t, std::string>& labels);

// The ids as the encryption log prints them: "[1 2 3]".
std::string deviceIDList(const std::vector<std::uint32_t>& ids);
// Whether a failed request for `node` of a device list means there is no list: the node doesn't
// exist (item-not-found), or, on another account's server, is refused as forbidden (Prosody's
// answer for a node never made).
bool noDeviceList(const Error& error, bool ownAccount);
// The message that carries an element without a body to `to`, kept by the server for devices
// that are offline.
std::string hintedMessageXML(std::string_view to, std::string_view id, std::string_view element);

// The item "current", else the only item; none: an empty list.
DeviceInfo devicesFromItems(const std::vector<PepItem>& items, const Time& now);

// A device's public keys as published.
std::string bundleXMLString(const omemo2::BundleKeys& bundle);
// Reads a bundle item; Base64 that doesn't decode gives no bytes, refused by checkBundle.
omemo2::BundleKeys readBundle(std::string_view itemXML);
// Sizes and the signed prekey's signature checked, at least one usable prekey: a bundle that
// fails is never used nor trusted. The text says what is wrong.
[[nodiscard]] Result<void> checkBundle(const omemo2::BundleKeys& bundle);

}  // namespace velkin::e2e
