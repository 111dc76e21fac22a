#include "capture_mac/tampon.hpp"

#include <gtest/gtest.h>

namespace capture_mac {
namespace {

TEST(Tampon, EmptyQueueGivesEmptyBlock) {
  Tampon t(10);
  EXPECT_TRUE(t.prendre(5, 0.0).empty());
}

}  // namespace
}  // namespace capture_mac
