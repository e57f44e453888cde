#pragma once
// E-mail of an invoice through the server's mail interface. The page never holds a mail secret: the
// sender is server configuration. Without a configured sender the message is written to the outbox
// folder (DATA/outbox/, one .eml file per message) and the user is told it was not sent.
#include <filesystem>
#include <string>

#include "cloud/mail.hpp"

namespace kovira::sales {

inline constexpr const char* kInvEmailInvalid = "Enter valid email address";

// The sender from KOVIRA_MAIL_FROM, else "KOVIRA <no-reply@kovira.local>".
std::string invoiceMailFrom();

// One recipient address: something@something, no blanks, commas or line breaks (a header value must
// never carry a second address or header).
bool invEmailAddressValid(const std::string& to);

struct InvMailResult {
    bool sent = false;      // handed to a real sender
    bool queued = false;    // written to the outbox instead
    std::string toast;      // what the user is told
    std::string error;      // "" unless it failed
};

// Sends through `mailer`; `outbox` tells whether that mailer is the outbox.
InvMailResult invSendEmail(cloud::Mailer& mailer, bool outbox, const std::string& to, const std::string& subject,
                           const std::string& message);

}  // namespace kovira::sales
