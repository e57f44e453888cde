#pragma once
// Outgoing e-mail of the cloud backend. Without a configured sender every message is written to the
// outbox folder (`DATA/outbox/`) as an RFC 5322 `.eml` file the operator can read or forward.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/ids.hpp"

namespace kovira::cloud {

struct MailMessage {
    std::string from;  // "KOVIRA <no-reply@example.in>"
    std::string to;
    std::string subject;
    std::string text;  // plain text body, "\n" line ends
};

class Mailer {
public:
    virtual ~Mailer() = default;
    // Throws std::runtime_error when the message cannot be handed over.
    virtual void send(const MailMessage& msg) = 0;
};

class OutboxMailer final : public Mailer {
public:
    explicit OutboxMailer(std::filesystem::path dir, const Clock& clock = systemClock());
    // Writes "<time>-<random>.eml" (mode 0600: a message may carry a sign-in link); returns nothing until the
    // whole file is in place, so a reader never sees half a message.
    void send(const MailMessage& msg) override;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    const Clock& clock_;
};

// RFC 5322 date-time in UTC: "Fri, 01 May 2026 00:00:00 +0000".
std::string rfc5322Date(int64_t unixMs);
// The whole message text with CRLF line ends. Throws std::invalid_argument when a header value carries a line
// break (header injection).
std::string renderMessage(const MailMessage& msg, int64_t unixMs, const std::string& messageId);

}  // namespace kovira::cloud
