/*
 * Maps requests about contacts, groups, blocking, people lists and bots onto calls that do the
 * work elsewhere. A JSON body is decoded into a request struct, and the route's lambda passes its
 * fields on. Work on an account's connection is registered through accountRoute and gets a Conn,
 * while settings held by the App go through appRoute and get the App alone. The directory lookup
 * is the one GET and reads its query string instead of a body. No state is kept here between
 * requests.
 */
#include "api/contact_routes.h"

#include <optional>

#include "accounts/blocking.h"
#include "accounts/bulk_import.h"
#include "accounts/conn.h"
#include "accounts/roster.h"
#include "accounts/contact_card.h"
#include "api/conv_routes.h"
#include "api/route.h"
#include "api/frame.h"
#include "core/app.h"
#include "core/contact_prefs.h"
#include "core/settings_json.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Given to both directory searches and checked again while their results are merged.
constexpr std::size_t directoryLimit = 8;

// The groups of an added or updated contact: the list when it has any, else the one group
// (as sent) when it is not blank, else none.
std::vector<std::string> groupsOf(const convReq& r) {
    // The list wins outright and is not merged with the single group: Groups holding "Work" with
    // Group "Home" gives only "Work". The trim below only tests for blankness, so " Work " is
    // returned with its spaces.
    if (!r.Groups.empty()) return r.Groups;
    if (!trimSpace(r.Group).empty()) return {r.Group};
    return {};
}

struct AccountJID {
    std::string Account;
    std::string JID;
};
Result<void> fromJson(const JsonObjectReader& in, AccountJID& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID));
}

// Names no account, so the alias is set by address alone. The color and bot requests work the same
// way, while star, alert and notes carry an account as well.
struct AliasRequest {
    std::string JID;
    std::string Alias;
};
Result<void> fromJson(const JsonObjectReader& in, AliasRequest& v) {
    return in.fields(jsonField("jid", v.JID), jsonField("alias", v.Alias));
}

struct StarRequest {
    std::string Account;
    std::string JID;
    bool Star = false;
};
Result<void> fromJson(const JsonObjectReader& in, StarRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("star", v.Star));
}

struct AlertRequest {
    std::string Account;
    std::string JID;
    std::string Method;
    std::string Sound;
};
Result<void> fromJson(const JsonObjectReader& in, AlertRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("method", v.Method),
                     jsonField("sound", v.Sound));
}

struct NotesRequest {
    std::string Account;
    std::string JID;
    PresenceNote Note;
};
Result<void> fromJson(const JsonObjectReader& in, NotesRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("note", v.Note));
}

struct ColorRequest {
    std::string JID;
    std::string Color;
};
Result<void> fromJson(const JsonObjectReader& in, ColorRequest& v) {
    return in.fields(jsonField("jid", v.JID), jsonField("color", v.Color));
}

struct BotRequest {
    std::string JID;
    bool Bot = false;
    std::optional<bool> NoSummary;  // absent or null: the bot marking itself changes
};
Result<void> fromJson(const JsonObjectReader& in, BotRequest& v) {
    return in.fields(jsonField("jid", v.JID), jsonField("bot", v.Bot), jsonField("noSummary", v.NoSummary));
}

// The whole list: a body without it would empty the account's people list.
struct PeopleRequest {
    // The same key as the jsonField for Rows in fromJson below; a rename has to change both.
    static constexpr std::string_view requiredList = "rows";
    std::string Account;
    std::vector<DirEntry> Rows;
};
Result<void> fromJson(const JsonObjectReader& in, PeopleRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("rows", v.Rows));
}

struct InfoRequest {
    std::string Account;
    std::string JID;
    std::string Nick;
};
Result<void> fromJson(const JsonObjectReader& in, InfoRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("jid", v.JID), jsonField("nick", v.Nick));
}

// Gives BulkContact a JSON form for this route. The keys sit directly in the row object, with no
// nested "contact", and the bulk route unwraps the rows again before using them.
struct BulkRow {
    BulkContact contact;
};
Result<void> fromJson(const JsonObjectReader& in, BulkRow& v) {
    return in.fields(jsonField("jid", v.contact.JID), jsonField("name", v.contact.Name),
                     jsonField("groups", v.contact.Groups));
}

// Without its rows, removeMissing would take every contact off the roster.
struct BulkRequest {
    static constexpr std::string_view requiredList = "rows";
    std::string Account;
    std::vector<BulkRow> Rows;
    bool RemoveMissing = false;
    bool Subscribe = false;
    // When set, Subscribe has no effect, because plan is given only the rows and the RemoveMissing
    // choice.
    bool DryRun = false;
};
Result<void> fromJson(const JsonObjectReader& in, BulkRequest& v) {
    return in.fields(jsonField("account", v.Account), jsonField("rows", v.Rows),
                     jsonField("removeMissing", v.RemoveMissing), jsonField("subscribe", v.Subscribe),
                     jsonField("dryRun", v.DryRun));
}

// The account's own matches come first, and global ones fill the places left. With 6 account
// matches and 8 global ones, the first of which is already known, that one is skipped, the next
// two are added, and the loop stops at 8.
std::vector<DirEntry> directorySearch(App& app, std::string_view query, std::string_view accountID) {
    std::vector<DirEntry> found = app.people.acctDir(accountID).Search(query, directoryLimit);
    // Asks for the full limit even when few places are left, since some of these entries may turn
    // out to be duplicates.
    for (auto& entry : app.people.global().Search(query, directoryLimit)) {
        if (found.size() >= directoryLimit) break;
        bool known = false;
        // Compares with everything kept so far, including global entries just added, so each
        // address from the global search is added at most once and the account's entry wins over a
        // global one.
        for (const auto& have : found) known = known || have.JID == entry.JID;
        if (!known) found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace

void registerContactRoutes(Router& router, std::shared_ptr<Host> host) {
    // The lambdas of the account routes don't read r.Account; they work on the Conn they are
    // given.
    router.handle("POST /api/contacts/add", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      return c.roster().addContact(r.JID, r.Name, groupsOf(r));
                  }));
    // The name and groups are handed over whole. A body without groups reaches setItem as an empty
    // list, so setItem can't tell groups left out from a wish for none.
    router.handle("POST /api/contacts/update", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      return c.roster().setItem(r.JID, r.Name, groupsOf(r));
                  }));
    router.handle("POST /api/contacts/remove", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      return c.roster().removeContact(r.JID);
                  }));
    // Group is the name to change here and To the new one. Both go on as sent, without the blank
    // check that groupsOf makes.
    router.handle("POST /api/groups/rename", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      return c.roster().renameGroup(r.Group, r.To);
                  }));
    router.handle("POST /api/subscription", accountRoute<convReq>(host, [](App&, Conn& c, const convReq& r) {
                      // There are only two answers: a false Accept sends a refusal, it does not
                      // leave the request open.
                      const auto answer = r.Accept ? SubscriptionAnswer::approve : SubscriptionAnswer::refuse;
                      return c.roster().answerSubscription(r.JID, answer);
                  }));

    router.handle("POST /api/user/block", accountRoute<AccountJID>(host, [](App&, Conn& c, const AccountJID& r) -> Result<ApiValue> {
                      // Blocking yields a note that the page gets back under "note"; unblocking
                      // below has no such value to return.
                      VELKIN_TRY(note, c.blocking().block(r.JID));
                      return objectValue([&](JsonWriter& w) { w.member("note", note); });
                  }));
    router.handle("POST /api/user/unblock", accountRoute<AccountJID>(host, [](App&, Conn& c, const AccountJID& r) {
                      return c.blocking().unblock(r.JID);
                  }));

    router.handle("POST /api/user/info", accountRoute<InfoRequest>(host, [](App&, Conn& c, const InfoRequest& r) -> Result<ApiValue> {
                      // Checked before the card is asked for, so an offline account gets this
                      // message as its answer.
                      if (c.stateNow() != ConnState::online) return fail("this account is offline");
                      return ApiValue(c.contactCards().card(r.JID, r.Nick));
                  }));
    router.handle("POST /api/contacts/bulk", accountRoute<BulkRequest>(host, [](App&, Conn& c, const BulkRequest& r) -> Result<ApiValue> {
                      // The plan and apply calls take plain BulkContact rows, so each one is
                      // copied out of its wrapper; the request is const and keeps its own.
                      std::vector<BulkContact> rows;
                      rows.reserve(r.Rows.size());
                      for (const auto& row : r.Rows) rows.push_back(row.contact);
                      const RemoveMissing remove = r.RemoveMissing ? RemoveMissing::yes : RemoveMissing::no;
                      // The preview returns before apply is reached. It uses the same rows and
                      // remove choice as the real run, so keep both built above this branch.
                      if (r.DryRun) {
                          VELKIN_TRY(plan, c.bulkImport().plan(rows, remove));
                          return ApiValue(plan);
                      }
                      VELKIN_TRY(done, c.bulkImport().apply(rows, remove, r.Subscribe ? AskSubscription::yes : AskSubscription::no));
                      return ApiValue(done);
                  }));
    router.handle("POST /api/alias", appRoute<AliasRequest>(host, [](App& app, const AliasRequest& r) -> Result<void> {
                      // Only looks for an '@' somewhere in the text: "a@b" passes, while a bare
                      // domain or an empty string is refused before SetAlias runs.
                      if (r.JID.find('@') == std::string::npos) return fail("invalid address");
                      return SetAlias(app, r.JID, r.Alias);
                  }));
    router.handle("POST /api/contact/star", appRoute<StarRequest>(host, [](App& app, const StarRequest& r) -> Result<ApiValue> {
                      // The reply carries the value StarContact returns, not the flag the page
                      // sent.
                      VELKIN_TRY(important, StarContact(app, r.Account, r.JID, r.Star));
                      return objectValue([&](JsonWriter& w) { w.member("important", important); });
                  }));
    router.handle("POST /api/contact/alert", appRoute<AlertRequest>(host, [](App& app, const AlertRequest& r) {
                      return SetContactAlert(app, r.Account, r.JID, r.Method, r.Sound);
                  }));
    router.handle("POST /api/contact/notes", appRoute<NotesRequest>(host, [](App& app, const NotesRequest& r) {
                      return SetPresenceNote(app, r.Account, r.JID, r.Note);
                  }));
    router.handle("POST /api/contact/color", appRoute<ColorRequest>(host, [](App& app, const ColorRequest& r) {
                      return SetFavoriteColor(app, r.JID, r.Color);
                  }));
    router.handle("POST /api/bot", appRoute<BotRequest>(host, [](App& app, const BotRequest& r) {
                      // Tests whether noSummary was sent, not its value: false still goes to
                      // SetBotNoSummary. A body with both noSummary and bot changes only the
                      // first, and bot is ignored.
                      if (r.NoSummary) return SetBotNoSummary(app, r.JID, *r.NoSummary);
                      return SetBot(app, r.JID, r.Bot);
                  }));

    // There is no JSON body to decode, so this uses wrap and looks up the caller's App itself.
    router.handle("GET /api/directory", wrap([host](HttpRequest& request) -> Result<ApiValue> {
                      VELKIN_TRY(app, callerApp(*host, request));
                      return ApiValue(directorySearch(*app, request.query().get("q"), request.query().get("account")));
                  }));
    router.handle("POST /api/accounts/people", appRoute<PeopleRequest>(host, [](App& app, const PeopleRequest& r) -> Result<ApiValue> {
                      // The count is what SetAccountPeople returns, not the number of rows sent.
                      VELKIN_TRY(kept, app.SetAccountPeople(r.Account, r.Rows));
                      return objectValue([&](JsonWriter& w) { w.member("count", kept); });
                  }));
}

}  // namespace velkin
