/*
 * Checks the rules of the capture vocabulary that audio stages rely on: fixed texts, error
 * messages, frame arithmetic and subscriber identity. Each test builds its own values and shares
 * no state with the others, so their order does not matter.
 */
#include "recorder/multi_record/capture_types.h"

#include <gtest/gtest.h>

namespace qv::recorder::multi_record {
namespace {

TEST(CaptureTypesTest, DeviceErrorCarriesOnlyItsCausesMessage) {
  const qv::Error cause("Access is denied");
  // Id, name and reason are filled in so that any of them leaking into the message would fail the
  // exact comparisons below.
  DeviceError error{.DeviceID = "{0.0.1.00000000}.{abc}",
                    .DeviceName = "Microphone (USB)",
                    .Reason = DeviceErrorReason::AccessDenied,
                    .Err = cause};
  EXPECT_EQ(error.Message(), "Access is denied");
  EXPECT_EQ(fmt::format("{}", error), "Access is denied");
  EXPECT_TRUE(error.Err.Is(cause));
  DeviceError copy = error;  // travels by value
  EXPECT_TRUE(copy.Err.SameAs(cause));
}

TEST(CaptureTypesTest, StateAndReasonTexts) {
  EXPECT_EQ(fmt::format("{}", DeviceState::Pending), "PENDING");
  EXPECT_EQ(fmt::format("{}", DeviceState::Active), "ACTIVE");
  EXPECT_EQ(fmt::format("{}", DeviceErrorReason::AccessDenied), "ACCESS_DENIED");
  EXPECT_EQ(fmt::format("{}", DeviceErrorReason::ExclusiveMode), "EXCLUSIVE_MODE");
  EXPECT_EQ(fmt::format("{}", DeviceErrorReason::Other), "OTHER");
  EXPECT_EQ(fmt::format("{}", DeviceErrorReason::WriteFailed), "WRITE_FAILED");
}

TEST(CaptureTypesTest, FramesAndContiguousPositions) {
  // Stereo: twice as many samples as frames; mono: one per frame.
  AudioData stereo{.DeviceID = "d", .Position = 96000, .Samples = MakeSampleBlock(std::vector<float>(960))};
  EXPECT_EQ(FrameCount(stereo, 2), 480);
  AudioData mono{.DeviceID = "d", .Position = 0, .Samples = MakeSampleBlock(std::vector<float>(441))};
  EXPECT_EQ(FrameCount(mono, 1), 441);
  // The fallback to one channel also keeps FrameCount from dividing by zero.
  EXPECT_EQ(FrameCount(mono, 0), 441);  // 0 channels counts as mono

  // Blocks of 480 and 441 frames starting at 96000.
  const int64_t second = stereo.Position + FrameCount(stereo, 2);
  EXPECT_EQ(second, 96480);
  // Only the mono block's length counts here, not its Position of 0: 96480 + 441 = 96921.
  EXPECT_EQ(second + FrameCount(mono, 1), 96921);

  // A default block is empty, never null.
  AudioData empty;
  ASSERT_NE(empty.Samples, nullptr);
  EXPECT_TRUE(empty.Samples->empty());
  // A null handle reads as no samples, so FrameCount gives 0 for such a block.
  EXPECT_TRUE(SamplesOf(nullptr).empty());
}

TEST(CaptureTypesTest, SubscriberIdentityIsTheObject) {
  struct Counter : DeviceDataSubscriber {
    void OnAudioData(const AudioData&) override {}
  };
  auto a = std::make_shared<Counter>();
  auto b = std::make_shared<Counter>();
  // Separate handles to one object: a1 and a2 must match because the object's address is compared,
  // not the handle.
  std::shared_ptr<DeviceDataSubscriber> a1 = a;
  std::shared_ptr<DeviceDataSubscriber> a2 = a;
  std::shared_ptr<DeviceDataSubscriber> b1 = b;
  EXPECT_TRUE(SameSubscriber(a1, a2));
  EXPECT_FALSE(SameSubscriber(a1, b1));
}

}  // namespace
}  // namespace qv::recorder::multi_record
