#pragma once
// Procedures of the books' sync, reachable as "/rest/v1/rpc/<name>":
//  - sync_pull      what changed in the rec_* tables after a copy's mark, removals as tombstones, in order;
//  - sync_push      per-record writes into the rec_* tables, versioned, all in one transaction;
//  - sync_counts    the owner's row count of every record table;
//  - save_document  the whole document saved, with a server-numbered snapshot trimmed to the newest few;
//  - list_versions  the snapshots of a document, newest first, with the size of its main lists;
//  - get_version    one snapshot with its data.
// Every owner id named by a caller is checked against the caller's rights (cloud/access.hpp): writes only to
// the caller's own or an actively appointed agent's client's books, never in audit mode or to a frozen account.
namespace kovira::cloud {

class RestService;

void addSyncProcedures(RestService& rest);

}  // namespace kovira::cloud
