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
    r.get("sync/status", [](RequestContext& ctx, const json&) { return statusJson(sync::status(ctx)); });

    r.post("sync/retry", [](RequestContext& ctx, const json&) {
        sync::Status s = sync::push(ctx);
        if (s.state == "ok") ctx.effects.toast("✅ Saved", 2500, "success");
        return statusJson(s);
    });

    // The write guard is passed once, for the next push only; it runs at once.
    r.post("sync/force", [](RequestContext& ctx, const json&) {
        ctx.ws.sync.forceNext = true;
        ctx.effects.toast("Next save will be forced — the safety check is off for one write.", 5000, "warn");
        sync::Status s = sync::push(ctx);
        if (s.state == "ok") ctx.effects.toast("✅ Saved", 2500, "success");
        return statusJson(s);
    });
}

}  // namespace kovira::platform
