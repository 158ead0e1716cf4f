// A data folder for one account's encryption state files in unit tests: the folder, a fake
// clock and a keychain in memory (lasting unless a test says otherwise), for account "acct".
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/result.h"
#include "tests/support/temp_dir.h"

namespace velkin::testing {

struct StateFolder {
    TempDir dir;
    FakeClock clock;
    std::shared_ptr<Secrets> secrets = memSecrets(SecretsLasting::yes);

    // The state file "acct.json" in `folder` ("omemo", "omemo1", "openpgp"), and its bytes.
    fs::path fileIn(std::string_view folder) const { return dir / folder / "acct.json"; }
    std::string bytesIn(std::string_view folder) const { return readFile(fileIn(folder)).value_or("<none>"); }
};

// A state just opened and saved once, so its file exists.
template <class State>
std::shared_ptr<State> savedOnce(Result<std::shared_ptr<State>> opened) {
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return nullptr;
    auto lock = (*opened)->lock();
    EXPECT_TRUE((*opened)->save());
    return *opened;
}

}  // namespace velkin::testing
