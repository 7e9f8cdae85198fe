#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace qv {
namespace {

std::string NameAfter(std::string_view name) {
  std::string seen;
  std::thread([&] {
    NameThisThread(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  return seen;
}

TEST(ThreadNameTest, NamesTheThreadAndCutsALongNameAtTheSystemsLimit) {
  EXPECT_EQ(NameAfter("qv-capture"), "qv-capture");
  // Linux refuses a name over 15 bytes outright; the cut keeps the thread named.
  EXPECT_EQ(NameAfter("qv-a-name-longer-than-fifteen"), "qv-a-name-longe");
}

}  // namespace
}  // namespace qv
