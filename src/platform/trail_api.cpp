// The practice's view of a client's books audit trail: the clients to choose from, the database's own verdict
// on the hash chain and the newest rows. The chain is computed and kept by the backend; this only reads it,
// with the signed-in user's token, so the backend's access rules decide whose trail may be read.
#include "cloud/cloud_client.hpp"
#include "cloud/uuid_text.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/trail.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

constexpr int kNewestRows = 100;

std::string reasonOf(const cloud::CloudReply& r) {
    return r.message().empty() ? "HTTP " + std::to_string(r.status) : r.message();
}

// A client's owner id as the page sends it back: a UUID, nothing else reaches a filter.
std::string ownerOf(const json& body) {
    std::string owner = toLower(trim(body.value("owner", std::string())));
    if (!cloud::detail::isUuid(owner)) throw ApiError(400, "bad_owner", "Select a client first.");
    return owner;
}

}  // namespace

json trailVerdict(const json& status) {
    if (!status.is_object()) return {{"kind", "none"}, {"title", "No audit entries yet for this client."}, {"text", ""}};
    const auto total = static_cast<int64_t>(status.value("total_rows", json(0)).is_number()
                                                ? status["total_rows"].get<double>()
                                                : 0);
    if (total == 0)
        return {{"kind", "none"},
                {"title", "No audit entries yet for this client."},
                {"text", "The trail begins on the first posted, edited, or deleted entry."}};
    if (textField(status, "status") == "INTACT")
        return {{"kind", "intact"},
                {"title", "CHAIN INTACT"},
                {"text", std::to_string(total) + (total == 1 ? " entry" : " entries") +
                             " verified · hash chain unbroken."}};
    return {{"kind", "tampered"},
            {"title", "TAMPERED"},
            {"text", "Tampering detected — first broken at row #" + strField(status, "first_broken") + " · " +
                         strField(status, "broken_rows") + " affected."}};
}

void registerTrailApi(ApiRouter& r, AuthGateway* auth) {
    // trail/clients {} -> {clients: [{id, name, email}]}, by display name.
    r.post("trail/clients", Access::Read, [auth](RequestContext& ctx, const json&) {
        CloudLink link = cloudLinkOrFail(ctx.ws, auth);
        cloud::CloudReply got = link.cloud->select(
            link.token, "user_profiles",
            {{"select", "id,display_name,email"}, {"role", "eq.client"}, {"order", "display_name"}, {"limit", "1000"}});
        if (!got.ok() || !got.body.is_array()) {
            ctx.ws.recordSwallowed("trail/clients", reasonOf(got));
            throw ApiError(502, "clients_unavailable", "Could not load clients");
        }
        json clients = json::array();
        for (const auto& row : got.body) {
            const std::string name = textField(row, "display_name");
            clients.push_back({{"id", textField(row, "id")},
                               {"name", name.empty() ? textField(row, "email") : name},
                               {"email", textField(row, "email")}});
        }
        return json{{"clients", clients}};
    });

    // trail/verify {owner} -> {verdict: {kind, title, text}, status, checkedAt}
    r.post("trail/verify", Access::Read, [auth](RequestContext& ctx, const json& body) {
        const std::string owner = ownerOf(body);
        CloudLink link = cloudLinkOrFail(ctx.ws, auth);
        cloud::CloudReply got = link.cloud->rpc(link.token, "audit_chain_status", {{"p_owner", owner}});
        if (!got.ok()) throw ApiError(502, "verify_failed", "Could not verify chain: " + reasonOf(got));
        json status = got.body.is_array() && !got.body.empty() ? got.body[0] : got.body.is_object() ? got.body : json();
        return json{{"verdict", trailVerdict(status)},
                    {"status", status},
                    {"checkedAt", isoTimestamp(ctx.ws.clock().nowMs())}};
    });

    // trail/entries {owner} -> {rows}: the newest hundred, newest first.
    r.post("trail/entries", Access::Read, [auth](RequestContext& ctx, const json& body) {
        const std::string owner = ownerOf(body);
        CloudLink link = cloudLinkOrFail(ctx.ws, auth);
        cloud::CloudReply got =
            link.cloud->select(link.token, "rec_audit_trail",
                               {{"select", "id,action,entity_seq,entity_ref,changed_by,changed_at,row_hash"},
                                {"owner_id", "eq." + owner},
                                {"order", "id.desc"},
                                {"limit", std::to_string(kNewestRows)}});
        if (!got.ok() || !got.body.is_array())
            throw ApiError(502, "entries_failed", "Could not load entries: " + reasonOf(got));
        return json{{"rows", got.body}};
    });
}

}  // namespace kovira::platform
