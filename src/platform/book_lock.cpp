#include "platform/book_lock.hpp"

#include <map>
#include <memory>
#include <utility>

namespace kovira::platform {

std::string bookOf(const Scope& scope) {
    if (!scope.user) return "firm";
    if (scope.agentClientOwnerId) return "agent_" + *scope.agentClientOwnerId;
    if (ownsBooks(scope.user->role)) return "u_" + partitionSegment(*scope.user);
    return "firm";
}

std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book) {
    // Entries live as long as the process: one small mutex per book ever written.
    static std::mutex registryMu;
    static std::map<std::pair<const LocalStore*, std::string>, std::unique_ptr<std::mutex>> locks;
    std::mutex* m = nullptr;
    {
        std::lock_guard lk(registryMu);
        auto& slot = locks[{&store, book}];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

}  // namespace kovira::platform
