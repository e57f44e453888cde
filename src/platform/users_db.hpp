#pragma once
// The users map of this device from the cloud: staff get every client login with its entitlement and every
// staff profile; a client gets its own entitlement.
//
// The map ("kovira_users") is an object keyed by lower-case e-mail; each record is
//   {email, name, role, owner_id, modules, allowClearAll, frozen, gstin}
// (other fields a record already carries are kept). "kovira_user_deleted" lists the lower-case e-mails of
// removed logins: they never enter the map again.
#include <optional>
#include <set>
#include <string>

#include "cloud/cloud_client.hpp"
#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;
struct Identity;

// Roles whose profiles the staff read adds next to the client logins.
bool isListedStaffRole(const std::string& role);

// What the staff reads returned; nullopt for a read that failed.
struct StaffUserReads {
    std::optional<json> clientProfiles;  // user_profiles rows of client logins {id, email, display_name, role}
    std::optional<json> roster;          // client_roster rows
    std::optional<json> staffProfiles;   // user_profiles rows of staff logins
};

// The users map after the staff reads. Client records take their entitlement from the roster (a login
// without a roster row has the defaults); entries neither read returned are removed only when every read
// succeeded, and never `keepEmail` (the signed-in user). Tombstoned e-mails are removed in any case.
json mergeStaffUsers(const json& local, const StaffUserReads& reads, const std::set<std::string>& tombstones,
                     const std::string& keepEmail);

// The users map after the answer of the client's own entitlement ({ok, email, modules|null, frozen,
// allowClearAll}): the caller's record gets the server's modules (the old ones stay when it sends none),
// allowClearAll and frozen.
json applyOwnEntitlement(const json& local, const Identity& me, const json& answer);

// The users map as stored, always an object keyed by lower-case e-mail ({} when absent or unreadable).
json readUsersMap(const RequestContext& ctx);
void storeUsersMap(RequestContext& ctx, const json& users);
std::set<std::string> userTombstones(const RequestContext& ctx);
// A removed login: out of the map, and its e-mail tombstoned so no later read brings it back.
void forgetUser(RequestContext& ctx, const std::string& email);

// The record of a client login by its owner id, or nullopt.
std::optional<json> findUserByOwner(const json& users, const std::string& ownerId);

// The signed-in client's own entitlement from the server, stored into the users map. False (and nothing
// changed) when it could not be read.
bool caFetchMyEntitlement(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken);
// A signed-in client's own rights, read again when `everyMs` passed since the last read: a freeze, a module
// change or a removal reaches the session without a new sign-in. Rights that cannot be read allow reading
// only. True when it read.
bool refreshOwnRightsIfDue(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken,
                           int64_t everyMs);

// Run after a sign-in and on refresh. A failed read changes nothing.
void loadRemoteUsers(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken);

}  // namespace kovira::platform
