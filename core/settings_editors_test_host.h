// Test fixture: a store in a temporary folder and an App stand-in for the settings editors.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/settings_editors.h"
#include "core/settings_test_records.h"

namespace velkin {

// Records what the editors report, under one mutex because they may call from many threads, and
// lets the hook and custom action checks pass so that tests depend on the editors alone.
// EditorTest opens a real store over the host's in-memory secrets and gives it to the host, whose
// store() dereferences that pointer and so needs SetUp to have run. Tests then read the recorded
// values directly.
class FakeEditorHost : public SettingsEditorHost {
public:
    std::unique_ptr<Store> owned;
    std::shared_ptr<Secrets> sec = memSecrets();
    std::map<std::string, std::string> directory;  // "account|jid" -> name

    std::mutex mu;  // guards what the editors report from many threads
    std::vector<Settings> published;
    int refreshed = 0;
    int keepRulesStarted = 0;

    Store& store() override { return *owned; }
    void publishSettings(const Settings& saved) override {
        std::lock_guard lock(mu);
        published.push_back(saved);
    }
    void refreshNames() override {
        std::lock_guard lock(mu);
        ++refreshed;
    }
    void startKeepRules() override {
        std::lock_guard lock(mu);
        ++keepRulesStarted;
    }
    std::string nameInDirs(std::string_view accountID, std::string_view jid) override {
        auto it = directory.find(std::string(accountID) + "|" + std::string(jid));
        return it == directory.end() ? std::string() : it->second;
    }

    bool serverMode() const override { return false; }
    Secrets& secrets() override { return *sec; }
    [[nodiscard]] Result<void> validateHooks(const RuleActions&) override { return {}; }
    [[nodiscard]] Result<void> checkCustomActions(std::vector<CustomAction>&) override { return {}; }
};

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velkin-editors-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so the folder's name can be
        // copied to dir_ only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto opened = OpenStoreAt(dir_, host.sec);
        ASSERT_TRUE(opened);
        host.owned = std::move(*opened);
    }
    void TearDown() override {
        // With an error code, a failed removal doesn't throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Store& store() { return host.store(); }
    bool fileExists() const { return fs::exists(dir_ / "config.json"); }
    void removeFile() { fs::remove(dir_ / "config.json"); }

    fs::path dir_;
    FakeEditorHost host;
};

}  // namespace velkin
