// The desktop window's sign-in across restarts: one person's own computer, so its refresh token is kept in
// the data folder (owner-only) and traded for a new session when the window opens again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

// The token is written to a ".tmp" file created with mode 0600. That file is renamed over the
// remembered file only after the whole text is written and fsync succeeds, so the remembered file
// is either the old one or the new one. On any failure the temp file is removed and the old file
// stays. A failed open returns silently.
void AuthGateway::writeRemembered(const std::string& email, const std::string& refreshToken) {
    const std::string tmp = rememberFile_ + ".tmp";
    const std::string text = jsonText(json{{"email", email}, {"refresh_token", refreshToken}});
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), rememberFile_.c_str()) != 0) std::remove(tmp.c_str());
}

void AuthGateway::removeRemembered() {
    // With keepRemembered_ set, the file stays in place.
    if (!keepRemembered_) std::remove(rememberFile_.c_str());
}

std::optional<std::pair<std::string, std::string>> AuthGateway::remembered() {
    std::string file;
    {
        // The path is copied under mu_, and the file is read outside the lock.
        std::lock_guard lk(mu_);
        file = rememberFile_;
    }
    if (file.empty()) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        const json j = parseJson(ss.str());
        const std::string email = j.value("email", std::string());
        const std::string token = j.value("refresh_token", std::string());
        // A missing or unreadable file, bad JSON, or an empty email or token all count as nothing
        // remembered.
        if (email.empty() || token.empty()) return std::nullopt;
        return std::make_pair(email, token);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<json> restoreRememberedSignIn(RequestContext& ctx, AuthGateway& auth) {
    auto kept = auth.remembered();
    if (!kept) return std::nullopt;
    auto client = auth.clientFor("in-process");
    if (!client) return std::nullopt;
    cloud::CloudReply reply = client->refresh(kept->second);
    if (!reply.ok() || !reply.body.is_object() || !reply.body.value("access_token", json()).is_string()) {
        // Spent or revoked: the window asks for the password again.
        if (reply.status != 0) auth.forgetRemembered();
        return std::nullopt;
    }
    try {
        finishSignIn(ctx, auth, *client, reply.body, kept->first);
    } catch (const ApiError&) {
        // A refused sign-in also drops the kept token, so the next opening does not retry it.
        auth.forgetRemembered();
        return std::nullopt;
    }
    return sessionSummary(ctx, &auth);
}

}  // namespace kovira::platform
