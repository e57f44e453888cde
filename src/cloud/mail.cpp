/*
 * Renders a plain-text mail message and drops it into an outbox folder as one ".eml" file per
 * message. renderMessage refuses multi-line From, To and Subject, encodes a non-ASCII subject, and
 * turns body line ends into CRLF. OutboxMailer::send names the file after the clock and a random
 * part, writes it under a hidden temporary name, syncs it and renames it, so the folder only ever
 * shows complete messages.
 */
#include "cloud/mail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/hash.hpp"

namespace kovira::cloud {

namespace {

void checkHeader(const char* name, const std::string& v) {
    // A CR or LF in a header value would start another header, so such values are refused with
    // invalid_argument before anything is written.
    if (v.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument(std::string("The mail header ") + name + " must be one line.");
}

bool asciiOnly(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Non-ASCII header text as an RFC 2047 encoded word.
std::string headerText(const std::string& s) {
    if (asciiOnly(s)) return s;
    // The whole subject is Base64 encoded as one word, whatever its length.
    return "=?UTF-8?B?" + base64Encode(s) + "?=";
}

}  // namespace

std::string rfc5322Date(int64_t unixMs) {
    // Whole seconds in UTC; the milliseconds are dropped and the zone is always written as +0000.
    std::time_t t = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string renderMessage(const MailMessage& msg, int64_t unixMs, const std::string& messageId) {
    checkHeader("From", msg.from);
    checkHeader("To", msg.to);
    checkHeader("Subject", msg.subject);
    std::string out;
    out += "Date: " + rfc5322Date(unixMs) + "\r\n";
    out += "From: " + msg.from + "\r\n";
    out += "To: " + msg.to + "\r\n";
    out += "Subject: " + headerText(msg.subject) + "\r\n";
    out += "Message-ID: <" + messageId + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    for (char c : msg.text) {
        // Body CRs are dropped and each LF becomes CRLF, so "a\r\nb" and "a\nb" both render as
        // "a\r\nb".
        if (c == '\r') continue;
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    // The message always ends in CRLF, even when the body is empty.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

OutboxMailer::OutboxMailer(std::filesystem::path dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

void OutboxMailer::send(const MailMessage& msg) {
    const int64_t now = clock_.nowMs();
    const std::string id = std::to_string(now) + "-" + randomHex(8);
    std::string domain = "kovira.local";
    if (auto at = msg.from.rfind('@'); at != std::string::npos) {
        domain = msg.from.substr(at + 1);
        if (!domain.empty() && domain.back() == '>') domain.pop_back();
    }
    const std::string text = renderMessage(msg, now, id + "@" + domain);
    std::error_code ec;
    // A failure here is ignored; an unusable folder shows up as the open failure below.
    std::filesystem::create_directories(dir_, ec);
    const std::filesystem::path tmp = dir_ / ("." + id + ".tmp");
    const std::filesystem::path final = dir_ / (id + ".eml");
    // O_EXCL refuses to reuse an existing temporary file instead of writing into it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("The outbox folder " + dir_.string() + " cannot be written.");
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failed write or sync, and its failure also fails the send.
    ok = ::close(fd) == 0 && ok;
    // On any failure the temporary file is removed and no ".eml" appears.
    if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("The message could not be written to the outbox " + dir_.string() + ".");
    }
}

}  // namespace kovira::cloud
