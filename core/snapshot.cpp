// The snapshot: the first frame of every event stream, holding all the page needs to draw
// itself. Its 14 members are written in sorted order.
#include "alerts/system.h"
#include "core/app.h"
#include "core/settings_json.h"

namespace velkin {

namespace {

// The sounds a shared server offers: the page plays them itself.
constexpr const char* serverSounds[] = {"Glass", "Ping", "Pop", "Tink", "Hero", "Sosumi"};

}  // namespace

void App::writeSnapshot(JsonWriter& w) {
    std::vector<std::shared_ptr<AppConn>> list;
    std::vector<InboxItem> inboxCopy;
    bool away;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, c] : conns_) list.push_back(c);
        inboxCopy = inbox_;
        away = autoAway_;
    }
    std::vector<Account> accounts = store_->Accounts();
    for (auto& account : accounts) account.Password.clear();
    Settings settings = store_->Settings();
    StatusChoice status = EffectiveStatus();
    std::optional<Digest> digest = digestNow();
    const Directory& directory = people.global();

    w.object([&] {
        w.member("accounts", accounts);
        w.member("autoAway", away);
        w.member("dataDir", server ? std::string() : dirPath.string());
        w.member("digest", digest);
        w.member("dirPath", directory.Path());
        w.member("directory", directory.Count());
        w.member("history", hist->Status());
        w.key("inbox");
        if (inboxCopy.empty()) {
            w.null();
        } else {
            w.value(inboxCopy);
        }
        w.member("native", native && alertOutput != nullptr && alertOutput->ShowsPopups());
        w.member("server", server);
        w.member("settings", settings);
        w.key("sounds");
        if (server) {
            w.value(serverSounds);
        } else if (auto sounds = SystemSounds(); !sounds.empty()) {
            w.value(sounds);
        } else {
            w.null();
        }
        // Each connection writes its view under its own lock, after the App's lock is released.
        w.key("state");
        w.array([&] {
            for (const auto& c : list) c->writeView(w);
        });
        w.member("status", status);
    });
}

std::string App::Snapshot() {
    JsonWriter w;
    writeSnapshot(w);
    return w.take();
}

}  // namespace velkin
