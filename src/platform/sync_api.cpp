// The cloud copy of the signed-in login's books: where it stands, a retry, and the one-shot forced save.
#include "common/dates.hpp"
#include "platform/api_router.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

json statusJson(const sync::Status& s) {
    return json{{"state", s.state}, {"detail", s.detail}, {"pending", s.pending}, {"lastOkAt", s.lastOkAt}};
}

}  // namespace

void registerSyncApi(ApiRouter& r) {
    r.get("sync/status", Access::Open, [](RequestContext& ctx, const json&) { return statusJson(sync::status(ctx)); });

    r.post("sync/retry", Access::Open, [](RequestContext& ctx, const json&) {
        sync::Status s = sync::push(ctx);
        if (s.state == "ok") ctx.effects.toast("✅ Saved", 2500, "success");
        return statusJson(s);
    });

    // Is the backend's copy faithful to this one? What differs is listed per collection.
    r.post("sync/verify", Access::Open, [](RequestContext& ctx, const json&) {
        const sync::VerifyResult v = sync::verify(ctx);
        if (!v.read) throw ApiError(502, "verify_failed", "⚠️ Could not compare with the cloud copy: " + v.error);
        json rows = json::array();
        std::string differ;
        for (const auto& r : v.rows) {
            rows.push_back({{"collection", r.collection}, {"local", r.local}, {"server", r.server},
                            {"localTotal", r.localPaise / 100.0}, {"serverTotal", r.serverPaise / 100.0},
                            {"onlyLocal", r.onlyLocal}, {"onlyServer", r.onlyServer}, {"ok", r.ok()}});
            if (!r.ok())
                differ += (differ.empty() ? "" : ", ") + r.collection + " " + std::to_string(r.local) + " here / " +
                          std::to_string(r.server) + " in the cloud";
        }
        if (v.faithful()) ctx.effects.toast("✅ Cloud copy faithful", 4000, "success");
        else ctx.effects.toast("⚠️ Cloud copy needs attention — " + differ, 9000, "warn");
        return json{{"faithful", v.faithful()}, {"rows", rows}};
    });

    // The write guard is passed once, for the next push only; it runs at once.
    r.post("sync/force", Access::Open, [](RequestContext& ctx, const json&) {
        ctx.ws.sync.forceNext = true;
        ctx.effects.toast("Next save will be forced — the safety check is off for one write.", 5000, "warn");
        sync::Status s = sync::push(ctx);
        if (s.state == "ok") ctx.effects.toast("✅ Saved", 2500, "success");
        return statusJson(s);
    });
}

}  // namespace kovira::platform
