/*
 * Runs the microphone probe against a simulated engine and checks both its answer and the exact
 * log lines it leaves. A table drives one failure at a time through each step of opening the
 * device. Two further tests cover which device is opened and with what flags, and what happens
 * when the engine throws.
 */
#include "recorder/platform/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recorder/platform/test_log.h"
#include "testing/sim_audio/sim_engine.h"

namespace qv::recorder::platform {
namespace {

using ::testing::ElementsAreArray;
using qv::testing::SimAudioEngine;
using qv::testing::SimEndpointSpec;
using qv::testing::SimOpenFault;
using qv::testing::SimOpenStep;

const std::string kMic = "{0.0.1.00000000}.mic";

TEST(PermissionsTest, Outcomes) {
  // A case sets at most one of the two errors. With neither set, the outcome depends only on
  // whether a microphone exists.
  struct Case {
    const char* name;
    bool has_mic;
    std::optional<SimOpenFault> fault;
    std::optional<EngineError> enumerator_error;
    bool want;
    // A refusal leaves two lines, the failed step with its text and then the verdict; other
    // failures leave only the first.
    std::vector<std::string> lines;  // after the "Checking" line
  };
  // Codes without a message show up in decimal: 0x88890010 reads as 2290679824 and 0x8889000A as
  // 2290679818. The latter means the device is in use, which is not a refusal, so the answer stays
  // true.
  const std::vector<Case> cases = {
      {"granted", true, std::nullopt, std::nullopt, true, {"[Permissions] Microphone access GRANTED"}},
      {"no microphone",
       false,
       std::nullopt,
       std::nullopt,
       true,
       {"[Permissions] No default microphone found: Element not found."}},
      {"no service",
       true,
       std::nullopt,
       SimAudioEngine::Other(kAudclntEServiceNotRunning),
       true,
       {"[Permissions] Failed to create device enumerator: error 2290679824: the system has no message text for "
        "this code"}},
      {"denied at activation",
       true,
       SimOpenFault{.step = SimOpenStep::kActivate, .error = SimAudioEngine::AccessDenied()},
       std::nullopt,
       false,
       {"[Permissions] Failed to activate audio client: Access is denied.",
        "[Permissions] Microphone access DENIED (activate)"}},
      {"denied at activation, Russian",
       true,
       SimOpenFault{.step = SimOpenStep::kActivate, .error = SimAudioEngine::AccessDeniedRussian()},
       std::nullopt,
       false,
       {"[Permissions] Failed to activate audio client: Отказано в доступе.",
        "[Permissions] Microphone access DENIED (activate)"}},
      {"other activation failure",
       true,
       SimOpenFault{.step = SimOpenStep::kActivate, .error = SimAudioEngine::Other()},
       std::nullopt,
       true,
       {"[Permissions] Failed to activate audio client: Unspecified error"}},
      {"denied at initialisation",
       true,
       SimOpenFault{.step = SimOpenStep::kInitialize, .error = SimAudioEngine::AccessDeniedRussian()},
       std::nullopt,
       false,
       {"[Permissions] Failed to initialize audio client: Отказано в доступе.",
        "[Permissions] Microphone access DENIED (initialize)"}},
      {"exclusive mode at initialisation",
       true,
       SimOpenFault{.step = SimOpenStep::kInitialize, .error = SimAudioEngine::DeviceInUse()},
       std::nullopt,
       true,
       {"[Permissions] Failed to initialize audio client: error 2290679818: the system has no message text for "
        "this code"}},
      {"mix format",
       true,
       SimOpenFault{.step = SimOpenStep::kGetMixFormat, .error = SimAudioEngine::Other()},
       std::nullopt,
       true,
       {"[Permissions] Failed to get mix format: Unspecified error"}},
      {"device period",
       true,
       SimOpenFault{.step = SimOpenStep::kGetDevicePeriod, .error = SimAudioEngine::Other()},
       std::nullopt,
       true,
       {"[Permissions] Failed to get device period: Unspecified error"}},
  };
  for (const auto& c : cases) {
    // The cases share their assertions, so the name is what tells a reader which one failed.
    SCOPED_TRACE(c.name);
    // Created before the probe so that its first line is caught, and anew for each case so that
    // lines do not carry over.
    qv::testing::LogCapture log{IsMachineDependentLine};
    SimAudioEngine engine;
    if (c.has_mic) engine.AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Mic"});
    if (c.fault) engine.AddOpenFault(kMic, *c.fault);
    // This fails before an endpoint is looked up, so has_mic makes no difference to such a case.
    if (c.enumerator_error) engine.FailCreateEnumerator(c.enumerator_error);
    EXPECT_EQ(CheckMicrophonePermissionsWithEngine(engine), c.want);
    std::vector<std::string> want = {"[Permissions] Checking Windows microphone permissions..."};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    // The match is exact in count and order, so an added, missing or reworded log line in the
    // probe fails here.
    EXPECT_THAT(log.Lines(), ElementsAreArray(want));
    // The probe records nothing and keeps nothing open.
    EXPECT_EQ(engine.LiveStreams(kMic), 0);
    // Closed streams are still listed, which lets the test check after the probe that none was
    // ever started.
    for (const auto& s : engine.Streams(kMic)) EXPECT_FALSE(s.Started());
  }
}

TEST(PermissionsTest, ProbesTheDefaultMicrophoneAsACaptureStream) {
  SimAudioEngine engine;
  engine.AddEndpoint(SimEndpointSpec{.id = kMic, .name = "Mic"});
  engine.AddEndpoint(SimEndpointSpec{.id = "{0.0.1.00000000}.usb", .name = "USB"});
  // The default is the endpoint added second, so a probe that simply took the first one would open
  // kMic and fail below.
  engine.SetDefaultCapture("{0.0.1.00000000}.usb");
  EXPECT_TRUE(CheckMicrophonePermissionsWithEngine(engine));
  EXPECT_TRUE(engine.Streams(kMic).empty());
  // A fatal check, because the next line indexes the first stream.
  ASSERT_EQ(engine.Streams("{0.0.1.00000000}.usb").size(), 1u);
  // Compared for equality, not as a bit test: adding the loopback flag would give 0x60000 instead
  // of 0x40000 and fail.
  EXPECT_EQ(engine.Streams("{0.0.1.00000000}.usb")[0].InitFlags(), kStreamFlagsEventCallback);
}

// A probe that crashes answers true.
class ThrowingEngine final : public CaptureEngine {
 public:
  // The probe's first engine call, so the exception leaves Probe before it can return a value.
  EngineResult<std::shared_ptr<Enumerator>> CreateEnumerator() override { throw std::runtime_error("bad engine"); }
};

TEST(PermissionsTest, ACrashCountsAsGranted) {
  qv::testing::LogCapture log{IsMachineDependentLine};
  ThrowingEngine engine;
  EXPECT_TRUE(CheckMicrophonePermissionsWithEngine(engine));
  // The guard's prefix followed by the exception's text. Only the last line is compared, since the
  // probe logs its opening line before the throw.
  EXPECT_EQ(log.Lines().back(), "[Permissions] PANIC in CheckMicrophonePermissions: bad engine");
}

}  // namespace
}  // namespace qv::recorder::platform
