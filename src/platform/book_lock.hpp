#pragma once
// One writer at a time per book.
//
// Every browser session has a workspace of its own, and sessions of one login (or of nobody, with no logins)
// work on the same books. A save checks the books (is the number taken, is the invoice posted) and then
// commits; two such requests of different sessions must not interleave, or both checks pass and one write
// is lost or doubled. Writing requests of a book therefore run one after another; reads do not wait.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/store_keys.hpp"

namespace kovira::platform {

class LocalStore;

// The books a scope writes to: the partition of the login whose books are open ("u_" + segment), a
// client's books in agent mode ("agent_" + owner id), else the shared practice books ("firm").
std::string bookOf(const Scope& scope);

// Held while one writing request of that book runs (take it after the workspace's lock, never before).
std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book);
// The same without waiting: owns the lock only when nobody held it.
std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book, std::try_to_lock_t);

// The book locks one writing request holds. A request that changes the identity in force (a sign-in) comes
// to write a second book, the new login's, and must not do so beside another session's save of it; taking
// that lock must not deadlock with a request that holds it and waits for one of ours.
class HeldBooks {
public:
    explicit HeldBooks(const LocalStore& store) : store_(store) {}
    // Holds `book` as well. When it is busy, the locks held are given up and all of them are taken again
    // together, in one fixed order: call this before the request reads what it relies on in either book.
    void take(const std::string& book);
    bool holds(const std::string& book) const;

private:
    const LocalStore& store_;
    std::vector<std::pair<std::string, std::unique_lock<std::mutex>>> held_;
};

}  // namespace kovira::platform
