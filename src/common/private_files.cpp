/*
 * Restricts a data folder to its owner: the folder gets owner-only access, then each listed
 * database or secrets file, with any -wal, -shm or -journal companion, becomes owner read-write.
 */
#include "common/private_files.hpp"

namespace kovira {

void makeDataFolderPrivate(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // One error code absorbs every failure and is never read, so one unchangeable file does not
    // stop the rest.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    for (const char* name : {"store.db", "cloud.db", "cloud-secrets.json", "desktop-signin.json"})
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const fs::path f = dir / (std::string(name) + suffix);
            if (fs::exists(f, ec))
                fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        }
}

}  // namespace kovira
