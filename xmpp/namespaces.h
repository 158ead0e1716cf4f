// Every XML namespace the engine reads or writes, once. Code that needs one names it from
// here (`xmpp::ns::carbons`), so a namespace has one spelling across the stream client, the
// account features and the encryption code.
#pragma once
#include <string_view>

namespace velkin::xmpp::ns {

// The stream and its negotiation.
inline constexpr std::string_view client = "jabber:client";
// Bound to the stream prefix in the header the client sends; the features and error elements are
// matched under it.
inline constexpr std::string_view stream = "http://etherx.jabber.org/streams";
// Covers the offer inside the features as well as the starttls request and the proceed answer.
inline constexpr std::string_view tls = "urn:ietf:params:xml:ns:xmpp-tls";
// The older login exchange, used when SASL2 isn't offered or the connection has no TLS.
inline constexpr std::string_view sasl = "urn:ietf:params:xml:ns:xmpp-sasl";
// Preferred over sasl when the server lists mechanisms under it and TLS is active.
inline constexpr std::string_view sasl2 = "urn:xmpp:sasl:2";
// The server's list of channel binding types. Whether it is empty decides if a refused binding is
// marked as worth a second try.
inline constexpr std::string_view saslChannelBinding = "urn:xmpp:sasl-cb:0";
inline constexpr std::string_view saslUpgrade = "urn:xmpp:sasl:upgrade:0";
// Marks the salt and hash exchanged during the upgrade task, while saslUpgrade marks the request
// for that task.
inline constexpr std::string_view scramUpgrade = "urn:xmpp:scram-upgrade:0";
// Resource binding by an iq after login; bind2 does the same inside the SASL2 exchange.
inline constexpr std::string_view bind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr std::string_view bind2 = "urn:xmpp:bind:0";
inline constexpr std::string_view session = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr std::string_view streamLimits = "urn:xmpp:stream-limits:0";
// Holds the error conditions inside a stanza's error element; streamErrors holds those that end
// the whole stream.
inline constexpr std::string_view stanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr std::string_view streamErrors = "urn:ietf:params:xml:ns:xmpp-streams";

// Discovery, capabilities and the small iq services every client answers.
inline constexpr std::string_view discoInfo = "http://jabber.org/protocol/disco#info";
inline constexpr std::string_view discoItems = "http://jabber.org/protocol/disco#items";
inline constexpr std::string_view caps = "http://jabber.org/protocol/caps";
inline constexpr std::string_view ping = "urn:xmpp:ping";
inline constexpr std::string_view version = "jabber:iq:version";
inline constexpr std::string_view lastActivity = "jabber:iq:last";
inline constexpr std::string_view time = "urn:xmpp:time";
inline constexpr std::string_view dataForms = "jabber:x:data";

// The account: roster, blocking, registration, cards and pictures.
inline constexpr std::string_view roster = "jabber:iq:roster";
inline constexpr std::string_view blocking = "urn:xmpp:blocking";
inline constexpr std::string_view registration = "jabber:iq:register";
inline constexpr std::string_view registrationFeature = "http://jabber.org/features/iq-register";
inline constexpr std::string_view preAuth = "urn:xmpp:pars:0";
inline constexpr std::string_view vcard = "vcard-temp";
// Carried in presence to announce the hash of the current picture; the picture itself is in the
// vcard-temp card.
inline constexpr std::string_view vcardUpdate = "vcard-temp:x:update";
inline constexpr std::string_view pubsub = "http://jabber.org/protocol/pubsub";
// Used for notifications that arrive in messages, while requests to the service use pubsub, and
// owner actions such as node configuration use pubsubOwner.
inline constexpr std::string_view pubsubEvent = "http://jabber.org/protocol/pubsub#event";
inline constexpr std::string_view pubsubOwner = "http://jabber.org/protocol/pubsub#owner";

// Messages and their extensions.
inline constexpr std::string_view carbons = "urn:xmpp:carbons:2";
// The wrapper around a copied message, shared by carbons and archive results.
inline constexpr std::string_view forward = "urn:xmpp:forward:0";
inline constexpr std::string_view mam = "urn:xmpp:mam:2";
// Paging through long results, as in archive queries.
inline constexpr std::string_view rsm = "http://jabber.org/protocol/rsm";
inline constexpr std::string_view delay = "urn:xmpp:delay";
inline constexpr std::string_view stanzaID = "urn:xmpp:sid:0";
inline constexpr std::string_view hints = "urn:xmpp:hints";
inline constexpr std::string_view chatStates = "http://jabber.org/protocol/chatstates";
inline constexpr std::string_view receipts = "urn:xmpp:receipts";
inline constexpr std::string_view markers = "urn:xmpp:chat-markers:0";
inline constexpr std::string_view correction = "urn:xmpp:message-correct:0";
inline constexpr std::string_view retraction0 = "urn:xmpp:message-retract:0";
// A namespace of its own beside retraction0: comparing with one never matches an element of the
// other.
inline constexpr std::string_view retraction = "urn:xmpp:message-retract:1";
// The wrapper in which a retraction0 element refers to its target message.
inline constexpr std::string_view fasten = "urn:xmpp:fasten:0";
inline constexpr std::string_view reactions = "urn:xmpp:reactions:0";
inline constexpr std::string_view reply = "urn:xmpp:reply:0";
// Marks the part of a body meant for clients that don't support the extension, such as the quoted
// text of a reply.
inline constexpr std::string_view fallback = "urn:xmpp:fallback:0";
inline constexpr std::string_view oob = "jabber:x:oob";
inline constexpr std::string_view markdown = "urn:skellion:markdown:0";
inline constexpr std::string_view httpUpload = "urn:xmpp:http:upload:0";

// Rooms.
inline constexpr std::string_view muc = "http://jabber.org/protocol/muc";
// Carries what a room says about its occupants, including status codes, and also invitations sent
// through the room.
inline constexpr std::string_view mucUser = "http://jabber.org/protocol/muc#user";
inline constexpr std::string_view mucOwner = "http://jabber.org/protocol/muc#owner";
// An invitation sent directly from one user to another, not through the room.
inline constexpr std::string_view conference = "jabber:x:conference";

// End-to-end encryption.
inline constexpr std::string_view omemo2 = "urn:xmpp:omemo:2";
inline constexpr std::string_view omemo2Devices = "urn:xmpp:omemo:2:devices";
// One node for all devices, with the device id as the item id, unlike omemo1Bundles.
inline constexpr std::string_view omemo2Bundles = "urn:xmpp:omemo:2:bundles";
// The envelope around the content that OMEMO 2 encrypts.
inline constexpr std::string_view sce = "urn:xmpp:sce:1";
inline constexpr std::string_view omemo1 = "eu.siacs.conversations.axolotl";
// The name of a pubsub node, not of an element's namespace.
inline constexpr std::string_view omemo1Devices = "eu.siacs.conversations.axolotl.devicelist";
// Followed by the device id in decimal: one node per device.
inline constexpr std::string_view omemo1Bundles = "eu.siacs.conversations.axolotl.bundles:";
inline constexpr std::string_view openpgp = "urn:xmpp:openpgp:0";
inline constexpr std::string_view openpgpIM = "urn:xmpp:openpgp:im:0";
// Names the encryption a message uses, so that a client unable to decrypt it can still say which
// one it was.
inline constexpr std::string_view eme = "urn:xmpp:eme:0";

}  // namespace velkin::xmpp::ns
