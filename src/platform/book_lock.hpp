#pragma once
// One writer at a time per book.
//
// Every browser session has a workspace of its own, and sessions of one login (or of nobody, with no logins)
// work on the same books. A save checks the books (is the number taken, is the invoice posted) and then
// commits; two such requests of different sessions must not interleave, or both checks pass and one write
// is lost or doubled. Writing requests of a book therefore run one after another; reads do not wait.
#include <mutex>
#include <string>

#include "platform/store_keys.hpp"

namespace kovira::platform {

class LocalStore;

// The books a scope writes to: the partition of the login whose books are open ("u_" + segment), a
// client's books in agent mode ("agent_" + owner id), else the shared practice books ("firm").
std::string bookOf(const Scope& scope);

// Held while one writing request of that book runs (take it after the workspace's lock, never before).
std::unique_lock<std::mutex> lockBook(const LocalStore& store, const std::string& book);

}  // namespace kovira::platform
