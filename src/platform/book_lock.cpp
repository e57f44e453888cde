#include "platform/book_lock.hpp"

#include <algorithm>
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

namespace {

std::mutex& mutexOf(const LocalStore& store, const std::string& book) {
    // Entries live as long as the process: one small mutex per book ever written.
    static std::mutex registryMu;
    static std::map<std::pair<const LocalStore*, std::string>, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lk(registryMu);
    auto& slot = locks[{&store, book}];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book) {
    return std::unique_lock<std::mutex>(mutexOf(store, book));
}

std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book, std::try_to_lock_t t) {
    return std::unique_lock<std::mutex>(mutexOf(store, book), t);
}

bool HeldBooks::holds(const std::string& book) const {
    return std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == book; });
}

void HeldBooks::take(const std::string& book) {
    if (holds(book)) return;
    std::mutex& m = mutexOf(store_, book);
    std::unique_lock<std::mutex> lk(m, std::try_to_lock);
    if (held_.empty() && !lk.owns_lock()) lk.lock();
    if (lk.owns_lock()) {
        held_.emplace_back(book, std::move(lk));
        return;
    }
    // Waiting while holding could deadlock with a request that holds this book and waits for one of ours.
    // Give ours up and take them all in the order of their mutexes' addresses, the same order for everyone.
    for (auto& h : held_) h.second.unlock();
    held_.emplace_back(book, std::unique_lock<std::mutex>(m, std::defer_lock));
    std::vector<std::unique_lock<std::mutex>*> order;
    for (auto& h : held_) order.push_back(&h.second);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->mutex() < b->mutex(); });
    for (auto* l : order) l->lock();
}

}  // namespace kovira::platform
