/*
 * Checks that a snapshot keeps its contents while writers publish new lists, and that adds racing
 * from four threads all survive while a reader walks. Entries match by object, so the first test
 * reuses the same shared pointers instead of equal values.
 */
#include "base/copy_on_write.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Item {
  int value;
};

TEST(CopyOnWriteListTest, SnapshotsStayValidWhileWritersReplaceTheList) {
  CopyOnWriteList<Item> list;
  auto a = std::make_shared<Item>(Item{1});
  auto b = std::make_shared<Item>(Item{2});
  EXPECT_EQ(list.Add(a), 1u);
  EXPECT_EQ(list.Add(b), 2u);
  EXPECT_EQ(list.Add(a), 3u);  // an entry may appear twice

  auto snapshot = list.Load();
  EXPECT_EQ(list.Remove(a), 1u);  // identity is the object: both entries go
  ASSERT_EQ(snapshot->size(), 3u);  // the old snapshot is unchanged
  EXPECT_EQ((*snapshot)[2]->value, 1);
  ASSERT_EQ(list.Load()->size(), 1u);
  EXPECT_EQ(list.Load()->front()->value, 2);
  list.Clear();
  EXPECT_TRUE(list.Load()->empty());
}

TEST(CopyOnWriteListTest, ConcurrentWritersLoseNoChangeAndReadersNeverBlock) {
  CopyOnWriteList<Item> list;
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    while (!done.load()) {
      auto snapshot = list.Load();  // held for the walk
      // Values are w * 1000 + i, from 0 to 3199, so a negative one would mean a damaged entry.
      for (const auto& item : *snapshot) ASSERT_GE(item->value, 0);
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&list, w] {
      for (int i = 0; i < 200; ++i) list.Add(std::make_shared<Item>(Item{w * 1000 + i}));
    });
  }
  writers.clear();  // joins
  // The reader runs until the last Add has returned; the final size is then 4 * 200 = 800.
  done = true;
  reader.join();
  EXPECT_EQ(list.Load()->size(), 800u);
}

}  // namespace
}  // namespace qv
