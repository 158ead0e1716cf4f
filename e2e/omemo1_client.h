// The original OMEMO on one account's connection, beside OMEMO 2 (e2e/omemo_client.h) and
// shaped like it: the legacy state opened on first use, device lists read from the server and
// cached for ten minutes, this device's bundle and list entry published at every login, bodies
// encrypted to every usable legacy device of the contact and of the own account, and received
// elements read back with a replay cache and trust on first use. Only plain text travels
// this way: the body is sealed alone, without an envelope.
//
// Nothing here holds a lock across a request to the server: the state's lock guards the file's
// contents, `mu_` the open state and the device-list cache (both leaves; mu_ is never held
// while taking the state's lock).
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/omemo1_state.h"
#include "e2e/omemo1_xml.h"
#include "e2e/omemo_client.h"
#include "e2e/omemo_info.h"
#include "e2e/pep.h"
#include "messages/incoming.h"
#include "platform/result.h"
#include "xmpp/stanza.h"

namespace velkin::e2e {

class Omemo1Client {
public:
    // `omemo` lends its PEP requests.
    Omemo1Client(Conn& conn, OmemoClient& omemo);
    Omemo1Client(const Omemo1Client&) = delete;
    Omemo1Client& operator=(const Omemo1Client&) = delete;

    // The account's legacy state, opened (or made) on first use; errOmemoOff while OMEMO is off.
    // A failure is not kept: the next use tries again.
    [[nodiscard]] Result<std::shared_ptr<Omemo1State>> state();
    // The account's previous connection is gone: its open state and lists become ours.
    void takeOver(Omemo1Client& previous);

    // ---- PEP ----
    // The JID's legacy device list (the last item), cached ten minutes unless forced; a node
    // the server doesn't have is an empty list.
    [[nodiscard]] Result<DeviceInfo> devicesOf(std::string_view jid, Force force);
    // A device's bundle, checked (see readBundle1).
    [[nodiscard]] Result<omemo1::BundleKeys> fetchBundle(std::string_view jid, std::uint32_t device);

    // ---- this device ----
    // Runs once per session on a task of its own: opens the state and publishes what is due.
    // What fails reaches the activity log.
    void setup();
    // Rotates or tops up the keys and saves them, then publishes the bundle and the list with
    // this device in it. Nothing goes out when the keys could not be saved.
    [[nodiscard]] Result<void> publish(Omemo1State& state, Force force);
    [[nodiscard]] Result<void> publishDevices(const std::vector<std::uint32_t>& ids);
    // OMEMO is being turned off: this device leaves the legacy list and its bundle goes, and
    // this connection publishes nothing more (its own withdrawal comes back as a list without
    // this device, which would otherwise put it back).
    void retire();
    // OMEMO is on and the contact lists at least one legacy device.
    bool supported(std::string_view jid);

    // ---- messages ----
    // The <encrypted> element carrying `body` to the contact's devices and the own other
    // ones; without a payload a key-transport element (key material and no text).
    [[nodiscard]] Result<std::string> buildEncrypted(std::string_view jid, std::string_view body, WithPayload payload);
    // A received <encrypted> element (out: an own message sent from another device).
    EncResult receive(const xmpp::XMLElement& element, Out out, const xmpp::Chat& chat);

    // ---- events and the panel ----
    // A legacy device-list event from `sender` (a bare JID).
    void devicesEvent(const std::string& sender, const std::vector<PepItem>& items);
    // The legacy part of the panel for `jid` (bare, lower case); `own` the account's bare JID.
    void fill(OmemoInfo& info, const std::string& jid, const std::string& own);
    [[nodiscard]] Result<void> setTrust(std::string_view jid, std::uint32_t device, std::string_view level);

private:
    // A session with the device, started from its bundle when there is none; false when the
    // device is not trusted.
    [[nodiscard]] Result<bool> sessionFor(Omemo1State& state, const std::string& jid, std::uint32_t device);
    // After a key exchange used up a prekey: publish again and, for a live message, answer with
    // a key-transport message so the other side leaves its key exchange.
    void followUp(std::shared_ptr<Omemo1State> state, std::string sender, bool delayed);
    void republishSoon();
    void keysLog(const std::string& jid, std::string_view status, std::string text);
    void systemLine(std::string text);

    Conn& conn_;
    OmemoClient& omemo_;
    std::mutex mu_;
    std::shared_ptr<Omemo1State> om1_;           // [mu] empty until first opened
    std::map<std::string, DeviceInfo> devices_;  // [mu] bare JID in lower case
    std::atomic<bool> retired_ = false;
};

}  // namespace velkin::e2e
