/*
 * Checks how storeKey maps a logical key to the physical key used in the store. The physical key
 * depends on who the scope is and on stored values read through a KeyReader. readerOf turns a
 * plain map into such a reader, so each case can say which raw values exist, most often a business
 * choice stored under a "_bizactive" key. The other tests cover emailSegment, the business-profile
 * keys, and the catalogues of client-book and namespaced keys.
 */
#include "platform/store_keys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace kovira::platform;

namespace {

Identity person(std::string role, std::string email, std::string name = "") {
    // The uid is left empty, and only role, e-mail and name matter to the key functions tested
    // here.
    return Identity{std::move(email), std::move(name), std::move(role), ""};
}

KeyReader readerOf(std::map<std::string, std::string> raw) {
    // The lambda owns the map it was given, so the reader stays valid after readerOf returns. A
    // key that is not in the map yields nullopt.
    return [raw = std::move(raw)](std::string_view k) -> std::optional<std::string> {
        auto it = raw.find(std::string(k));
        if (it == raw.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(StoreKey, AcceptanceTable) {
    const std::string uuid = "6f1c2a7e-0b7d-4c1e-9a55-1f2e3d4c5b6a";
    const Scope nobody{};
    const Scope admin{person("admin", "a@b.com"), std::nullopt, false};
    const Scope client{person("client", "Ravi.K@Example.com"), std::nullopt, false};
    const Scope agent{person("return_preparer", "p@firm.in"), uuid, false};
    const Scope clientAgent{person("client_agent", "ca@firm.in"), std::nullopt, false};
    struct Case {
        const char* what;
        Scope scope;
        std::map<std::string, std::string> raw;
        std::string key;
        std::string physical;
    };
    // The prefixes these rows expect are "firm_" for nobody or for a practice key, and "nobooks_"
    // for staff asking for a client-book key. A client gets "u_" plus its e-mail segment, and an
    // agent "agent_" plus the owner id. A stored bizactive value such as "Bx1" adds "_bBx1", while
    // "default" maps to the main business.
    const std::vector<Case> cases = {
        {"nobody", nobody, {}, "inv_saved_list", "firm_inv_saved_list"},
        {"staff, client book", admin, {}, "inv_saved_list", "nobooks_inv_saved_list"},
        {"staff, practice key", admin, {}, "client_list", "firm_client_list"},
        {"client, main business", client, {}, "inv_saved_list", "u_ravi_k_example_com_inv_saved_list"},
        {"client, sub-business",
         client,
         {{"u_ravi_k_example_com_bizactive", "Bx1"}},
         "inv_saved_list",
         "u_ravi_k_example_com_bBx1_inv_saved_list"},
        {"client, bizactive default",
         client,
         {{"u_ravi_k_example_com_bizactive", "default"}},
         "inv_saved_list",
         "u_ravi_k_example_com_inv_saved_list"},
        {"agent, main business", agent, {}, "inv_saved_list", "agent_" + uuid + "_inv_saved_list"},
        {"agent, sub-business",
         agent,
         {{"agent_" + uuid + "_bizactive", "Bx1"}},
         "inv_saved_list",
         "agent_" + uuid + "_bBx1_inv_saved_list"},
        {"client_agent outside agent mode", clientAgent, {}, "inv_saved_list", "nobooks_inv_saved_list"},
        // The agent's own business choice is not the client login's.
        {"agent ignores the login's bizactive",
         agent,
         {{"u_p_firm_in_bizactive", "Bx9"}},
         "party_master",
         "agent_" + uuid + "_party_master"},
        {"client_a owns books", Scope{person("client_a", "x@y.in"), std::nullopt, false}, {}, "acc_journals",
         "u_x_y_in_acc_journals"},
        {"client_b owns books", Scope{person("client_b", "x@y.in"), std::nullopt, false}, {}, "inv_seq",
         "u_x_y_in_inv_seq"},
        {"staff, non-book key", admin, {}, "wf_2026-04", "firm_wf_2026-04"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(storeKey(c.scope, c.key, readerOf(c.raw)), c.physical) << c.what;
}

TEST(StoreKey, EmailSegment) {
    EXPECT_EQ(emailSegment(person("client", "Ravi.K@Example.com")), "ravi_k_example_com");
    EXPECT_EQ(emailSegment(person("client", "", "Ravi Kumar")), "ravi_kumar");  // no e-mail: the name
    // With neither e-mail nor name, the segment is "default".
    EXPECT_EQ(emailSegment(person("client", "", "")), "default");
    // One "_" per UTF-16 unit: "é" is one, an emoji two.
    EXPECT_EQ(emailSegment("jos\xC3\xA9@x.in"), "jos__x_in");
    EXPECT_EQ(emailSegment("a\xF0\x9F\x98\x80" "b"), "a__b");
}

TEST(StoreKey, BusinessProfileKey) {
    const auto none = readerOf({});
    // With nobody signed in, bizProfileKey gives no key at all, while bizPKey still gives a fixed
    // key.
    EXPECT_EQ(bizProfileKey(Scope{}, none), std::nullopt);
    EXPECT_EQ(bizPKey(Scope{}, none), "_nobody_biz_profile");
    const Scope staff{person("admin", "a@b.com"), std::nullopt, false};
    EXPECT_EQ(bizProfileKey(staff, none), "staff_a_b_com_biz_profile");
    const Scope client{person("client", "a@b.com"), std::nullopt, false};
    EXPECT_EQ(bizProfileKey(client, readerOf({{"u_a_b_com_bizactive", "Bq"}})), "u_a_b_com_bBq_biz_profile");
    const Scope agent{person("admin", "a@b.com"), std::string("own1"), false};
    EXPECT_EQ(bizProfileKey(agent, none), "agent_own1_biz_profile");
}

TEST(StoreKeyCatalogue, ClientBookKeysAreNamespacedAndDistinct) {
    // Building sets removes duplicates, so equal sizes prove each catalogue has no repeated entry.
    const std::set<std::string_view> books(kClientBookKeys.begin(), kClientBookKeys.end());
    const std::set<std::string_view> all(kNamespacedKeys.begin(), kNamespacedKeys.end());
    EXPECT_EQ(books.size(), kClientBookKeys.size());
    EXPECT_EQ(all.size(), kNamespacedKeys.size());
    for (auto k : books) EXPECT_TRUE(all.count(k)) << k;
    // "wf_" counts as namespaced here only with a four-digit year and a two-digit month:
    // "wf_2026-4" and "wf_inv_saved_list" do not match.
    EXPECT_TRUE(isNamespacedKey("wf_2026-04"));
    EXPECT_FALSE(isNamespacedKey("wf_2026-4"));
    EXPECT_FALSE(isNamespacedKey("wf_inv_saved_list"));
}
