#include "platform/book_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/local_store.hpp"
#include "store_test_dir.hpp"

namespace kovira::platform {
namespace {

using namespace std::chrono_literals;

struct BookLockTest : ::testing::Test {
    kovira::testing::TempDir dir;
    std::unique_ptr<LocalStore> store = LocalStore::open(dir / "store.db");
};

// Two requests each hold one book and come to need the other's (two sign-ins crossing): both finish. The
// futures wait generously only so that a deadlock fails the test instead of hanging it.
TEST_F(BookLockTest, RequestsCrossingIntoEachOthersBooksBothFinish) {
    for (int round = 0; round < 50; ++round) {
        std::promise<void> aHeld, bHeld;
        auto a = aHeld.get_future().share();
        auto b = bHeld.get_future().share();
        auto first = std::async(std::launch::async, [&] {
            HeldBooks held(*store);
            held.take("u_a");
            aHeld.set_value();
            b.wait();
            held.take("u_b");
            return held.holds("u_a") && held.holds("u_b");
        });
        auto second = std::async(std::launch::async, [&] {
            HeldBooks held(*store);
            held.take("u_b");
            bHeld.set_value();
            a.wait();
            held.take("u_a");
            return held.holds("u_a") && held.holds("u_b");
        });
        ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "deadlock in round " << round;
        ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "deadlock in round " << round;
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
    }
}

// A book another request writes is taken only once that request is done, also when the taker already holds
// a book of its own (the path that gives its locks up and takes them again).
TEST_F(BookLockTest, TakingABusyBookWaitsForItsWriter) {
    for (bool holdingAnother : {false, true}) {
        std::atomic<bool> writerDone{false};
        std::promise<void> writing;
        std::thread writer([&] {
            auto lk = lockBook(*store, "u_busy");
            writing.set_value();
            std::this_thread::sleep_for(50ms);
            writerDone = true;
        });
        writing.get_future().wait();
        HeldBooks held(*store);
        if (holdingAnother) held.take("firm");
        held.take("u_busy");
        EXPECT_TRUE(writerDone.load()) << (holdingAnother ? "holding another book" : "holding none");
        EXPECT_TRUE(held.holds("u_busy"));
        EXPECT_EQ(held.holds("firm"), holdingAnother);
        writer.join();
    }
}

}  // namespace
}  // namespace kovira::platform
