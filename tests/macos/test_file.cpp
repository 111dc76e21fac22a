// The delivery queue: a new one each time, labelled, released with its handle.

#include <gtest/gtest.h>

#include <memory>

#include "capture_mac/macos/file.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

class DeliveryQueue : public AvecDoublure {};

TEST_F(DeliveryQueue, EachQueueIsNewAndIsReleased) {
  {
    const std::shared_ptr<void> a = macos::_file_dispatch();
    const std::shared_ptr<void> b = macos::_file_dispatch();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    using Etiquette = const char* (*)(void*);
    const auto etiquette = reinterpret_cast<Etiquette>(D().symbole("dispatch_queue_get_label"));
    ASSERT_NE(etiquette, nullptr);
    EXPECT_STREQ(etiquette(a.get()), "com.quorvel.copilote.audio");
  }
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST_F(DeliveryQueue, ImpossibleGivesNone) {
  D().doublure_dispatch_refuser_files(1);
  EXPECT_FALSE(macos::_file_dispatch());
}

}  // namespace
}  // namespace capture_mac::test
