/*
 * Implements the real and test clocks and random sources, base-36 rendering and id building.
 * makeId reads the clock once, writes that time in base 36, and appends characters drawn one at a
 * time by rejection sampling from the injected source.
 */
#include "common/ids.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kovira {

namespace {
const char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
}

int64_t SystemClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint32_t SystemRandom::next() {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable");
    // The four random bytes are packed big-endian into one value.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint32_t SeededRandom::next() {
    // xorshift32
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
}

std::string toBase36(uint64_t v) {
    // 13 base-36 digits cover any 64-bit value. The do-while makes 0 come out as "0".
    char buf[16];
    size_t n = 0;
    do {
        buf[n++] = kBase36[v % 36];
        v /= 36;
    } while (v);
    std::reverse(buf, buf + n);
    return std::string(buf, n);
}

std::string randomBase36(RandomSource& rnd, int n) {
    // Values at or above the largest multiple of 36 are drawn again, so every character is equally likely.
    constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % 36 + 1) % 36;  // 36 * floor(2^32 / 36) - 1
    std::string out;
    // A negative n gives an empty string.
    out.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        uint32_t v;
        do v = rnd.next();
        while (v > kLimit);
        out += kBase36[v % 36];
    }
    return out;
}

std::string makeId(const std::string& prefix, const Clock& clock, RandomSource& rnd, int randomChars) {
    const int64_t ms = clock.nowMs();
    // A time before 1970 keeps its sign, as Number.prototype.toString(36) writes it.
    std::string time = ms < 0 ? "-" + toBase36(static_cast<uint64_t>(-(ms + 1)) + 1) : toBase36(static_cast<uint64_t>(ms));
    return prefix + time + randomBase36(rnd, randomChars);
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

RandomSource& systemRandom() {
    static SystemRandom random;  // stateless: safe to share between threads
    return random;
}

}  // namespace kovira
