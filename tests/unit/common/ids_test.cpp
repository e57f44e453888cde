/*
 * Tests id generation: the base-36 text of an integer, and makeId, which joins a prefix, the
 * clock's milliseconds in base 36 and a random base-36 tail. Clock and randomness are passed in,
 * so FixedClock, SeededRandom and the scripted source here make ids repeatable. The last test uses
 * the process-wide system clock and random source instead.
 */
#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

using namespace kovira;

namespace {

// Returns the given values in order, so a test chooses exactly which draws randomBase36 sees. at()
// throws if more values are drawn than were supplied.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<uint32_t> values) : values_(std::move(values)) {}
    uint32_t next() override { return values_.at(pos_++); }

private:
    std::vector<uint32_t> values_;
    size_t pos_ = 0;
};

bool isBase36(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

}  // namespace

TEST(IdsBase36, MatchesNumberToString36) {
    // node 20: n.toString(36)
    EXPECT_EQ(toBase36(0), "0");
    EXPECT_EQ(toBase36(35), "z");
    EXPECT_EQ(toBase36(36), "10");
    EXPECT_EQ(toBase36(1781520391000), "mqf38rbs");
    EXPECT_EQ(toBase36(UINT64_MAX), "3w5e11264sgsf");
}

TEST(IdsMake, PrefixTimeAndRandomTail) {
    FixedClock clock(1781520391000);
    SeededRandom a(7), b(7);
    const std::string id = makeId("inv_", clock, a);
    // The id is a 4-character prefix, 8 characters of time and a default tail of 5 characters.
    ASSERT_EQ(id.size(), 4u + 8u + 5u);
    EXPECT_EQ(id.substr(0, 12), "inv_mqf38rbs");
    EXPECT_TRUE(isBase36(id.substr(12)));
    EXPECT_EQ(makeId("inv_", clock, b), id) << "the same seed and time give the same id";
    EXPECT_NE(makeId("inv_", clock, a), id) << "the next draw differs";
    // A tail length of 0 leaves only the prefix and the time. Advancing one millisecond changes
    // just the last time digit, and a negative time keeps its minus sign.
    EXPECT_EQ(makeId("", clock, a, 0), "mqf38rbs");
    clock.advance(1);
    EXPECT_EQ(makeId("j", clock, a, 0), "jmqf38rbt");
    EXPECT_EQ(makeId("j", FixedClock(-36), a, 2).substr(0, 4), "j-10");
}

TEST(IdsRandom, SeededSequenceAndUniformDraw) {
    SeededRandom r(1);  // xorshift32 from seed 1
    EXPECT_EQ(r.next(), 270369u);
    EXPECT_EQ(r.next(), 67634689u);
    EXPECT_EQ(r.next(), 2647435461u);
    SeededRandom zero(0);
    EXPECT_NE(zero.next(), 0u) << "a zero seed must not stick at zero";

    // The top values of the 32-bit range would favour the first characters; they are drawn again.
    ScriptedRandom scripted({UINT32_MAX, 4294967292u, 4294967291u, 37});
    EXPECT_EQ(randomBase36(scripted, 2), "z1");  // 4294967291 % 36 == 35 -> 'z', 37 -> '1'
    SeededRandom any(3);
    EXPECT_EQ(randomBase36(any, 0), "");
}

TEST(IdsSystem, RealClockAndStrongRandom) {
    const int64_t before = SystemClock().nowMs();
    EXPECT_GT(before, 1700000000000);  // after November 2023
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.insert(makeId("x", systemClock(), systemRandom(), 8));
    EXPECT_EQ(ids.size(), 200u);
    // Each call returns the same object.
    EXPECT_EQ(&systemClock(), &systemClock());
    EXPECT_EQ(&systemRandom(), &systemRandom());
    std::set<uint32_t> draws;
    for (int i = 0; i < 100; ++i) draws.insert(systemRandom().next());
    EXPECT_GT(draws.size(), 95u);
}
