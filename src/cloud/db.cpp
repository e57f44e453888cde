/*
 * Converts timestamp text into one UTC form, opens cloud databases from a URL and pools their
 * connections. canonicalTimestamp parses dates and times into milliseconds since 1970 with
 * daysFromCivil, then prints them back through timestampFromMs. CloudDbPool opens a first
 * connection and migrates it when asked, then hands connections out as Leases. A Lease's
 * destructor returns its connection through giveBack, which clears the connection's transaction
 * and actor before another lease can take it.
 */
#include "cloud/db.hpp"

#include <cstdio>

#include "cloud/schema.hpp"

namespace kovira::cloud {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end of the year. Trace for 1970-01-01: y
    // becomes 1969, era is 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, so 0 gives 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads exactly n ASCII digits. On failure, i and out are left unchanged.
bool readDigits(std::string_view s, size_t& i, size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
}

}  // namespace

std::string timestampFromMs(int64_t ms) {
    // Uses floor division so that times before 1970 land on the right day: -1 ms gives days -1 and
    // rem 86399999, printed as "1969-12-31T23:59:59.999Z".
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t rem = ms - days * 86400000;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rem / 3600000), static_cast<int>(rem / 60000 % 60),
                  static_cast<int>(rem / 1000 % 60), static_cast<int>(rem % 1000));
    return buf;
}

// Accepts "YYYY-MM-DD", optionally followed by T, t or a space and HH:MM, an optional :SS with a
// fraction after "." or ",", and then Z, ±HH, ±HHMM or ±HH:MM. Anything else gives nullopt, and a
// date alone means midnight UTC.
std::optional<std::string> canonicalTimestamp(std::string_view s) {
    size_t i = 0;
    int y, mo, d, h = 0, mi = 0, se = 0, ms = 0;
    if (!readDigits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !readDigits(s, i, 2, mo) ||
        i >= s.size() || s[i++] != '-' || !readDigits(s, i, 2, d))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
    // February allows 29 here; the leap-year test below rejects it in common years.
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    int offsetMin = 0;
    if (i < s.size()) {
        if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
        ++i;
        if (!readDigits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !readDigits(s, i, 2, mi))
            return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!readDigits(s, i, 2, se)) return std::nullopt;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                ++i;
                size_t start = i;
                // Fraction digits beyond the third are read but ignored, so ".5" gives 500 ms and
                // ".1234" gives 123.
                int scale = 100;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    if (scale > 0) ms += (s[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start) return std::nullopt;
            }
        }
        if (h > 23 || mi > 59 || se > 59) return std::nullopt;
        if (i < s.size()) {
            char c = s[i];
            // Z is accepted only as the very last character.
            if ((c == 'Z' || c == 'z') && i + 1 == s.size()) {
                ++i;
            } else if (c == '+' || c == '-') {
                ++i;
                int oh, om = 0;
                if (!readDigits(s, i, 2, oh)) return std::nullopt;
                if (i < s.size() && s[i] == ':') ++i;
                if (i < s.size() && !readDigits(s, i, 2, om)) return std::nullopt;
                if (oh > 23 || om > 59) return std::nullopt;
                // For example, "2024-02-29T10:00:00+02:00" gives offsetMin 120, which is
                // subtracted below to produce "2024-02-29T08:00:00.000Z".
                offsetMin = (oh * 60 + om) * (c == '-' ? -1 : 1);
            } else {
                return std::nullopt;
            }
        }
        if (i != s.size()) return std::nullopt;
    }
    int64_t total = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400000 +
                    (static_cast<int64_t>(h) * 3600 + mi * 60 + se) * 1000 + ms - offsetMin * 60000LL;
    return timestampFromMs(total);
}

std::unique_ptr<CloudDb> openCloudDb(const std::string& url) {
    if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) return openPostgres(url);
    if (startsWith(url, "sqlite:")) {
        std::string path = url.substr(7);
        if (startsWith(path, "//")) path = path.substr(2);  // "sqlite:///abs/path" form
        return openSqlite(path);
    }
    if (url.empty()) throw DbError("08006", "No cloud database was given.");
    return openSqlite(url);
}

CloudDbPool::CloudDbPool(std::string url, size_t maxSize, bool doMigrate)
    : url_(std::move(url)), maxSize_(maxSize ? maxSize : 1) {
    // A maxSize of 0 was raised to 1. The first connection is opened here, so a bad URL throws
    // from the constructor, and only this connection is migrated.
    auto first = openCloudDb(url_);
    engine_ = first->engine();
    if (doMigrate) migrate(*first);
    idle_.push_back(std::move(first));
    // open_ counts every connection the pool has open, idle or leased, and is the number maxSize_
    // bounds.
    open_ = 1;
}

CloudDbPool::~CloudDbPool() = default;

CloudDbPool::Lease CloudDbPool::lease() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db));
        }
        if (open_ < maxSize_) {
            // The slot is counted before unlocking, so concurrent leases cannot exceed maxSize_
            // while a slow open runs outside the lock.
            ++open_;
            lock.unlock();
            try {
                return Lease(this, openCloudDb(url_));
            } catch (...) {
                // A failed open gives its slot back and wakes one waiter, which may then try to
                // open a connection in its place.
                std::lock_guard relock(mu_);
                --open_;
                cv_.notify_one();
                throw;
            }
        }
        // At the limit with nothing idle, the call waits until giveBack returns or drops a
        // connection.
        cv_.wait(lock);
    }
}

void CloudDbPool::giveBack(std::unique_ptr<CloudDb> db) {
    bool keep = true;
    try {
        // A lease never hands its transaction or its actor to the next one.
        if (db->inTransaction()) db->rollback();
        db->setActor("");
    } catch (...) {
        keep = false;  // a broken connection is dropped; the next lease opens a fresh one
    }
    std::lock_guard lock(mu_);
    if (keep)
        idle_.push_back(std::move(db));
    else
        --open_;
    // Either way a slot or a connection has become free, so one waiter is woken.
    cv_.notify_one();
}

CloudDbPool::Lease::~Lease() {
    // A moved-from or empty lease holds no connection and returns nothing.
    if (db_ && pool_) pool_->giveBack(std::move(db_));
}

}  // namespace kovira::cloud
