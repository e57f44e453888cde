#pragma once
// The AI provider the document scans ask, behind a small interface. The HTTP client is configured from the
// server's environment (never from the page): KOVIRA_AI_URL (the provider's address, its public one when
// unset) and KOVIRA_AI_KEY; without a key every request answers "not configured".
#include <memory>
#include <string>

#include "common/json.hpp"

namespace kovira::platform {

inline constexpr const char* kAiUrlEnv = "KOVIRA_AI_URL";
inline constexpr const char* kAiKeyEnv = "KOVIRA_AI_KEY";
inline constexpr const char* kAiDefaultUrl = "https://api.anthropic.com";
inline constexpr int kAiTimeoutSeconds = 120;

struct AiSettings {
    std::string url = kAiDefaultUrl;  // scheme, host, port and an optional path prefix
    std::string key;
    int timeoutSeconds = kAiTimeoutSeconds;
    bool configured() const { return !key.empty(); }
};
AiSettings aiSettingsFromEnv();

// One message to the model: a system text and the user's content blocks (text, image, document).
struct AiRequest {
    std::string system;
    std::string model;
    int maxTokens = 1024;
    json content = json::array();
};

enum class AiOutcome {
    Answered,       // the model's text is in `text`
    NotConfigured,  // this server has no key
    HttpError,      // the provider answered with an error status; `status` and `body`
    ProviderError,  // the provider reported an error in its answer; `error`
    Unreachable,    // no answer at all; `error`
};

struct AiReply {
    AiOutcome outcome = AiOutcome::Unreachable;
    int status = 0;
    std::string text;   // the model's text blocks joined
    std::string body;   // the raw answer (HttpError)
    std::string error;  // what went wrong, in words
};

class AiProvider {
public:
    virtual ~AiProvider() = default;
    // Never throws.
    virtual AiReply complete(const AiRequest& request) const = 0;
};

// POST <url>/v1/messages with the key in "x-api-key" and the provider's version header.
class HttpAiProvider final : public AiProvider {
public:
    explicit HttpAiProvider(AiSettings settings);
    AiReply complete(const AiRequest& request) const override;

private:
    AiSettings settings_;
    std::string origin_;      // scheme, host and port
    std::string pathPrefix_;  // the address's own path, without a trailing slash
};

std::unique_ptr<AiProvider> makeAiProvider(AiSettings settings);

// The provider's JSON answer read into a reply: the text blocks of `content`, or the reported `error`.
AiReply readAiAnswer(int status, const std::string& body);

}  // namespace kovira::platform
