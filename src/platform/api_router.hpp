#pragma once
// The app API: POST /api/<module>/<action> with a JSON body, answering JSON (+ "effects").
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;
class AuthGateway;

// A refusal or failure the page shows as the system's own text.
struct ApiError : std::runtime_error {
    int status;
    std::string code;
    ApiError(int status_, std::string code_, const std::string& message)
        : std::runtime_error(message), status(status_), code(std::move(code_)) {}
};

using ApiHandler = std::function<json(RequestContext& ctx, const json& body)>;

// A download (a workbook, a CSV file): bytes, their type and the name the browser saves them under.
// The answer's effects travel in the "X-Kovira-Effects" header as URI-encoded JSON.
struct RawAnswer {
    std::string contentType;
    std::string fileName;  // "" for none
    std::string body;
};
using RawHandler = std::function<RawAnswer(RequestContext& ctx, const json& body)>;

// What a route may do, declared where it is registered; the route gate reads it before the handler runs.
enum class Access {
    Open,        // not the books: sign-in, the session, preferences, the cloud copy; such handlers check their caller
    Read,        // reads the books: a sign-in once logins exist, and a page the role sees
    Write,       // changes the books: as Read, and refused to the auditor, in audit mode and to a read-only account
    WriteBooks,  // changes the books of account: as Write, and only with the accounting module
    OwnBooks,    // the books' own copies (history, restores): a sign-in of the login that keeps them
    OwnBooksWrite,  // as OwnBooks, and refused in audit mode and to a read-only account
    SignedIn,    // anything of the signed-in login's own (backup files, the connection test)
    AdminOnly,   // the practice's administration (client logins and their rights): an admin or super admin
};

class ApiRouter {
public:
    // route: "<module>/<action>"
    void post(const std::string& route, Access a, ApiHandler h) { add(post_, "POST", route, a, std::move(h)); }
    // Read-only lookups; they run in a request context too but must not write.
    void get(const std::string& route, Access a, ApiHandler h) { add(get_, "GET", route, a, std::move(h)); }
    const ApiHandler* find(const std::string& method, const std::string& route) const {
        const auto& m = method == "GET" ? get_ : post_;
        auto it = m.find(route);
        return it == m.end() ? nullptr : &it->second;
    }
    // Actions that answer a download instead of JSON; refusals still answer the JSON error.
    void postRaw(const std::string& route, Access a, RawHandler h) { add(postRaw_, "POST", route, a, std::move(h)); }
    void getRaw(const std::string& route, Access a, RawHandler h) { add(getRaw_, "GET", route, a, std::move(h)); }
    const RawHandler* findRaw(const std::string& method, const std::string& route) const {
        const auto& m = method == "GET" ? getRaw_ : postRaw_;
        auto it = m.find(route);
        return it == m.end() ? nullptr : &it->second;
    }
    bool knows(const std::string& route) const {
        return post_.count(route) || get_.count(route) || postRaw_.count(route) || getRaw_.count(route);
    }
    // The access the route declared for this method; nullptr when it has no such route.
    const Access* access(const std::string& method, const std::string& route) const {
        auto it = access_.find((method == "GET" ? "GET " : "POST ") + route);
        return it == access_.end() ? nullptr : &it->second;
    }

private:
    template <class H>
    void add(std::map<std::string, H>& m, const char* method, const std::string& route, Access a, H h) {
        m[route] = std::move(h);
        access_[std::string(method) + " " + route] = a;
    }
    std::map<std::string, ApiHandler> post_, get_;
    std::map<std::string, RawHandler> postRaw_, getRaw_;
    std::map<std::string, Access> access_;
};

// Each module adds its actions here; the application hands the server every registrar
// (shell/app_routes.hpp), which calls them once at start-up.
void registerPlatformApi(ApiRouter& r, AuthGateway* auth = nullptr);
void registerAuthApi(ApiRouter& r, AuthGateway* auth);  // sign-in, sign-out, forgotten and new passwords
void registerProfileApi(ApiRouter& r);   // business profile, registrations, numbering settings
void registerInvoiceApi(ApiRouter& r);   // sales invoice: calculation, numbers, save, open, import
void registerPrintApi(ApiRouter& r);     // printed documents: invoice print, PDF, e-mail
void registerRegisterApi(ApiRouter& r);  // invoice register: history, lock, delete, export, payments
void registerPartyApi(ApiRouter& r);     // customer and vendor master, autocomplete
void registerCoaApi(ApiRouter& r);       // chart of accounts, ledger map, posting map
void registerJournalApi(ApiRouter& r);   // journal entries: post, remove, audit log, maintenance
void registerSalesPostingApi(ApiRouter& r);  // the Accounts page's sweeps over saved sales invoices
void registerDocSweepApi(ApiRouter& r);  // the sweep over every kind of saved document
void registerAccountsApi(ApiRouter& r);  // trial balance, profit and loss, balance sheet
void registerGateApi(ApiRouter& r, AuthGateway* auth);  // security log; sign-in probe of the role gates
void registerUsersApi(ApiRouter& r, AuthGateway* auth);  // users map refresh, client access panel
void registerTrailApi(ApiRouter& r, AuthGateway* auth);  // the practice's view of a client's audit trail
void registerHistoryApi(ApiRouter& r);  // cloud history, restores, backup files, local dump, connection test
void registerSyncApi(ApiRouter& r);      // the cloud copy of the books: status, retry, forced save
void registerJournalToolsApi(ApiRouter& r);  // deleted vouchers and restore, unsaved entries, books maintenance
void registerPurchaseOrderApi(ApiRouter& r);  // purchase orders: figures, save, list, print, conversion to a bill
void registerPurchaseApi(ApiRouter& r);  // purchase bills: calculation, save, open, register, posting, print
void registerNoteApi(ApiRouter& r);  // credit and debit notes, sales and purchase: save, post, print, register
void registerReturnsApi(ApiRouter& r);  // GST returns: periods, GSTR-1 sections and file

}  // namespace kovira::platform
