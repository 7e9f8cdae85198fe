#include "recorder/info/save_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "recorder/info/test_util.h"
#include "testing/clock/fake_clock.h"

namespace qv::recorder::info {
namespace {

using namespace std::chrono_literals;

// Notes every save in one shared journal; can hold its next save until
// released.
class Target : public SaveTarget {
 public:
  Target(std::string name, std::mutex& mu, std::vector<std::string>& journal)
      : name_(std::move(name)), mu_(mu), journal_(journal) {}

  void Save() override {
    {
      std::lock_guard lock(mu_);
      journal_.push_back(name_);
    }
    if (hold.exchange(false)) {
      entered.release();
      release.acquire();
    }
  }

  std::atomic<bool> hold{false};
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};

 private:
  std::string name_;
  std::mutex& mu_;
  std::vector<std::string>& journal_;
};

TEST(SaveSchedulerTest, ImmediateRequestIsServedInTheMiddleOfARound) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::mutex mu;
  std::vector<std::string> journal;
  auto journal_copy = [&] {
    std::lock_guard lock(mu);
    return journal;
  };
  Target a("a", mu, journal), b("b", mu, journal), c("c", mu, journal);
  {
    SaveScheduler scheduler(clock);
    scheduler.Register(&a);
    scheduler.Register(&b);
    scheduler.Register(&c);

    a.hold = true;
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    clock->Advance(1s);
    a.entered.acquire();  // the round is stuck in a's save
    scheduler.RequestSave(&c);
    scheduler.RequestSave(&c);  // merges with the waiting request
    a.release.release();
    ASSERT_TRUE(test::Eventually([&] { return journal_copy().size() == 3; }));
    scheduler.WaitIdle();
    // c's own request went before the rest of the round, and its write also
    // served the tick.
    EXPECT_EQ(journal_copy(), (std::vector<std::string>{"a", "c", "b"}));

    // The next round saves every target once, in registration order.
    ASSERT_TRUE(clock->BlockUntilWaiters(1));
    clock->Advance(1s);
    ASSERT_TRUE(test::Eventually([&] { return journal_copy().size() == 6; }));
    scheduler.Unregister(&a);
    scheduler.Unregister(&b);
    scheduler.Unregister(&c);
  }
  EXPECT_EQ(journal_copy(), (std::vector<std::string>{"a", "c", "b", "a", "b", "c"}));
}

}  // namespace
}  // namespace qv::recorder::info
