/*
 * Reads the provider's address and key from the environment, splits the address into origin and
 * path prefix once at construction, and sends each request as one JSON POST whose answer
 * readAiAnswer turns into an AiReply. complete catches every exception, so a failure comes back as
 * an outcome, not a throw.
 */
#include "platform/ai_provider.hpp"

#include <httplib.h>

#include <cstdlib>

#include "common/text.hpp"

namespace kovira::platform {

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but blank trims to "", the same as unset.
    return v ? trim(v) : std::string();
}

}  // namespace

AiSettings aiSettingsFromEnv() {
    AiSettings s;
    // An empty address keeps the default one.
    if (std::string url = envValue(kAiUrlEnv); !url.empty()) s.url = url;
    s.key = envValue(kAiKeyEnv);
    return s;
}

HttpAiProvider::HttpAiProvider(AiSettings settings) : settings_(std::move(settings)) {
    std::string url = settings_.url;
    const size_t scheme = url.find("://");
    const size_t pathAt = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    origin_ = pathAt == std::string::npos ? url : url.substr(0, pathAt);
    pathPrefix_ = pathAt == std::string::npos ? "" : url.substr(pathAt);
    while (!pathPrefix_.empty() && pathPrefix_.back() == '/') pathPrefix_.pop_back();
}

AiReply readAiAnswer(int status, const std::string& body) {
    AiReply r;
    r.status = status;
    r.body = body;
    json j;
    try {
        j = json::parse(body);
    } catch (const std::exception&) {
        // A body that is not JSON becomes null, so the checks below end in "no content" instead of
        // throwing.
        j = nullptr;
    }
    // The status is checked first: an error status wins even when the body also reports an error.
    if (status < 200 || status >= 300) {
        r.outcome = AiOutcome::HttpError;
        r.error = "HTTP " + std::to_string(status);
        return r;
    }
    if (j.is_object() && j.contains("error") && !j["error"].is_null()) {
        r.outcome = AiOutcome::ProviderError;
        const json& e = j["error"];
        // The error may be a string, an object with a "message", or anything else, which is dumped
        // as JSON.
        r.error = e.is_string() ? e.get<std::string>() : e.is_object() ? strField(e, "message") : e.dump();
        return r;
    }
    if (j.is_object() && j.contains("content") && j["content"].is_array()) {
        // Only "text" blocks are joined; an empty content array still counts as answered, with
        // empty text.
        for (const auto& block : j["content"])
            if (block.is_object() && strField(block, "type") == "text") r.text += strField(block, "text");
        r.outcome = AiOutcome::Answered;
        return r;
    }
    r.outcome = AiOutcome::ProviderError;
    r.error = "the answer holds no content";
    return r;
}

AiReply HttpAiProvider::complete(const AiRequest& request) const {
    AiReply r;
    // Without a key no connection is attempted.
    if (!settings_.configured()) {
        r.outcome = AiOutcome::NotConfigured;
        return r;
    }
    try {
        httplib::Client cli(origin_);
        cli.set_connection_timeout(10);
        cli.set_read_timeout(settings_.timeoutSeconds);
        cli.set_write_timeout(60);
        const httplib::Headers headers = {{"x-api-key", settings_.key},
                                          {"anthropic-version", "2023-06-01"},
                                          {"Accept", "application/json"}};
        const json payload = {{"model", request.model},
                              {"max_tokens", request.maxTokens},
                              {"system", request.system},
                              {"messages", json::array({json{{"role", "user"}, {"content", request.content}}})}};
        const auto res = cli.Post(pathPrefix_ + "/v1/messages", headers, payload.dump(), "application/json");
        // No response at all means the connection failed; the library's error is named in words.
        if (!res) {
            r.outcome = AiOutcome::Unreachable;
            r.error = httplib::to_string(res.error());
            return r;
        }
        return readAiAnswer(res->status, res->body);
    } catch (const std::exception& e) {
        r.outcome = AiOutcome::Unreachable;
        r.error = e.what();
        return r;
    }
}

std::unique_ptr<AiProvider> makeAiProvider(AiSettings settings) {
    return std::make_unique<HttpAiProvider>(std::move(settings));
}

}  // namespace kovira::platform
