/*
 * Checks a single recipient address and hands an invoice e-mail to a mailer, then turns the
 * outcome into the text the user is shown. The caller's outbox flag decides whether a successful
 * send is reported as sent or queued.
 */
#include "sales/invoice_mail.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace kovira::sales {

std::string invoiceMailFrom() {
    // An empty variable counts as unset.
    if (const char* from = std::getenv("KOVIRA_MAIL_FROM"); from && *from) return from;
    return "KOVIRA <no-reply@kovira.local>";
}

bool invEmailAddressValid(const std::string& raw) {
    const std::string to = trim(raw);
    const auto at = to.find('@');
    // Requires exactly one @ with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
    // fail.
    if (at == std::string::npos || at == 0 || at + 1 >= to.size() || to.find('@', at + 1) != std::string::npos) return false;
    for (unsigned char c : to)
        if (c <= ' ' || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' || c == 0x7f) return false;
    return true;
}

InvMailResult invSendEmail(cloud::Mailer& mailer, bool outbox, const std::string& rawTo, const std::string& subject,
                           const std::string& message) {
    InvMailResult r;
    const std::string to = trim(rawTo);
    if (!invEmailAddressValid(to)) {
        r.error = kInvEmailInvalid;
        r.toast = kInvEmailInvalid;
        return r;
    }
    cloud::MailMessage m;
    m.from = invoiceMailFrom();
    m.to = to;
    // A subject is one header line: line breaks typed into it become blanks.
    std::string subj = subject;
    for (char& c : subj)
        if (c == '\r' || c == '\n') c = ' ';
    m.subject = subj;
    m.text = message;
    try {
        // Any std::exception from the mailer becomes both the error and the toast, and the outbox
        // flag is then ignored.
        mailer.send(m);
    } catch (const std::exception& ex) {
        r.error = ex.what();
        r.toast = std::string("❌ Email failed: ") + ex.what();
        return r;
    }
    if (outbox) {
        r.queued = true;
        r.toast = "📤 No e-mail sender is configured on this server — the e-mail to " + to +
                  " was saved in the outbox folder and has not been sent";
    } else {
        r.sent = true;
        r.toast = "✅ Email sent to " + to;
    }
    return r;
}

}  // namespace kovira::sales
