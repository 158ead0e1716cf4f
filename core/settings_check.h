// The one check every whole-record settings change passes: it refuses a record that breaks a
// rule, with a short message for the user, and tidies the record in place (new ids, trimmed
// and lower-cased texts, dropped repeats, out-of-range numbers back to their defaults).
// The steps run in a fixed order and the first problem ends the check.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.h"
#include "core/settings.h"
#include "platform/result.h"

namespace velkin {

// What the caller's App lends the check. The App implements it; tests use a fake.
// The check runs under the store's write lock (Store::UpdateSettings), so none of these may
// call the Store or wait for the App's lock.
class SettingsCheckHost {
public:
    virtual ~SettingsCheckHost() = default;
    virtual bool serverMode() const = 0;  // a shared server, not the desktop app
    // Where AI service keys go ("llm-key:" and the service id).
    virtual Secrets& secrets() = 0;
    // The alerts subsystem's verdict on a rule's program and webhook.
    [[nodiscard]] virtual Result<void> validateHooks(const RuleActions& actions) = 0;
    // The link subsystem tidies the custom actions in place and names the first problem.
    [[nodiscard]] virtual Result<void> checkCustomActions(std::vector<CustomAction>& actions) = 0;
    // The operating system's alert sound names, beside the built-in ones.
    virtual std::vector<std::string> systemSounds() const { return {}; }
};

// Checks and tidies `next`, which is to replace `stored` (the record the store holds now; the
// AI services step forgets the keys of services that `next` no longer has). On an error the
// record may already be partly changed and must be discarded; only the AI services step has
// effects outside it (keys written to and deleted from the secret store).
[[nodiscard]] Result<void> normalizeSettings(SettingsCheckHost& host, Settings& next, const Settings& stored);

// Step 7 of the check: language, card size, keep periods, text shortcuts, word masking.
[[nodiscard]] Result<void> cleanTextSettings(Settings& s);

[[nodiscard]] Result<std::vector<std::string>> cleanSpellWords(const std::vector<std::string>& words);
// The trimmed word when it may go into the personal dictionary.
std::optional<std::string> cleanSpellWord(std::string_view word);

// The AI services step: ids, labels, kinds, addresses, models; keys move to the secret store.
[[nodiscard]] Result<void> normalizeLLMProviders(SettingsCheckHost& host, Settings& next, const Settings& stored);

// One "@" with text on both sides and none of white space, "/", "<", ">", "&", "'" or '"'.
bool isContactAddress(std::string_view address);

// Whether a name is an alert sound: one of the built-in names or a system sound (case counts).
bool validContactSound(std::string_view name, const std::vector<std::string>& systemSounds);

// ---- address rules shared with the updater, link previews and AI services ----

// https, or http on "localhost" or "127.0.0.1"; "not a valid address" or
// "update addresses must be https".
[[nodiscard]] Result<void> httpsOrLoopback(std::string_view address);
// http or https on this computer ("localhost" or a loopback IP).
[[nodiscard]] Result<void> loopbackOnly(std::string_view address);
// The sharing address cleaned (white space and trailing "/" gone; empty is fine), or none when
// it is no http or https address with a host and without query or fragment.
std::optional<std::string> validPublicURL(std::string_view address);

// A regular expression error in Go's words ("error parsing regexp: missing closing ): `(a`"),
// or none when the pattern compiles as RE2.
std::optional<std::string> patternError(std::string_view pattern);

}  // namespace velkin
