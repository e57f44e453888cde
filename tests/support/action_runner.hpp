#pragma once
// One action of the page run in-process the way the server runs it: the handler, then the commit of the
// request's writes. A refused action keeps only what its handler marked to survive the refusal.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/local_store.hpp"
#include "platform/workspace.hpp"

namespace kovira::testing {

struct ActionResult {
    int status = 200;
    json answer;            // the handler's answer; null when it refused
    std::string code;       // the refusal's code
    std::string message;    // the refusal's text
    json effects = json::array();
    bool committed = false;
    bool refused() const { return status >= 400; }
    // What the server would send: the answer, or {"error": {code, message}} for a refusal.
    json body() const { return refused() ? json{{"error", {{"code", code}, {"message", message}}}} : answer; }
};

// Whether the route's gate runs before the handler, as on the server (Skipped: the handler alone).
enum class Gate { Applied, Skipped };

ActionResult runAction(const platform::ApiRouter& router, platform::Workspace& ws, platform::LocalStore& store,
                       const std::string& route, const json& body, const std::string& method = "POST",
                       Gate gate = Gate::Applied);

// runAction for a POST whose commit must work: the body as the server would send it, the effects and the
// status through the pointers given.
json callAction(const platform::ApiRouter& router, platform::Workspace& ws, platform::LocalStore& store,
                const std::string& route, const json& body, json* effects = nullptr, int* status = nullptr,
                Gate gate = Gate::Applied);

// The texts of the toasts among an answer's effects, in order.
std::vector<std::string> toastTexts(const json& effects);

}  // namespace kovira::testing
