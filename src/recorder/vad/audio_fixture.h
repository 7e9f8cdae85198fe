// Audio for the tests of the selectors, the gain stage and the speech
// indicator: spoken sentences (espeak-ng and sox, through the speech
// detector's fixture) brought to 48 kHz, room noise, tones, and cutting a
// stream into capture-sized blocks.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder/common/resampler.h"
#include "recorder/multi_record/capture_types.h"
#include "recorder/vad/silero/test_util.h"

namespace qv::recorder::vad::testutil {

// A sentence at 48 kHz mono: `padSec` of digital silence, the speech, `padSec`
// of silence; speech occupies samples [speechBegin, speechEnd) at 48 kHz.
struct Speech48 {
  std::vector<float> samples;
  int64_t speechBegin = 0;
  int64_t speechEnd = 0;
};

inline std::vector<float> Resample(const std::vector<float>& in, int from, int to) {
  auto resampler = common::NewStreamResampler(from, to);
  resampler.PutData(common::MakeSampleBlock(in));
  const auto block = resampler.GetData(true);
  const auto out = common::SamplesOf(block);
  return std::vector<float>(out.begin(), out.end());
}

inline std::optional<Speech48> MakeSpeech48(const std::string& text, double padSec = 1.0) {
  auto speech = MakeSpeech(text, padSec);
  if (!speech) return std::nullopt;
  Speech48 out;
  out.samples = Resample(speech->samples, 16000, 48000);
  out.speechBegin = speech->speechBegin * 3;
  out.speechEnd = speech->speechEnd * 3;
  return out;
}

// A tone of `freq` Hz with the given peak amplitude, `n` samples at `rate`.
inline std::vector<float> Tone(size_t n, double freq, float amplitude, int rate = 48000) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// Mono to interleaved stereo (the same signal on both channels), or two
// signals as left and right (the shorter padded with silence).
inline std::vector<float> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
  const size_t n = std::max(left.size(), right.size());
  std::vector<float> out(2 * n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = i < left.size() ? left[i] : 0.0f;
    out[2 * i + 1] = i < right.size() ? right[i] : 0.0f;
  }
  return out;
}

// Block `index` of `framesPerBlock` frames of an interleaved stream (silence
// past its end), stamped as capture stamps it.
inline multi_record::AudioData Block(const std::string& id, const std::vector<float>& stream, int channels,
                                     int rate, int64_t index, int64_t framesPerBlock) {
  const int64_t first = index * framesPerBlock;
  std::vector<float> samples(static_cast<size_t>(framesPerBlock * channels), 0.0f);
  for (int64_t i = 0; i < framesPerBlock * channels; ++i) {
    const int64_t src = first * channels + i;
    if (src < static_cast<int64_t>(stream.size())) samples[static_cast<size_t>(i)] = stream[static_cast<size_t>(src)];
  }
  multi_record::AudioData data;
  data.DeviceID = id;
  data.Position = first;
  data.Samples = common::MakeSampleBlock(std::move(samples));
  data.SampleRate = rate;
  data.Channels = channels;
  return data;
}

}  // namespace qv::recorder::vad::testutil
