/*
 * Maps a request to its book's store key and gives a workspace its installed journal server, or
 * one shared local server that confirms every post.
 */
#include "platform/journal_server.hpp"

#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

std::string accBookKey(const RequestContext& ctx) { return ctx.storeKey(platform::keys::kAccJournals); }

}  // namespace kovira::books

namespace kovira::platform {

books::JournalServer& Workspace::journalServer() const {
    static books::LocalJournalServer local;
    return journalServer_ ? *journalServer_ : local;
}

}  // namespace kovira::platform
