// OMEMO 2 on one account's connection: the state file opened on first use, the device lists
// read from the server and cached for ten minutes, this device's keys published at every
// login, messages encrypted to every usable device of the contact and of the own account, and
// received elements read back with a replay cache, trust on first use and the envelope checked.
//
// Start at `buildEncrypted` and `receive`; `setup` runs once per session. Nothing here holds a
// lock across a request to the server: the state's lock guards the file's contents, `mu_` the
// open state and the device-list cache (both leaves; mu_ is never held while taking the
// state's lock, except to hand the state over).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo_info.h"
#include "e2e/omemo_state.h"
#include "e2e/pep.h"
#include "messages/incoming.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin {
class Conn;
}

namespace velkin::e2e {

inline constexpr std::string_view errOmemoOff = "OMEMO is not turned on for this account";

enum class Force { no, yes };
enum class WithPayload { no, yes };

// The padding inside an envelope that hides the length of the text: 24 to 143 random bytes,
// every length equally likely, as standard Base64 without the closing '='.
std::string rpad();

class OmemoClient {
public:
    explicit OmemoClient(Conn& conn);
    OmemoClient(const OmemoClient&) = delete;
    OmemoClient& operator=(const OmemoClient&) = delete;

    // The account's state, opened (or made) on first use; errOmemoOff while OMEMO is off. A
    // failure is not kept: the next use tries again.
    [[nodiscard]] Result<std::shared_ptr<OmemoState>> state();
    // The account's previous connection is gone: its open state and lists become ours.
    void takeOver(OmemoClient& previous);

    // ---- PEP ----
    // A node's items at `to` (empty: the own account), at most 15 s.
    [[nodiscard]] Result<std::vector<PepItem>> pepItems(std::string_view to, std::string_view node,
                                                        std::string_view itemID);
    [[nodiscard]] Result<void> pepPublish(std::string_view node, std::string_view itemID, std::string_view payload,
                                          std::string_view maxItems);
    // The JID's device list, cached ten minutes unless forced; a node the server doesn't know
    // is an empty list.
    [[nodiscard]] Result<DeviceInfo> devicesOf(std::string_view jid, Force force);
    void setDevices(const std::string& bareJID, DeviceInfo info);
    // A device's bundle, checked; prekeys that are malformed are left out.
    [[nodiscard]] Result<omemo2::BundleKeys> fetchBundle(std::string_view jid, std::uint32_t device);

    // ---- this device ----
    // Runs once per session on a task of its own: opens the state and publishes what is due.
    void setup();
    // Rotates or tops up the keys and saves them, then publishes the bundle and the list with
    // this device in it. Nothing goes out when the keys could not be saved.
    [[nodiscard]] Result<void> publish(OmemoState& state, Force force);
    // OMEMO is being turned off: this device leaves the published list and its bundle goes.
    void retire();
    // OMEMO is on and the contact lists at least one device.
    bool supported(std::string_view jid);

    // ---- messages ----
    // The <encrypted> element for a contact: the content in an envelope, its key encrypted to
    // every trusted device of the contact and every other own device. Without a payload an
    // empty message (it moves the sessions on).
    [[nodiscard]] Result<std::string> buildEncrypted(std::string_view jid, std::string_view content,
                                                     WithPayload payload);
    // The same element without saving the state afterwards: the sessions' chains have moved
    // on in memory only, so the caller saves before the element leaves.
    [[nodiscard]] Result<std::string> encryptUnsaved(OmemoState& state, std::string_view jid,
                                                     std::string_view content, WithPayload payload);
    // A received <encrypted> element (out: an own message sent from another device).
    EncResult receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat);

    // ---- events and the panel ----
    // A device-list event from `sender` (a bare JID).
    void devicesEvent(const std::string& sender, const std::vector<PepItem>& items);
    // The OMEMO 2 part of the panel for `jid` (bare, lower case); `own` the account's bare JID.
    void fill(OmemoInfo& info, const std::string& jid, const std::string& own);
    [[nodiscard]] Result<void> setTrust(std::string_view jid, std::uint32_t device, std::string_view level);

    // Most devices used of one JID: a list of thousands would otherwise mean thousands of
    // requests for one message.
    static constexpr std::size_t maxDevices = 64;

private:
    // A session with the device, started from its bundle when there is none; false when the
    // device is not trusted.
    [[nodiscard]] Result<bool> sessionFor(OmemoState& state, const std::string& jid, std::uint32_t device);
    // After a key exchange was accepted: publish again (the prekey used is gone) and, for a
    // live message, answer with an empty message so the other side leaves its key exchange.
    void followUp(std::shared_ptr<OmemoState> state, std::string sender, bool delayed);
    void keysLog(const std::string& jid, std::string_view status, std::string text);
    void tellUnsealedOnce(const OmemoState& state);

    Conn& conn_;
    std::mutex mu_;
    std::shared_ptr<OmemoState> om_;             // [mu] empty until first opened
    std::map<std::string, DeviceInfo> devices_;  // [mu] bare JID in lower case
    bool toldUnsealed_ = false;                  // [mu]
    // Set by retire: the device is leaving, so nothing is published any more, and the own list
    // coming back without it (the withdrawal's own event) does not put it back.
    std::atomic<bool> retired_ = false;
};

}  // namespace velkin::e2e
