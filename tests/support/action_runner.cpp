/*
 * Runs one page action in-process: the router's handler for the method and route, with or without
 * the route's gate, any ApiError caught into status, code and message, then the request context
 * committed and its effects turned to JSON. callAction is the POST form, failing the test when the
 * commit does not work; toastTexts picks out the toast texts.
 */
#include "action_runner.hpp"

#include <gtest/gtest.h>

#include "platform/roles.hpp"

namespace kovira::testing {

ActionResult runAction(const platform::ApiRouter& router, platform::Workspace& ws, platform::LocalStore& store,
                       const std::string& route, const json& body, const std::string& method, Gate gate) {
    ActionResult r;
    const platform::ApiHandler* h = router.find(method, route);
    // An unknown route records a test failure and returns 404 with committed left false and
    // nothing run.
    if (!h) {
        ADD_FAILURE() << "no action " << method << " " << route;
        r.status = 404;
        return r;
    }
    platform::RequestContext ctx(ws, store);
    try {
        // Through the route's gate, as the server runs it.
        r.answer = gate == Gate::Applied ? platform::runRoute(router, ctx, method, route, body) : (*h)(ctx, body);
    } catch (const platform::ApiError& e) {
        r.status = e.status;
        r.code = e.code;
        r.message = e.what();
    }
    // refused() is called before commit(), so the commit sees the refusal.
    if (r.refused()) ctx.refused();
    r.committed = ctx.commit();
    r.effects = ctx.effects.toJson();
    return r;
}

json callAction(const platform::ApiRouter& router, platform::Workspace& ws, platform::LocalStore& store,
                const std::string& route, const json& body, json* effects, int* status, Gate gate) {
    const ActionResult r = runAction(router, ws, store, route, body, "POST", gate);
    EXPECT_TRUE(r.committed) << route;
    if (effects) *effects = r.effects;
    if (status) *status = r.status;
    return r.body();
}

std::vector<std::string> toastTexts(const json& effects) {
    std::vector<std::string> out;
    for (const auto& e : effects)
        if (e["kind"] == "toast") out.push_back(e["text"]);
    return out;
}

}  // namespace kovira::testing
