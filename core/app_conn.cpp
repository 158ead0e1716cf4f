/*
 * Supplies a connection with no network behind it: starting, stopping, takeover and presence do
 * nothing, and the state moves only when setState is called. What setState stores is what
 * writeView later reports, beside the id, a people count from the App and otherwise empty or false
 * fields. One mutex guards state and error, and the App is not called while it is held.
 */
#include "core/app_conn.h"

#include <mutex>

#include "core/app.h"

namespace velkin {

namespace {

class PlaceholderConn final : public AppConn {
public:
    PlaceholderConn(App& app, const Account& account) : app_(app), id_(account.ID) {}

    const std::string& accountID() const override { return id_; }
    void Start() override {}
    void Stop() override {}
    std::string stateNow() override {
        std::lock_guard lock(mu_);
        return state_;
    }
    void setState(std::string_view state, std::string_view errorText) override {
        {
            // The lock ends with this block, before Publish, so the hub is not entered under mu_.
            // The event is written from the arguments and so carries this call's values even if
            // another thread has set the state since.
            std::lock_guard lock(mu_);
            state_ = state;
            error_ = errorText;
        }
        app_.hub.Publish("account", [&](JsonWriter& w) {
            w.object([&] {
                w.member("cert", nullptr);
                w.member("error", errorText);
                w.member("id", id_);
                w.member("state", state);
            });
        });
    }
    void restoreTabs() override {}
    void takeOver(AppConn&) override {}
    void sendPresence() override {}
    void writeView(JsonWriter& w) override {
        std::string state, error;
        {
            // Both strings are copied under one lock, so the view cannot pair one call's state
            // with another call's error.
            std::lock_guard lock(mu_);
            state = state_;
            error = error_;
        }
        std::size_t people = app_.people.AccountPeopleCount(id_);
        const std::vector<std::string> none;
        w.object([&] {
            w.member("id", id_);
            w.member("state", state);
            w.member("error", error);
            w.member("fullJid", "");
            w.member("avatar", "");
            w.member("contacts", none);
            w.member("convs", none);
            w.member("blocked", none);
            w.member("mam", false);
            w.member("carbons", false);
            w.member("people", people);
            w.member("canManage", false);
            w.member("serverContacts", none);
        });
    }
    void refreshNames() override {}
    void pruneFeedLines(const Time&, const Time&) override {}

private:
    App& app_;
    const std::string id_;
    std::mutex mu_;
    std::string state_ = "offline";
    std::string error_;
};

}  // namespace

std::shared_ptr<AppConn> placeholderConn(App& app, const Account& account) {
    return std::make_shared<PlaceholderConn>(app, account);
}

}  // namespace velkin
