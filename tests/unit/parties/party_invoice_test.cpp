// The parties an invoice save brings into the master, on a real store, and the undo of the offer.
#include <gtest/gtest.h>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "parties/party.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "platform/roles.hpp"

using kovira::FixedClock;
using kovira::json;
using kovira::platform::ApiRouter;
using kovira::platform::LocalStore;
using kovira::platform::RequestContext;
using kovira::platform::Workspace;
using kovira::testing::TempDir;
using namespace kovira::parties;
namespace keys = kovira::platform::keys;

namespace {

// Each test gets a new store, a fixed clock set into the workspace so undo windows measured in
// milliseconds are repeatable, and a router holding the party routes.
class PartyFromInvoice : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        kovira::platform::registerPartyApi(router);
    }
    // This runs `partyAddFromInvoice` in one committed context. It copies the context's effects
    // out when `effects` is given and returns the offer, which is null when nothing was added.
    json addFrom(const json& invoice, json* effects = nullptr, InvoicePartyMode mode = InvoicePartyMode::Interactive) {
        RequestContext ctx(ws, *store);
        json offer = partyAddFromInvoice(ctx, invoice, mode);
        EXPECT_TRUE(ctx.commit());
        if (effects) *effects = ctx.effects.toJson();
        return offer;
    }
    // Routes run the way a client action would. A refused action comes back as `{"error":
    // message}`, so tests can compare the refusal text.
    json call(const std::string& route, const json& body, json* effects = nullptr) {
        auto r = kovira::testing::runAction(router, ws, *store, route, body);
        EXPECT_TRUE(r.committed);
        if (effects) *effects = r.effects;
        return r.refused() ? json{{"error", r.message}} : r.answer;
    }
    json parties() {
        RequestContext ctx(ws, *store);
        return partyList(ctx);
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FixedClock clock{1773576000000};
    ApiRouter router;
};

// With `shipSame` true only the buyer is a candidate party. The tests that need a consignee clear
// that flag.
json invoice(const std::string& buyer, const std::string& gstin) {
    return {{"invNo", "INV-1"},           {"buyerName", buyer},      {"buyerGstin", gstin},
            {"buyerAddr", "1, Lake Road"}, {"buyerCity", "Chennai"}, {"buyerState", "Tamil Nadu"},
            {"shipSame", true}};
}

TEST_F(PartyFromInvoice, ANewBuyerIsAddedOnceWithAnUndoOffer) {
    json effects;
    // The first save of a new buyer adds one party. It returns an offer with an `undo-add` action
    // and raises one banner effect that has an Undo button.
    const json offer = addFrom(invoice("Acme Traders", "33AAACA1234A1Z5"), &effects);
    ASSERT_TRUE(offer.is_object());
    EXPECT_EQ(offer["text"], "✅ Customer \"Acme Traders\" added to your master");
    EXPECT_EQ(offer["undo"]["action"], "undo-add");
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(effects[0]["kind"], "banner");
    EXPECT_EQ(effects[0]["actions"][0]["label"], "Undo");
    json list = parties();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["addr"], "1, Lake Road");
    // The PAN is expected to be the ten characters of the GSTIN after its two-digit state code.
    EXPECT_EQ(list[0]["pan"], "AAACA1234A");

    // The same GSTIN under another spelling: nothing added, nothing shown.
    EXPECT_TRUE(addFrom(invoice("ACME TRADERS PVT", "33AAACA1234A1Z5"), &effects).is_null());
    EXPECT_TRUE(effects.empty());
    EXPECT_EQ(parties().size(), 1u);

    // Undo within the offer removes it; a late undo does nothing.
    clock.advance(3000);
    json undoEffects;
    EXPECT_EQ(call("party/undo-add", offer["undo"]["body"], &undoEffects)["removed"], true);
    EXPECT_EQ(undoEffects.back()["text"], "↩️ Customer removed from your master");
    EXPECT_TRUE(parties().empty());
    const json again = addFrom(invoice("Beta Co", ""));
    clock.advance(60000);
    EXPECT_EQ(call("party/undo-add", again["undo"]["body"])["removed"], false);
    EXPECT_EQ(parties().size(), 1u);
}

// With `shipSame` false the consignee becomes a second party. It takes the buyer's state, since
// the invoice gives none for shipping, and its own city.
TEST_F(PartyFromInvoice, AConsigneeIsMergedSilentlyWithTheBuyersState) {
    json inv = invoice("Acme Traders", "");
    inv["shipSame"] = false;
    inv["shipName"] = "Acme Depot";
    inv["shipCity"] = "Hosur";
    addFrom(inv);
    json list = parties();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Acme Depot");
    EXPECT_EQ(list[0]["state"], "Tamil Nadu");
    EXPECT_EQ(list[0]["city"], "Hosur");

    // A ship-to named like the buyer is the buyer.
    inv = invoice("Gamma", "");
    inv["shipSame"] = false;
    // The padded, upper-case ship-to name matches the buyer once spaces and case are ignored, so
    // this invoice adds only one party. The count goes from 2 to 3.
    inv["shipName"] = " GAMMA ";
    json effects;
    // `Silent` mode adds parties without an offer, so no effect is raised.
    addFrom(inv, &effects, InvoicePartyMode::Silent);
    EXPECT_TRUE(effects.empty());  // silent: no offer
    EXPECT_EQ(parties().size(), 3u);
}

TEST_F(PartyFromInvoice, ThePartyOfASavedInvoiceCannotBeDeleted) {
    const json offer = addFrom(invoice("Acme Traders", ""));
    {
        RequestContext ctx(ws, *store);
        // The saved invoice names the buyer with a leading space and in lower case. It still
        // counts as that party's posting, so even a confirmed delete is refused.
        ASSERT_TRUE(ctx.listUpsert(keys::kInvSavedList, invoice(" acme traders", ""), true));
        ASSERT_TRUE(ctx.commit());
    }
    const json a = call("party/delete", {{"id", offer["id"]}, {"confirmed", true}});
    EXPECT_EQ(a["error"].get<std::string>().rfind("⛔ Cannot delete \"Acme Traders\".", 0), 0u);
    EXPECT_EQ(parties().size(), 1u);
}

}  // namespace

namespace {

TEST_F(PartyFromInvoice, AuditModeChangesNothing) {
    ws.setAuditMode(true);
    // One body carries the fields of every route at once, so each write route gets a plausible
    // request. In audit mode each is refused with the same read-only text and nothing is stored.
    for (const char* route : {"party/save", "party/import", "party/dedupe", "party/delete", "party/sync"}) {
        const json a = call(route, {{"type", "customer"}, {"party", {{"name", "X"}, {"state", "Goa"}}}, {"csv", "Name\nX\n"}});
        EXPECT_EQ(a["error"], "⚠️ Audit mode is read-only — nothing was saved") << route;
    }
    EXPECT_TRUE(parties().empty());
}

}  // namespace
