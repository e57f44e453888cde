#pragma once
// The AI scan of a supplier's bill (a PDF or a photo): the request sent to the provider, the texts of its
// failures, and the reading of its answer into the fields of the bill form. Nothing here saves a bill.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/ai_provider.hpp"

namespace kovira::purchases {

inline constexpr const char* kScanSystem = "You are a purchase invoice extractor. Return JSON only, no explanations.";
inline constexpr const char* kScanModel = "claude-sonnet-4-6";
inline constexpr int kScanMaxTokens = 2000;
inline constexpr size_t kScanMaxBytes = 3500 * 1024;  // 3.5 MB before encoding
inline constexpr const char* kScanFailed = "❌ AI Scan Failed";
inline constexpr const char* kScanNotConfigured = "Anthropic API key not configured.";
inline constexpr const char* kScanNotConfiguredHint = "Go to Settings → AI Config → paste your key → Save.";
inline constexpr const char* kScanTooLargeUpstream = "File too large (413). Please use a JPG photo instead of PDF.";

// PDF, JPG, PNG or WebP: the media type to send, "" for any other file.
std::string scanMediaType(std::string_view fileName, std::string_view mediaType);
// The bytes a base64 text decodes to.
size_t base64DecodedSize(std::string_view b64);
// Why a file of this size is refused ("" when it is accepted): the host's upload limit and the growth of
// the encoding, with what to send instead.
std::string scanSizeRefusal(size_t bytes);

// The provider request: the file as a document (PDF) or an image, and the instruction naming every field.
platform::AiRequest billScanRequest(const std::string& mediaType, const std::string& dataBase64);

// "❌ AI Scan Failed" and the reason of a reply that carries no usable answer ("" for an answer).
std::string scanFailureText(const platform::AiReply& reply);

struct ScanReading {
    bool ok = false;
    std::string error;  // "Could not parse AI response. AI said:\n{first 300 characters}"
    json fields = json::object();  // the bill form's fields to fill (non-empty values only) and `rows`
    int items = 0;
};
// Code fences removed, the first brace-delimited object read; the items that have a description or a rate
// become lines (quantity 1 and rate 0 by default, the GST rate and unit only when they are choices).
ScanReading readBillScan(const std::string& answer);

// "✅ AI filled {n} items — please verify before saving" ("item" for one).
std::string scanFilledMessage(int items);

}  // namespace kovira::purchases
