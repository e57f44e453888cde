// The deployment's secrets: from the environment, else from the secrets file the first start writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/auth.hpp"
#include "common/hash.hpp"

namespace kovira::cloud {

namespace {

// Reads the whole file as raw bytes. An unreadable file throws rather than yielding empty text.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("The secrets file " + p.string() + " cannot be read.");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes fresh secrets under a temporary name and links them into place: link() refuses an existing file, so a
// file in place is never replaced and never seen half written.
void createSecretsFile(const std::filesystem::path& file) {
    // The temporary name is hidden, randomised and placed in the same directory. This keeps link()
    // on one filesystem and stops two starts from colliding on the name.
    const std::filesystem::path tmp = file.parent_path() / ("." + file.filename().string() + "." + randomHex(6));
    // O_EXCL refuses a file that already exists under that name. Mode 0600 limits the secrets to
    // the owner.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("The secrets file " + file.string() + " cannot be created.");
    const std::string text =
        jsonText(json{{"jwt_secret", randomHex(32)}, {"service_key", randomHex(32)}}, 2) + "\n";
    // Both the full write and fsync must succeed, so the file that gets linked holds the whole
    // text on disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    int linked = ok ? ::link(tmp.c_str(), file.c_str()) : -1;
    // errno is saved here because the unlink that follows could overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    // EEXIST after a good write means another start linked its file first. That file stands and
    // the caller reads it; only other failures throw.
    if (linked != 0 && !(ok && err == EEXIST))
        throw std::runtime_error("The secrets file " + file.string() + " cannot be created.");
}

}  // namespace

// Each secret comes from its environment variable when that variable is set and non-empty. The
// file is created or read only when a secret is still missing, and its values fill only the
// missing ones.
DeploymentSecrets loadDeploymentSecrets(const std::filesystem::path& dataDir) {
    DeploymentSecrets s;
    const char* envJwt = std::getenv("KOVIRA_JWT_SECRET");
    const char* envKey = std::getenv("KOVIRA_SERVICE_KEY");
    if (envJwt && *envJwt) s.jwtSecret = envJwt;
    if (envKey && *envKey) s.serviceKey = envKey;
    if (s.jwtSecret.empty() || s.serviceKey.empty()) {
        std::error_code ec;
        // Errors here are ignored. A directory that cannot be made shows up later as a failure to
        // create or read the file.
        std::filesystem::create_directories(dataDir, ec);
        const std::filesystem::path file = dataDir / "cloud-secrets.json";
        if (!std::filesystem::exists(file, ec)) createSecretsFile(file);
        json stored;
        try {
            // Unparsable text leaves stored null, which field() reports as a damaged file.
            stored = json::parse(readFile(file));
        } catch (const json::exception&) {
        }
        auto field = [&](const char* key) -> std::string {
            if (!stored.is_object() || !stored.contains(key) || !stored[key].is_string())
                throw std::runtime_error("The secrets file " + file.string() + " is damaged (no " + key +
                                         "). Restore it from a backup, or remove it to start with new secrets "
                                         "(everybody then signs in again).");
            return stored[key].get<std::string>();
        };
        if (s.jwtSecret.empty()) s.jwtSecret = field("jwt_secret");
        if (s.serviceKey.empty()) s.serviceKey = field("service_key");
    }
    // The length rule applies to environment and file values alike.
    if (s.jwtSecret.size() < 32)
        throw std::runtime_error("The token signing secret (KOVIRA_JWT_SECRET) must be at least 32 characters.");
    if (s.serviceKey.size() < 32)
        throw std::runtime_error("The service key (KOVIRA_SERVICE_KEY) must be at least 32 characters.");
    return s;
}

}  // namespace kovira::cloud
