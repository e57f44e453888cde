#pragma once
// Generated ids: millisecond clock + random base-36 characters, both injected so tests are repeatable.
#include <cstdint>
#include <string>

namespace kovira {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() const = 0;  // Unix time in milliseconds
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual uint32_t next() = 0;  // uniformly distributed 32-bit value
};

class SystemClock final : public Clock {
public:
    int64_t nowMs() const override;
};

// Cryptographically strong (OpenSSL RAND_bytes).
class SystemRandom final : public RandomSource {
public:
    uint32_t next() override;
};

class FixedClock final : public Clock {
public:
    explicit FixedClock(int64_t ms) : ms_(ms) {}
    int64_t nowMs() const override { return ms_; }
    void set(int64_t ms) { ms_ = ms; }
    void advance(int64_t ms) { ms_ += ms; }
private:
    int64_t ms_;
};

// Deterministic sequence for tests (xorshift).
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(uint32_t seed) : s_(seed ? seed : 1u) {}
    uint32_t next() override;
private:
    uint32_t s_;
};

std::string toBase36(uint64_t v);
// `n` random characters from 0-9a-z.
std::string randomBase36(RandomSource& rnd, int n);
// prefix + base-36 of the millisecond time + `randomChars` random base-36 characters.
std::string makeId(const std::string& prefix, const Clock& clock, RandomSource& rnd, int randomChars = 5);

// Process-wide defaults for code that is not under test.
Clock& systemClock();
RandomSource& systemRandom();

}  // namespace kovira
