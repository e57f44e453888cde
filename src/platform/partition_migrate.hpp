#pragma once
// Data folders written before each login had a partition of its own kept a login's books under the
// segment of its e-mail ("u_ravi_k_example_com_..."), which two logins could share. This moves such keys, and
// the journal books named by them, under the login's immutable id, once, before the store is opened.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kovira::platform {

struct PartitionMove {
    std::string from;
    std::string to;
};

struct PartitionMigration {
    std::vector<PartitionMove> moved;  // keys and journal books renamed
    std::vector<std::string> kept;     // keys whose owner could not be decided (reported, untouched)
};

// The plan alone: `keys` are the store's key names, `logins` pairs of (e-mail, user id). A key moves only
// when exactly one login's segment owns it and its new name is free.
PartitionMigration planPartitionMigration(const std::vector<std::string>& keys,
                                          const std::vector<std::pair<std::string, std::string>>& logins);

// Applies the plan to the store file in one transaction (nothing when the file does not exist yet) and
// logs one line per login moved and per key kept. Throws std::runtime_error when the file cannot be used.
PartitionMigration migrateLegacyPartitions(const std::filesystem::path& storeFile,
                                           const std::vector<std::pair<std::string, std::string>>& logins);

}  // namespace kovira::platform
