#pragma once
// A data folder holds books, sessions and secrets: only its owner may read it.
#include <filesystem>

namespace kovira {

// The folder becomes 0700 and the database files in it (with their write-ahead logs) and the secrets file
// 0600, for folders that an earlier version created readable by others. Errors are ignored: a file that
// cannot be changed is one the process does not own, and opening it will say so.
void makeDataFolderPrivate(const std::filesystem::path& dir);

}  // namespace kovira
