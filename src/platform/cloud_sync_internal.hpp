#pragma once
// What the parts of the cloud copy (capture, push, pull, the journal's write-through) share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/json.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::sync::detail {

inline constexpr const char* kOutboxPrefix = "kova_sync_outbox_";
inline constexpr const char* kJournals = "journals";
inline constexpr const char* kMetaEntry = "meta";
inline constexpr const char* kRefusedToast = "⛔ Save refused — it would have deleted data. Nothing was written.";
inline constexpr const char* kFailedToast = "⚠️ Save failed — data NOT saved to server";
// Collections whose counts the write guard compares, in the order it reports them.
inline constexpr const char* kGuarded[] = {"invoices", "parties", "journals", "stockItems", "stockMovements",
                                           "pibills",  "cnotes",  "dnotes",   "pos",        "faAssets",
                                           "auditLog", "dcList",  "pcnotes",  "pdnotes"};

std::string stamp(int64_t nowMs);
// The record table of a collection, from the one map the backend uses too.
std::string tableOf(std::string_view field);
bool bizScoped(std::string_view field);
// The login whose books this workspace keeps: a client role outside agent and audit mode, with an id.
std::optional<std::string> ownerOf(const RequestContext& ctx);
std::string physical(const std::string& owner, std::string_view logical);
std::string journalBook(const std::string& owner);
void queue(RequestContext& ctx, const std::string& owner, json entry);
void indicator(RequestContext& ctx, const std::string& state, const std::string& detail = {});
void failedBar(RequestContext& ctx, const std::string& reason);
void clearBar(RequestContext& ctx);
void setState(RequestContext& ctx, const std::string& state, const std::string& detail);
// Plain keys of the partition that travel in the meta row: every namespaced key that is not a collection.
json metaOf(const RequestContext& ctx, const std::string& owner);
std::string idText(const json& rec);
std::string newestStamp(const json& outbox);
// The owner's rows of a table in list order (the columns of `select`), 1,000 at a time: every row, or those
// the backend changed at or after `since` (its own clock, as it stamped them).
std::optional<std::vector<json>> readTable(const CloudLink& link, const std::string& owner, std::string_view field,
                                           const std::string& select, const std::string& since = {});
std::string replyReason(const cloud::CloudReply& r);


// The version of each record this copy last saw on the backend, per owner: a list keyed by the record id
// {id, c (collection), r (the record's own id), v}. Written in the same transaction as the record.
std::string stateKey(std::string_view owner);
std::optional<int64_t> knownVersion(const StoreTxn& txn, const std::string& owner, std::string_view field,
                                    const std::string& rid);
void rememberVersion(StoreTxn& txn, const std::string& owner, std::string_view field, const std::string& rid,
                     const json& version);
void forgetVersion(StoreTxn& txn, const std::string& owner, std::string_view field, const std::string& rid);
// The indicator effects of this answer also carry how many changes wait (the status badge shows it).
void notePending(RequestContext& ctx);

}  // namespace kovira::platform::sync::detail

// ---------------------------------------------------------------------------------------------------------
// The storage modes and the sub-businesses' documents (cloud_document.cpp).
#include <functional>
#include <map>

namespace kovira::platform::sync::detail {

// A push or a pull that the login's storage mode or its sub-businesses take over; nullopt leaves it to the
// records path.
std::optional<Status> routePush(RequestContext& ctx, bool force);
std::optional<bool> routePull(RequestContext& ctx);
// A commit's changes of sub-business keys: each such business's document is written whole at the next push.
void captureBusinessChanges(RequestContext& ctx);
// A sub-business journal change the server could not take now ("b" + id as the backend names the business).
void queueBusinessJournal(RequestContext& ctx, const std::string& owner, const std::string& biz, const std::string& id);
// The document of the login's main business, as the history keeps it.
json snapshotDocument(RequestContext& ctx, const std::string& owner);

// One side of a check against the backend's records: record id -> amount in paise, per collection; nullopt
// leaves the collection out of the check.
using VerifySide = std::function<std::optional<std::map<std::string, int64_t>>(std::string_view field)>;
VerifyResult verifyAgainst(RequestContext& ctx, const std::string& owner, const CloudLink& link,
                           const VerifySide& side);

}  // namespace kovira::platform::sync::detail
