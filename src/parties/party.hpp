#pragma once
// The party master: customers and vendors in one list ("party_master", newest first).
//
// The list functions are pure: they take the stored list (a JSON array of party records), change a copy
// or report what to change, and leave storing and messages to the caller. The functions at the end work
// on the request's store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::parties {

using platform::RequestContext;

inline constexpr const char* kCustomer = "customer";
inline constexpr const char* kVendor = "vendor";

// "customer" or "vendor" for anything that names one ("Customer", " vendor "); "" otherwise.
std::string partyTypeOf(std::string_view text);
// "Customer" / "Vendor".
std::string partyTypeLabel(std::string_view type);

// A record field with the readers' aliases: `address` for addr, `pincode` for pin, `mobile` for phone.
std::string partyField(const json& rec, const char* key);
// Positions 3-12 of a 15-character GSTIN (trimmed, upper case); "" otherwise.
std::string panFromGstin(std::string_view gstin);
// Trimmed, upper case: the form names and GSTINs are compared in.
std::string partyKeyText(std::string_view s);

// A new record with every field of the master and its defaults (country "India", regtype "regular",
// gstcat "b2b", credit days 30, payterms "net30", tdsApplicable "no", active).
json pmNewRecord(std::string id, std::string_view type, int64_t nowMs);
// `base`, or `base` + "-2", "-3", ... when a party of the list already has that identity.
std::string uniqueIdIn(const json& list, const std::string& base);

// Search: restricted to `type` unless "all"; an empty query gives the first 50; otherwise name, GSTIN,
// city, contact or e-mail containing the query ignoring case, or phone containing it as typed; at most 30.
json pmSearch(const json& list, std::string_view query, std::string_view type);

// The match of the silent add and the add with undo within the type: GSTIN first (when given), then the
// name (trimmed, upper case). Index into the list, or -1.
long pmFindMatch(const json& list, std::string_view type, std::string_view gstin, std::string_view name);

struct SilentResult {
    bool added = false;
    bool changed = false;  // the list differs (a new party, or blanks filled)
    json party;            // the party added or matched; null without a name
};
// Add or merge without asking. A match only has its blank fields among gstin, addr, city, state, pin,
// phone, email, contact, pos and pan filled; a new party goes first with id "PM-C-{ms}-{3 base-36}".
SilentResult pmAddOrUpdateSilent(json& list, std::string_view type, const json& data, const Clock& clock,
                                 RandomSource& rnd);

// Add with undo: an existing party (same match) is left alone and nullopt returned; otherwise the new
// party is put first and returned.
std::optional<json> pmAutoAddIfMissing(json& list, std::string_view type, const json& data, const Clock& clock,
                                       RandomSource& rnd);

// The undo of an automatic add: allowed for the party that add created, unchanged since, for a short
// while after the offer (the page withdraws the offer after 7 seconds).
inline constexpr int64_t kUndoWindowMs = 7000;
inline constexpr int64_t kUndoGraceMs = 8000;  // answer travel time on top of the offer's 7 seconds
bool pmUndoAllowed(const json& party, int64_t nowMs);

// The party form. `form` holds the record's fields; `id` "" for a new party.
struct SaveOutcome {
    bool ok = false;
    std::string error;  // the refusal text
    bool isNew = false;
    json party;
};
SaveOutcome pmSaveParty(json& list, std::string_view type, const json& form, const Clock& clock);
// "✅ Customer "{name}" saved" or, from a quick-add, "✅ Customer "{name}" added to master & loaded into form".
std::string pmSavedMessage(std::string_view type, std::string_view name, bool fromQuickAdd);

// Merging duplicates of one type.
struct DedupeOutcome {
    int duplicates = 0;  // parties merged into another
    int unique = 0;      // parties of the type left
    json list;           // the other type's parties, then the merged ones in first-seen order
};
DedupeOutcome pmDedupe(const json& list, std::string_view type);
std::string pmDedupeNoneMessage(std::string_view type);
std::string pmDedupeQuestion(std::string_view type, int duplicates);
std::string pmDedupeDoneMessage(std::string_view type, int duplicates, int unique);

// Sync from saved invoices (customers) and saved purchase bills (vendors).
struct SyncOutcome {
    int added = 0;
    int updated = 0;
};
SyncOutcome pmAutoSyncFromInvoices(json& list, const json& invoices, const json& bills, bool customers, bool vendors,
                                   const Clock& clock, RandomSource& rnd);
std::string pmSyncMessage(const SyncOutcome& s);

// Type repair: the number of parties whose type was corrected.
int pmFixWrongTypes(json& list, const json& invoices, const json& bills);
std::string pmFixTypesMessage(int fixed);

// The delete guard: a journal line's ledger, a saved bill's supplier, a saved invoice's buyer, or the buyer
// or supplier of any other saved document (notes, orders: `otherDocs`, one list per kind) named like the
// party (trimmed, ignoring case).
bool pmHasPostings(std::string_view name, const std::vector<std::string>& journalLedgers, const json& invoices,
                   const json& bills, const std::vector<json>& otherDocs = {});
std::string pmDeleteBlockedMessage(std::string_view name);
std::string pmDeleteQuestion(std::string_view name);
std::string pmDeletedMessage(std::string_view name);

// The supplier name of a saved purchase bill (`supplierName`, `supName` or `supplier`).
std::string billSupplierName(const json& bill);
std::string billSupplierGstin(const json& bill);

// The master page's rows: the search result filtered by registration type and state.
json pmFilter(const json& list, std::string_view type, std::string_view query, std::string_view regtype,
              std::string_view state);
// "All States" is the page's own option; these are the distinct states of the type, sorted.
std::vector<std::string> pmStates(const json& list, std::string_view type);

// ---------------------------------------------------------------------------------------------------------
// On the request's store.

json partyList(const RequestContext& ctx);

// After a sales invoice is stored: the buyer is added with an undo offer when new, and a consignee
// that differs from the buyer is added or merged silently. `mode` Interactive for the form's save (the
// undo offer goes into ctx.effects as a banner with an "Undo" button), Silent for bulk imports (the buyer
// is added or merged silently too, no offer). Never throws: a failure is recorded and the save stands.
// Returns the offer for the page, or null when nothing was added:
//   {id, type, name, text, ms, undo:{module:"party", action:"undo-add", body:{id}}}
enum class InvoicePartyMode { Interactive, Silent };
json partyAddFromInvoice(RequestContext& ctx, const json& invoice, InvoicePartyMode mode = InvoicePartyMode::Interactive);

// After a purchase bill is stored: its supplier (name, GSTIN, address, city, state) joins the vendor master
// with an undo offer when new. Never throws; returns the offer as partyAddFromInvoice does, or null.
json partyAddVendorFromBill(RequestContext& ctx, const json& bill);

// The ledger names of every journal line of the books in force.
std::vector<std::string> journalLedgerNames(const RequestContext& ctx);

}  // namespace kovira::parties
