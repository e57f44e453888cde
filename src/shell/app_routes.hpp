#pragma once
// The composition of the application: every module's API actions and the web files, handed to the
// application server (which knows none of the modules). main, the desktop window and the tests use it.
#include "platform/api_router.hpp"
#include "platform/app_server.hpp"
#include "shell/assets.hpp"
#include "stock/stock_api.hpp"

namespace kovira::shell {

// `auth` is the link to the cloud backend's sign-in; without it nobody can sign in.
inline void registerAllApis(platform::ApiRouter& r, platform::AuthGateway* auth = nullptr) {
    using namespace platform;
    registerPlatformApi(r, auth);
    registerAuthApi(r, auth);
    registerProfileApi(r);
    registerInvoiceApi(r);
    registerPrintApi(r);
    registerRegisterApi(r);
    registerPartyApi(r);
    registerCoaApi(r);
    registerJournalApi(r);
    registerSalesPostingApi(r);
    registerDocSweepApi(r);
    registerAccountsApi(r);
    registerGateApi(r, auth);
    registerUsersApi(r, auth);
    registerTrailApi(r, auth);
    registerHistoryApi(r);
    registerSyncApi(r);
    registerJournalToolsApi(r);
    registerStockApi(r);
    registerPurchaseOrderApi(r);
    registerPurchaseApi(r);
    registerNoteApi(r);
    registerReturnsApi(r);
}

// Server options with the whole application in them; the caller sets the data folder, port and the rest.
inline platform::ServerOptions appServerOptions() {
    platform::ServerOptions o;
    o.assets = webAssets();
    o.registerRoutes = [](platform::ApiRouter& r, platform::AuthGateway* auth) { registerAllApis(r, auth); };
    return o;
}

}  // namespace kovira::shell
