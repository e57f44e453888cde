#pragma once
// The REST table layer: "/rest/v1/<table>" and "/rest/v1/rpc/<name>" translated into parameterised SQL.
//
// Supported: filters `col=<op>.<value>` with eq, neq, gt, gte, lt, lte, like, ilike ("*" is "%"),
// in.(a,b,"c,d"), is.null/true/false, each optionally negated with "not."; `or=(...)` / `and=(...)` groups,
// nested as or(...)/and(...); `select`, `order` (col[.asc|.desc][.nullsfirst|.nullslast], comma list),
// `limit`, `offset`, the `Range` header; `on_conflict`; `Prefer` return=minimal|representation,
// resolution=merge-duplicates|ignore-duplicates, count=exact (answered in `Content-Range`).
// Tables, columns and operators are checked against the schema description before anything runs; every
// value is bound as a parameter. A request body that is an array is one all-or-nothing batch.
// Errors answer with the HTTP status and {"code","message","details","hint"}.
// Procedures built in: audit_chain_status (cloud/audit.hpp) and those of the books' sync (cloud/sync_procs.hpp).
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cloud/access.hpp"
#include "cloud/db.hpp"
#include "common/ids.hpp"

namespace kovira::cloud {

struct RestRequest {
    std::string method;  // GET, HEAD, POST, PATCH, DELETE
    std::string path;    // below "/rest/v1/": "<table>" or "rpc/<name>"
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::map<std::string, std::string> headers;              // names in lower case
    std::string body;
};

struct RestResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};

// A remote procedure: arguments as sent (an object), the caller's access context, the answer as JSON.
// The connection carries the caller as the actor of journal changes; a procedure that writes opens its own
// transaction (db.transaction), so read-only procedures never take SQLite's write lock.
using Procedure = std::function<json(CloudDb& db, const AccessContext& access, const json& args)>;

class RestService {
public:
    static constexpr int64_t kMaxRows = 1000;  // rows one request answers at most

    explicit RestService(CloudDbPool& pool, const Clock& clock = systemClock());

    RestResponse handle(const RestRequest& req, const Identity& who);

    // Registers (or replaces) a procedure reachable as "rpc/<name>".
    void addProcedure(const std::string& name, Procedure fn);

private:
    struct TableCall;  // a table request parsed and checked, shared by the verbs

    RestResponse table(const RestRequest& req, const Identity& who);
    RestResponse selectRows(TableCall& call, const RestRequest& req, const Identity& who);
    RestResponse insertRows(TableCall& call, const RestRequest& req, const Identity& who);
    RestResponse updateRows(TableCall& call, const RestRequest& req, const Identity& who);
    RestResponse deleteRows(TableCall& call, const Identity& who);
    RestResponse rpc(const std::string& name, const RestRequest& req, const Identity& who);

    CloudDbPool& pool_;
    const Clock& clock_;
    std::map<std::string, Procedure> procedures_;
};

// Error answer of the REST layer; what `handle` turns into the HTTP status and body.
struct RestError {
    int status;
    std::string code;
    std::string message;
    std::string details;
    std::string hint;
};

// HTTP status of a database error code on this layer.
int httpStatusForCode(const std::string& code, bool anonymous);

}  // namespace kovira::cloud
