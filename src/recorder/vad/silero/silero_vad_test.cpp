/*
 * Exercises the Silero speech detector through its C-style functions: creation, loading weights
 * from memory or a file, scoring windows, resetting, and cutting a buffer into speech segments.
 * The loading tests start from the built-in weight container, damage a copy at offsets found by
 * walking its records, and check the return code, the error text and the loaded flag. The scoring
 * tests feed 512-sample windows in order, since recurrent state and the last 64 samples carry from
 * one call to the next. Their results are compared with stored probabilities, a stored hash,
 * another kernel variant or a live ONNX Runtime run. The kernel choice is shared by the whole
 * process, so tests that change it restore it on exit.
 */
#include "recorder/vad/silero/silero_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "recorder/vad/silero/kernels.h"
#include "recorder/vad/silero/test_util.h"
#include "recorder/vad/silero/weights_data.h"

namespace qv::recorder::vad::silero {
namespace {

using ::testing::HasSubstr;

// Lets a unique_ptr own the handle from vad_create. unique_ptr skips the deleter for a null
// pointer, so vad_destroy is not called after a failed creation.
struct VadDeleter {
  void operator()(SileroVad* vad) const { vad_destroy(vad); }
};
using VadPtr = std::unique_ptr<SileroVad, VadDeleter>;

std::vector<uint8_t> BuiltIn() {
  const auto data = WeightsData();
  return {data.begin(), data.end()};
}

// A 16 kHz detector holding the built-in weights, with fresh state. The check is an EXPECT because
// a gtest ASSERT needs a function that returns void; after a failed load the caller still gets a
// detector.
VadPtr Loaded() {
  VadPtr vad(vad_create(16000));
  EXPECT_EQ(vad_load_weights_mem(vad.get(), weightsData, weightsDataSize), 0);
  return vad;
}

// memcpy allows any offset. Names have varying lengths, so the fields after them need not be
// aligned to four bytes. The value is read in the byte order of the host, as SetU32 writes it.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Offsets of the fifteen records in a well-formed container.
struct RecordAt {
  // A record is a 32-bit name length at start, the name, a 32-bit dimension count at dimsAt, that
  // many 32-bit dimensions, then the float values. end is one past the last value and is also the
  // start of the next record.
  size_t start, nameAt, dimsAt, valuesAt, end;
};
// Trusts every length it reads and checks no bounds, so it may only be given an undamaged
// container. Tests that corrupt bytes compute the offsets first and then apply them to a copy of
// the same layout.
std::vector<RecordAt> Records(const std::vector<uint8_t>& b) {
  std::vector<RecordAt> out;
  // The header is four fields of four bytes: magic, version, sample rate and tensor count.
  size_t at = 16;
  for (int i = 0; i < kTensorCount; ++i) {
    RecordAt r{};
    r.start = at;
    r.nameAt = at + 4;
    r.dimsAt = r.nameAt + U32At(b, at);
    const uint32_t dims = U32At(b, r.dimsAt);
    size_t count = 1;
    for (uint32_t d = 0; d < dims; ++d) count *= U32At(b, r.dimsAt + 4 + 4 * d);
    // For example, dimensions 2, 3 and 4 put the values 4 + 12 = 16 bytes after dimsAt, and the 24
    // floats take 96 bytes.
    r.valuesAt = r.dimsAt + 4 + 4 * dims;
    r.end = r.valuesAt + 4 * count;
    out.push_back(r);
    at = r.end;
  }
  return out;
}

// The probabilities ONNX Runtime gives for the published model on the first
// 24 windows of SyntheticSignal (carried state, 64-sample context).
const float kOrtReference[24] = {
    0.821781516f, 0.923852205f, 0.922137201f, 0.890742302f,  //
    0.888491154f, 0.858924866f, 0.814187646f, 0.753141582f,  //
    0.637316704f, 0.487964392f, 0.386631578f, 0.295738637f,  //
    0.22485885f,  0.194239825f, 0.205384612f, 0.373918474f,  //
    0.442213148f, 0.383128911f, 0.17714712f,  0.352949381f,  //
    0.632955551f, 0.677244067f, 0.658379495f, 0.583936036f,
};

// Scores the samples window by window from the detector's present state, which is left advanced. A
// tail shorter than a window is dropped: with a window of 512, 1300 samples give windows at 0 and
// 512, and the last 276 samples are not scored.
std::vector<float> RunWindows(SileroVad* vad, const std::vector<float>& samples) {
  std::vector<float> out;
  const int w = vad->window_size;
  for (size_t at = 0; at + w <= samples.size(); at += w) out.push_back(vad_process(vad, samples.data() + at));
  return out;
}

// The sizes at 8 kHz are half of those at 16 kHz, so a window lasts 32 ms at both rates (512 /
// 16000 and 256 / 8000). The number of features is half the filter length plus one: 256 / 2 + 1 =
// 129 and 128 / 2 + 1 = 65.
TEST(SileroVadCreate, SizesPerRate) {
  VadPtr wide(vad_create(16000));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->window_size, 512);
  EXPECT_EQ(wide->context_size, 64);
  EXPECT_EQ(wide->filter_length, 256);
  EXPECT_EQ(wide->hop_length, 128);
  EXPECT_EQ(wide->num_features, 129);
  EXPECT_EQ(wide->weights_loaded, 0);
  EXPECT_EQ(wide->context, std::vector<float>(64, 0.0f));

  VadPtr narrow(vad_create(8000));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->window_size, 256);
  EXPECT_EQ(narrow->context_size, 32);
  EXPECT_EQ(narrow->filter_length, 128);
  EXPECT_EQ(narrow->hop_length, 64);
  EXPECT_EQ(narrow->num_features, 65);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vad_create(48000), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vad_create: unsupported sample rate 48000\n");
}

TEST(SileroVadContainer, BuiltInLayout) {
  const auto b = BuiltIn();
  ASSERT_EQ(b.size(), 1239159u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "SVAD");
  EXPECT_EQ(U32At(b, 4), 1u);
  EXPECT_EQ(U32At(b, 8), 16000u);
  EXPECT_EQ(U32At(b, 12), 15u);
  const auto records = Records(b);
  // The walk must land exactly on the last byte. A wrong length anywhere in the chain would shift
  // all later records and miss the end.
  EXPECT_EQ(records.back().end, b.size());
  size_t values = 0;
  for (const auto& r : records) values += (r.end - r.valuesAt) / 4;
  // These floats take 1238532 bytes. The other 627 bytes of the container are the 16-byte header
  // and the names, lengths and dimensions of the records.
  EXPECT_EQ(values, 309633u);

  VadPtr vad = Loaded();
  EXPECT_EQ(vad->weights_loaded, 1);
  // 258 rows are two for each of the 129 features, and 256 is the filter length.
  EXPECT_EQ(vad->weights.stft_basis.size(), 258u * 256u);
  EXPECT_EQ(vad->weights.enc0_weight.size(), 128u * 129u * 3u);
  EXPECT_EQ(vad->weights.final_bias.size(), 1u);
}

// The committed container is exactly what the converter makes of the pinned
// model (scripts/setup leaves its output in .cache/vad).
TEST(SileroVadContainer, ConverterReproducesBuiltIn) {
  const auto made = testutil::SourceDir() / ".cache/vad/silero_vad_16k.svad";
  if (!std::filesystem::exists(made)) GTEST_SKIP() << "no converter output at " << made;
  std::ifstream in(made, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes == BuiltIn()) << "the converter's output differs from the built-in container";
}

TEST(SileroVadLoad, HeaderRules) {
  struct Case {
    const char* name;
    void (*edit)(std::vector<uint8_t>&);
    int result;
    const char* message;
  };
  // The magic and the sample rate must match, while the version and the tensor count are accepted
  // with other values and bytes after the last record are ignored. The four-byte case passes the
  // magic check and so reaches the check for a complete header.
  const Case cases[] = {
      {"bad magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, -1,
       "vad_load_weights_mem: invalid file format\n"},
      {"rate 8000", [](std::vector<uint8_t>& b) { SetU32(b, 8, 8000); }, -1,
       "vad_load_weights_mem: sample rate mismatch (file=8000, vad=16000)\n"},
      {"version 2", [](std::vector<uint8_t>& b) { SetU32(b, 4, 2); }, 0, ""},
      {"tensor count 7", [](std::vector<uint8_t>& b) { SetU32(b, 12, 7); }, 0, ""},
      {"trailing bytes", [](std::vector<uint8_t>& b) { b.resize(b.size() + 10, 0xff); }, 0, ""},
      {"only the magic", [](std::vector<uint8_t>& b) { b.resize(4); }, -1,
       "vad_load_weights_mem: truncated header\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BuiltIn();
    c.edit(b);
    VadPtr vad(vad_create(16000));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vad_load_weights_mem(vad.get(), b.data(), b.size()), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    // Each case has its own detector, so the flag can only come from this load.
    EXPECT_EQ(vad->weights_loaded, c.result == 0 ? 1 : 0);
  }
}

TEST(SileroVadLoad, RefusesTruncatedAndMislabelledRecords) {
  const auto good = BuiltIn();
  const auto records = Records(good);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  // Cut inside and at the end of every part of several records.
  for (int i : {0, 1, 9, 13, 14}) {
    const auto& r = records[i];
    // The five cuts fall inside the name length, three bytes into the name, inside the dimension
    // count, just before the first value, and one byte short of the full record. With five records
    // this makes 25 truncated containers.
    for (size_t cut : {r.start + 2, r.nameAt + 3, r.dimsAt + 2, r.valuesAt, r.end - 1}) {
      bad.emplace_back("cut record " + std::to_string(i) + " at " + std::to_string(cut),
                       std::vector<uint8_t>(good.begin(), good.begin() + cut));
    }
  }
  {
    auto b = good;  // a name length that runs past the end
    // Added to a 32-bit offset this wraps and moves it back by 16, which would look in range. The
    // length has to be held against the bytes that remain.
    SetU32(b, records[3].start, 0xfffffff0u);
    bad.emplace_back("huge name length", b);
  }
  {
    auto b = good;  // same length, other name
    // All sizes stay valid, so only comparing the name itself can reject this one.
    b[records[2].nameAt] = 'X';
    bad.emplace_back("wrong name", b);
  }
  {
    auto b = good;  // encoder.2's weight with 65 input channels
    SetU32(b, records[5].dimsAt + 4, 65);
    bad.emplace_back("wrong dimension", b);
  }
  {
    auto b = good;  // a huge dimension count
    // Four bytes for each dimension gives 0x40000000 * 4 = 2^32, which is 0 in 32 bits. A wrapped
    // size would seem to fit in any buffer.
    SetU32(b, records[0].dimsAt, 0x40000000u);
    bad.emplace_back("huge dimension count", b);
  }
  {
    auto b = good;  // dimensions whose product overflows 32 bits
    // 0x10000 * 0x10000 is also 2^32, so a 32-bit element count would come out as zero.
    SetU32(b, records[9].dimsAt + 4, 0x10000u);
    SetU32(b, records[9].dimsAt + 8, 0x10000u);
    bad.emplace_back("overflowing shape", b);
  }
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    VadPtr vad(vad_create(16000));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vad_load_weights_mem(vad.get(), bytes.data(), bytes.size()), -1);
    // Only the prefix is compared, because which check rejects the container differs from case to
    // case.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("vad_load_weights_mem: "));
    EXPECT_EQ(vad->weights_loaded, 0);
  }
}

TEST(SileroVadLoad, FailedLoadKeepsEarlierWeights) {
  VadPtr vad = Loaded();
  const auto signal = testutil::SyntheticSignal(512 * 4);
  const float before = vad_process(vad.get(), signal.data());
  // Scoring advanced the state. Without this reset the second score of the same window would start
  // from another state and could differ even with the weights untouched.
  vad_reset(vad.get());
  auto b = BuiltIn();
  // The cut is near the end, so nearly all of the container is intact. A loader that stored
  // tensors as it read them would have replaced earlier weights before failing.
  b.resize(b.size() - 100);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vad_load_weights_mem(vad.get(), b.data(), b.size()), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vad->weights_loaded, 1);
  EXPECT_EQ(vad_process(vad.get(), signal.data()), before);
}

// Random mutations of the real container: the loader either loads it with
// every tensor at its full size or refuses it, and never reads outside the
// buffer (which the address-sanitizer build would report).
TEST(SileroVadLoad, SurvivesRandomMutations) {
  const auto good = BuiltIn();
  const auto records = Records(good);
  // The fixed seed makes a failure repeatable. The raw generator output is used with a remainder
  // because the standard fixes the numbers of mt19937 but not those of the distribution classes.
  std::mt19937 rng(20261217);
  // Mostly the header and record headers (names, dimension fields), where a
  // mutation changes the parse; sometimes anywhere.
  std::vector<size_t> hot;
  for (size_t i = 0; i < 16; ++i) hot.push_back(i);
  for (const auto& r : records) {
    for (size_t i = r.start; i < r.valuesAt; ++i) hot.push_back(i);
  }
  int loaded = 0, refused = 0;
  ::testing::internal::CaptureStderr();
  for (int iter = 0; iter < 600; ++iter) {
    auto b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Three of four edits hit the header or a record header, and the fourth may hit any byte.
      // Picked evenly, nearly all edits would land in weight values, which leave the parse
      // unchanged.
      const size_t at = (rng() % 4 != 0) ? hot[rng() % hot.size()] : rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<uint8_t>(rng()); break;
        case 2: if (at + 4 <= b.size()) SetU32(b, at, static_cast<uint32_t>(rng())); break;
        case 3: b.resize(at); break;
      }
      // An empty buffer must end the edits, since the next pick could take a remainder by a size
      // of zero.
      if (b.empty()) break;
    }
    // A copy of exactly the mutated size, so that any overrun leaves the
    // allocation.
    auto exact = std::make_unique<uint8_t[]>(b.size() + 1);
    std::memcpy(exact.get(), b.data(), b.size());
    VadPtr vad(vad_create(16000));
    const int rc = vad_load_weights_mem(vad.get(), exact.get(), b.size());
    ASSERT_TRUE(rc == 0 || rc == -1);
    // Success is a legitimate result, for instance when only a weight value or the version
    // changed. The tensor sizes must then still be the full ones.
    if (rc == 0) {
      ++loaded;
      EXPECT_EQ(vad->weights.stft_basis.size(), 258u * 256u);
      EXPECT_EQ(vad->weights.lstm_W_hh.size(), 512u * 128u);
      EXPECT_EQ(vad->weights.final_bias.size(), 1u);
    } else {
      ++refused;
      EXPECT_EQ(vad->weights_loaded, 0);
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Both outcomes must really occur: more than half of the 600 containers are refused and at least
  // one loads. Otherwise the loop could pass while testing a single path.
  EXPECT_GT(refused, 300);
  EXPECT_GT(loaded, 0);
}

TEST(SileroVadLoad, FromFile) {
  const auto dir = testutil::FreshTempDir("file");
  // Writes the first `bytes` bytes of the built-in container and returns the path. The stream is a
  // temporary, so it is flushed and closed at the end of the statement, before a caller opens the
  // file.
  const auto write = [&](const std::string& name, size_t bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(weightsData),
                                                static_cast<std::streamsize>(bytes));
    return path.string();
  };
  VadPtr vad(vad_create(16000));
  EXPECT_EQ(vad_load_weights(vad.get(), write("full.svad", weightsDataSize).c_str()), 0);
  EXPECT_EQ(vad->weights_loaded, 1);
  // The file loader and the memory loader must produce the same weights from the same bytes.
  EXPECT_EQ(vad->weights.lstm_W_ih, Loaded()->weights.lstm_W_ih);

  // The sizes cut the file inside each part in turn: 2 in the magic, 6 in the version (bytes 4 to
  // 7), 10 in the rate (8 to 11), 14 in the tensor count (12 to 15), 1000 in the first record, and
  // one byte short of the end in the last.
  const struct {
    size_t bytes;
    std::string message;
  } cases[] = {
      {2, "vad_load_weights: invalid file format\n"},
      {6, "vad_load_weights: failed to read version\n"},
      {10, "vad_load_weights: failed to read sample rate\n"},
      {14, "vad_load_weights: failed to read number of tensors\n"},
      {1000, "vad_load_weights: truncated tensor record 0\n"},
      {weightsDataSize - 1, "vad_load_weights: truncated tensor record 14\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    VadPtr fresh(vad_create(16000));
    const auto path = write("cut.svad", c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vad_load_weights(fresh.get(), path.c_str()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(fresh->weights_loaded, 0);
  }
  // full.svad is still complete here, because the cut cases write to another name.
  VadPtr narrow(vad_create(8000));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vad_load_weights(narrow.get(), (dir / "full.svad").c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vad_load_weights: sample rate mismatch (file=16000, vad=8000)\n");
  const std::string missing = (dir / "missing.svad").string();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vad_load_weights(narrow.get(), missing.c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vad_load_weights: cannot open " + missing + "\n");
  std::filesystem::remove_all(dir);
}

TEST(SileroVadProcess, WithoutWeightsGivesZero) {
  VadPtr vad(vad_create(16000));
  const auto signal = testutil::SyntheticSignal(512);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vad_process(vad.get(), signal.data()), 0.0f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vad_process: weights not loaded\n");
}

// Restores the kernels the processor gets by default.
struct KindRestorer {
  ~KindRestorer() { kernels::SetKindForTesting(previous); }
  kernels::Kind previous = kernels::ActiveKind();
};

TEST(SileroVadProcess, MatchesOnnxRuntimeReference) {
  KindRestorer restore;
  const auto signal = testutil::SyntheticSignal(512 * 24);
  for (auto kind : kernels::AvailableKinds()) {
    // The switch happens inside the trace argument, so the line is needed for more than the
    // failure message. It comes before Loaded so that loading and scoring both run with the chosen
    // kind.
    SCOPED_TRACE(kernels::KindName(kernels::SetKindForTesting(kind)));
    VadPtr vad = Loaded();
    const auto probs = RunWindows(vad.get(), signal);
    ASSERT_EQ(probs.size(), 24u);
    for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], kOrtReference[i], 1e-4) << "window " << i;
  }
}

// Every bit of each window's probability and of the state after it, folded
// into one FNV-1a value.
uint64_t Fingerprint(SileroVad* vad, const std::vector<float>& samples) {
  uint64_t h = 1469598103934665603ull;
  auto fold = [&h](const void* data, size_t n) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (size_t at = 0; at + 512 <= samples.size(); at += 512) {
    const float p = vad_process(vad, samples.data() + at);
    fold(&p, sizeof p);
    fold(vad->h, sizeof vad->h);
    fold(vad->c, sizeof vad->c);
  }
  return h;
}

// The detector's output is part of the recordings' behaviour (speech events,
// the active microphone, gain): the value below was taken from the
// established implementation, and every kernel variant must keep it bit for
// bit.
TEST(SileroVadProcess, OutputIsBitForBitTheEstablishedOne) {
  KindRestorer restore;
  const auto signal = testutil::SyntheticSignal(512 * 64);
  for (auto kind : kernels::AvailableKinds()) {
    SCOPED_TRACE(kernels::KindName(kernels::SetKindForTesting(kind)));
    VadPtr vad = Loaded();
    EXPECT_EQ(Fingerprint(vad.get(), signal), 0xcfeb767711806802ull);
  }
}

// The same over speech in a noisy room, windows with silence, clipping and
// huge values: every kernel variant the processor offers gives exactly the
// portable kernels' probabilities and states.
TEST(SileroVadProcess, EveryKernelVariantMatchesThePortableOneBitForBit) {
  KindRestorer restore;
  std::vector<float> samples;
  // If the sentence cannot be synthesised the test still runs, on the synthetic part alone.
  if (auto speech = testutil::MakeSpeech("Could you share the slides with the whole team after the call?", 0.3)) {
    testutil::AddNoise(speech->samples, 0.003f);
    samples = speech->samples;
  }
  auto synthetic = testutil::SyntheticSignal(512 * 40, 99);
  // Amplifying by 8 and clamping gives the flat tops of a clipped recording. The altered stretches
  // are counted from the start of the synthetic part; when speech is put in front, its length need
  // not be a multiple of 512, so they may straddle windows.
  for (size_t i = 512 * 10; i < 512 * 12; ++i) synthetic[i] = std::clamp(synthetic[i] * 8.0f, -1.0f, 1.0f);
  std::fill(synthetic.begin() + 512 * 20, synthetic.begin() + 512 * 22, 0.0f);
  // These samples are finite, but their squares are about 1e60 and overflow a float to infinity.
  for (size_t i = 512 * 30; i < 512 * 31; ++i) synthetic[i] = (i % 2 ? 1e30f : -1e30f);
  samples.insert(samples.end(), synthetic.begin(), synthetic.end());

  kernels::SetKindForTesting(kernels::Kind::Portable);
  VadPtr reference = Loaded();
  std::vector<std::vector<float>> expected;
  for (size_t at = 0; at + 512 <= samples.size(); at += 512) {
    // Each entry holds the probability at index 0, h from index 1 and c from index 1 +
    // kHiddenSize. The comparison below relies on these offsets.
    std::vector<float> out{vad_process(reference.get(), samples.data() + at)};
    out.insert(out.end(), std::begin(reference->h), std::end(reference->h));
    out.insert(out.end(), std::begin(reference->c), std::end(reference->c));
    expected.push_back(std::move(out));
  }
  for (auto kind : kernels::AvailableKinds()) {
    if (kind == kernels::Kind::Portable) continue;
    SCOPED_TRACE(kernels::KindName(kernels::SetKindForTesting(kind)));
    VadPtr vad = Loaded();
    for (size_t w = 0; w < expected.size(); ++w) {
      const float p = vad_process(vad.get(), samples.data() + 512 * w);
      // memcmp compares the bits: with == a negative zero would equal a positive one and a NaN
      // would never equal itself. The ASSERT stops at the first window that differs, since the
      // carried state would make later ones differ too.
      ASSERT_EQ(std::memcmp(&p, expected[w].data(), sizeof p), 0) << "window " << w;
      ASSERT_EQ(std::memcmp(vad->h, expected[w].data() + 1, sizeof vad->h), 0) << "window " << w;
      ASSERT_EQ(std::memcmp(vad->c, expected[w].data() + 1 + kHiddenSize, sizeof vad->c), 0) << "window " << w;
    }
  }
}

// Detectors loaded from equal containers read one shared copy of the packed
// weights; a container that differs gets its own.
TEST(SileroVadLoad, EqualContainersShareOnePackedCopy) {
  VadPtr a = Loaded();
  // A separate buffer with the same bytes, so sharing has to follow from the contents and not from
  // the address of the input.
  auto copy = BuiltIn();
  VadPtr b(vad_create(16000));
  ASSERT_EQ(vad_load_weights_mem(b.get(), copy.data(), copy.size()), 0);
  EXPECT_EQ(a->packed, b->packed);

  const auto records = Records(copy);
  float v;
  std::memcpy(&v, copy.data() + records[9].valuesAt, 4);  // the first recurrent weight
  // Only one value changes while names and shapes stay valid, so the container still loads but is
  // no longer equal.
  v += 0.5f;
  std::memcpy(copy.data() + records[9].valuesAt, &v, 4);
  VadPtr c(vad_create(16000));
  ASSERT_EQ(vad_load_weights_mem(c.get(), copy.data(), copy.size()), 0);
  EXPECT_NE(c->packed, a->packed);
  const auto signal = testutil::SyntheticSignal(512 * 4);
  EXPECT_NE(RunWindows(a.get(), signal), RunWindows(c.get(), signal));
}

// Development check: the same windows through ONNX Runtime itself (node with
// onnxruntime-node, fetched by scripts/setup), on synthetic sound and on
// speech.
TEST(SileroVadProcess, MatchesOnnxRuntimeLive) {
  const auto tools = testutil::FindOrtTools();
  if (!tools) GTEST_SKIP() << "node, onnxruntime-node or the published model is missing";
  auto samples = testutil::SyntheticSignal(512 * 30);
  if (auto speech = testutil::MakeSpeech("The quick brown fox jumps over the lazy dog.", 0.5)) {
    testutil::AddNoise(speech->samples, 0.002f);
    samples.insert(samples.end(), speech->samples.begin(), speech->samples.end());
  }
  // Rounds down to whole windows so that both sides score the same input: 65360 samples would
  // become 127 * 512 = 65024.
  samples.resize(samples.size() / 512 * 512);
  const auto reference = testutil::RunOrt(*tools, samples);
  VadPtr vad = Loaded();
  const auto probs = RunWindows(vad.get(), samples);
  // RunOrt returns an empty vector on failure, which ends the test here before the loop indexes
  // it.
  ASSERT_EQ(reference.size(), probs.size());
  float worst = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    EXPECT_NEAR(probs[i], reference[i], 1e-4) << "window " << i;
    worst = std::max(worst, std::abs(probs[i] - reference[i]));
  }
  RecordProperty("windows", static_cast<int>(probs.size()));
  RecordProperty("worst_difference", std::to_string(worst));
}

TEST(SileroVadProcess, ContextCarriesOverAndResetClearsState) {
  VadPtr vad = Loaded();
  const auto signal = testutil::SyntheticSignal(512 * 3);
  vad_process(vad.get(), signal.data());
  // The context is the last 64 samples of the window just scored, here from 512 - 64 = 448.
  EXPECT_EQ(vad->context, std::vector<float>(signal.begin() + 448, signal.begin() + 512));
  vad_process(vad.get(), signal.data() + 512);
  EXPECT_EQ(vad->context, std::vector<float>(signal.begin() + 960, signal.begin() + 1024));
  // Shows that there was state to clear; otherwise the checks after the reset would prove nothing.
  EXPECT_TRUE(std::any_of(std::begin(vad->h), std::end(vad->h), [](float v) { return v != 0; }));

  vad_reset(vad.get());
  EXPECT_TRUE(std::all_of(std::begin(vad->h), std::end(vad->h), [](float v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(std::begin(vad->c), std::end(vad->c), [](float v) { return v == 0; }));
  EXPECT_EQ(vad->context, std::vector<float>(64, 0.0f));
  // After a reset the sequence starts over exactly.
  VadPtr fresh = Loaded();
  EXPECT_EQ(vad_process(vad.get(), signal.data()), vad_process(fresh.get(), signal.data()));
}

// Non-finite samples count as zero for the network; they never leave the
// state non-finite.
TEST(SileroVadProcess, NonFiniteSamplesDoNotPoisonTheState) {
  const auto signal = testutil::SyntheticSignal(512 * 6);
  auto poisoned = signal;
  auto zeroed = signal;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // The 30 positions run from 512 to 512 + 17 * 29 = 1005, all in the second window. The last
  // three (971, 988 and 1005) are among its final 64 samples, so they also reach the third window
  // as context.
  for (int i = 0; i < 30; ++i) {
    const size_t at = 512 + 17 * i;
    poisoned[at] = bad[i % 3];
    zeroed[at] = 0.0f;
  }
  VadPtr a = Loaded();
  VadPtr b = Loaded();
  const auto pa = RunWindows(a.get(), poisoned);
  const auto pb = RunWindows(b.get(), zeroed);
  // Equality is exact, and a NaN in either list would fail it because NaN does not equal itself.
  EXPECT_EQ(pa, pb);
  for (float p : pa) EXPECT_TRUE(std::isfinite(p));

  // Finite samples so large that the arithmetic overflows (infinite
  // magnitudes, then inf - inf in the layers): whatever such a window gives,
  // the state stays finite and the following windows are scored normally.
  std::vector<std::vector<float>> extremes(3, std::vector<float>(512, 3e38f));
  // The three windows are a constant huge level, a huge level whose sign alternates, and silence
  // with a single sample at the largest float.
  for (size_t i = 0; i < 512; i += 2) extremes[1][i] = -3e38f;
  std::fill(extremes[2].begin(), extremes[2].end(), 0.0f);
  extremes[2][300] = std::numeric_limits<float>::max();
  for (const auto& window : extremes) {
    VadPtr c = Loaded();
    // Two ordinary windows first, so the extreme one meets a state already in use.
    RunWindows(c.get(), std::vector<float>(signal.begin(), signal.begin() + 1024));
    const float p = vad_process(c.get(), window.data());
    // Also fails for NaN, as both comparisons are then false.
    EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    EXPECT_TRUE(std::all_of(std::begin(c->h), std::end(c->h), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::all_of(std::begin(c->c), std::end(c->c), [](float v) { return std::isfinite(v); }));
    // The first two extreme windows end in huge samples, which this call gets as context. It
    // therefore tests recovery from both the state and the context they leave.
    const float next = vad_process(c.get(), signal.data() + 2048);
    EXPECT_TRUE(next >= 0.0f && next <= 1.0f) << next;
  }
}

TEST(SileroVadDetectSpeech, FindsTheSentence) {
  auto speech = testutil::MakeSpeech("Please remember to send the meeting notes to everyone by Friday.");
  if (!speech) GTEST_SKIP() << "espeak-ng or sox is missing";
  testutil::AddNoise(speech->samples, 0.002f);
  VadPtr vad = Loaded();
  int count = 0;
  VadSegment* segments = vad_detect_speech(vad.get(), speech->samples.data(),
                                           static_cast<int>(speech->samples.size()), nullptr, &count);
  // Must stop the test when nothing was found, because the code below reads the segments.
  ASSERT_GE(count, 1);
  // Segments are in seconds and the fixture's bounds in samples, hence the division by the rate.
  const float begin = static_cast<float>(speech->speechBegin) / 16000.0f;
  const float end = static_cast<float>(speech->speechEnd) / 16000.0f;
  // The segments lie within the sentence (give or take a window and the
  // 30 ms padding) and cover most of it.
  float covered = 0;
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(segments[i].start, begin - 0.1f) << i;
    EXPECT_LE(segments[i].end, end + 0.25f) << i;
    covered += segments[i].end - segments[i].start;
  }
  EXPECT_GT(covered, 0.7f * (end - begin));
  vad_free_segments(segments);

  // A run that reaches the end of the buffer ends at the buffer's end.
  const int cut = static_cast<int>((speech->speechBegin + speech->speechEnd) / 2);
  segments = vad_detect_speech(vad.get(), speech->samples.data(), cut, nullptr, &count);
  ASSERT_GE(count, 1);
  EXPECT_FLOAT_EQ(segments[count - 1].end, static_cast<float>(cut) / 16000.0f);
  vad_free_segments(segments);
}

TEST(SileroVadDetectSpeech, ShortBufferIsOneZeroPaddedWindow) {
  VadPtr vad = Loaded();
  const auto signal = testutil::SyntheticSignal(300);
  std::vector<float> padded(signal);
  padded.resize(512, 0.0f);
  // A second detector computes the expected score, leaving the state of the tested one untouched.
  VadPtr ref = Loaded();
  const float expected = vad_process(ref.get(), padded.data());
  VadParams params;
  vad_params_init(&params);
  EXPECT_EQ(params.threshold, 0.5f);
  EXPECT_EQ(params.neg_threshold, 0.35f);
  EXPECT_EQ(params.min_speech_duration_ms, 250);
  EXPECT_EQ(params.min_silence_duration_ms, 100);
  EXPECT_EQ(params.speech_pad_ms, 30);
  // This relies on the threshold including equality and on both detectors giving exactly the same
  // probability.
  params.threshold = expected;  // the one window counts as speech
  // The 300 samples last under 19 ms, far below the default minimum of 250 ms, so the segment
  // would otherwise be dropped as too short.
  params.min_speech_duration_ms = 0;
  params.speech_pad_ms = 10;
  int count = 0;
  VadSegment* segments = vad_detect_speech(vad.get(), signal.data(), 300, &params, &count);
  ASSERT_EQ(count, 1);
  EXPECT_FLOAT_EQ(segments[0].start, 0.0f);
  EXPECT_FLOAT_EQ(segments[0].end, 300.0f / 16000.0f);  // 300 + 160 padding, clamped
  vad_free_segments(segments);
  // An empty buffer gives no array. count still holds 1 from the call before, so the next check
  // shows that it is written in this case too.
  EXPECT_EQ(vad_detect_speech(vad.get(), signal.data(), 0, nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace qv::recorder::vad::silero
