#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ledger/journal.hpp"
#include "platform/journal_server.hpp"
#include "platform/journal_store.hpp"
#include "platform/store_keys.hpp"


namespace kovira::platform::sync {

using namespace detail;

// ---------------------------------------------------------------------------------------------------------
// Journal write-through

namespace {

class CloudJournalServer final : public books::JournalServer {
public:
    books::ServerCommit commit(RequestContext& ctx, const books::JournalEntry& e) override {
        std::string why;
        return send(ctx, e, false, why) ? books::ServerCommit{} : books::ServerCommit{false, why};
    }
    bool remove(RequestContext& ctx, const books::JournalEntry& e) override {
        std::string why;
        return send(ctx, e, true, why);
    }

private:
    // True when the server holds the change, or cannot be reached and the change waits in the outbox.
    bool send(RequestContext& ctx, const books::JournalEntry& e, bool deleted, std::string& why) {
        auto owner = ownerOf(ctx);
        if (!owner) {
            // A client's own books on a server linked to the backend have their rows there: without the
            // login's id those rows cannot be found, and confirming here would leave the two copies apart.
            const auto& user = ctx.ws.user();
            if (user && ownsBooks(user->role) && !ctx.ws.agentMode() && !ctx.ws.auditMode() &&
                cloudLinkFor(ctx.ws, ctx.ws.auth))
                throw std::runtime_error(deleted ? "the server could not be identified"
                                                 : "no owner id — the server could not be identified");
            // Books kept on this computer only (nobody signed in, staff) are confirmed at once.
            return true;
        }
        // A sub-business's entries go to the same table under its business ("b" + id).
        std::string biz;
        if (const std::string book = books::accBookKey(ctx); book != journalBook(*owner)) {
            auto pk = parsePartitionKey(book);
            if (!pk || pk->owner != *owner || pk->biz.empty() || !book.starts_with("u_")) return true;
            biz = pk->biz;
        }
        const std::string entryId = biz.empty() ? std::string(kJournals) + ":" + e.id : "bjournals:" + biz + ":" + e.id;
        auto waits = [&] {
            if (biz.empty()) queue(ctx, *owner, json{{"id", entryId}, {"coll", kJournals}, {"rid", e.id}});
            else queueBusinessJournal(ctx, *owner, biz, e.id);
        };
        auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
        if (!link) {
            waits();
            return true;
        }
        json change = {{"collection", kJournals}, {"id", e.id}};
        if (deleted) change["deleted"] = true;
        else change["payload"] = books::entryToJson(e);
        auto r = link->cloud->rpc(link->token, "sync_push",
                                  {{"p_owner", *owner},
                                   {"p_biz", biz.empty() ? "" : "b" + biz},
                                   {"p_changes", json::array({change})},
                                   {"p_counts", false}});
        if (r.ok()) {
            // A change queued earlier for the same entry is now superseded.
            if (ctx.txn.listGet(outboxKey(*owner), entryId)) ctx.txn.listRemove(outboxKey(*owner), entryId);
            return true;
        }
        if (r.status == 0 || r.status >= 500) {
            waits();
            setState(ctx, "pending", "the server could not be reached");
            indicator(ctx, "failed", "the server could not be reached");
            return true;
        }
        why = "the server refused the entry (" + r.message() + ")";
        return false;
    }
};

}  // namespace

books::JournalServer& cloudJournalServer() {
    static CloudJournalServer server;
    return server;
}


}  // namespace kovira::platform::sync
