// The neural speech detector: a short-time Fourier front end whose basis comes
// with the weights, four 1-D convolutions, one LSTM cell and a one-output head,
// run on windows of 512 samples at 16 kHz (256 at 8 kHz) with the last 64 (32)
// samples of the previous window carried over as context. The recurrent state
// and the context persist from window to window until vad_reset.
//
// Plain procedures over one state record. Problems come back as return values
// and, for the low-level operations, as a line on standard error.
//
// Non-finite input samples (NaN, infinities) enter the network, and the stored
// context, as zero; a step whose recurrent state comes out non-finite anyway
// (finite samples so large that the arithmetic overflows) resets the state and
// reports 0, so one bad block never silences the detector for the rest of a
// recording.
//
// Not safe for concurrent use: one owner calls an instance from one task at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::recorder::vad::silero {

// Width of the recurrent state.
inline constexpr int kHiddenSize = 128;
// Tensors in a weights container.
inline constexpr int kTensorCount = 15;

// The fifteen parameter tensors, in container order, row-major.
struct VadWeights {
  std::vector<float> stft_basis;   // "stft.forward_basis_buffer" (2 * features) x 1 x filter
  std::vector<float> enc0_weight;  // "encoder.0.reparam_conv.weight" 128 x features x 3
  std::vector<float> enc0_bias;    // "encoder.0.reparam_conv.bias" 128
  std::vector<float> enc1_weight;  // "encoder.1.reparam_conv.weight" 64 x 128 x 3
  std::vector<float> enc1_bias;    // "encoder.1.reparam_conv.bias" 64
  std::vector<float> enc2_weight;  // "encoder.2.reparam_conv.weight" 64 x 64 x 3
  std::vector<float> enc2_bias;    // "encoder.2.reparam_conv.bias" 64
  std::vector<float> enc3_weight;  // "encoder.3.reparam_conv.weight" 128 x 64 x 3
  std::vector<float> enc3_bias;    // "encoder.3.reparam_conv.bias" 128
  std::vector<float> lstm_W_ih;    // "decoder.rnn.weight_ih" 512 x 128
  std::vector<float> lstm_W_hh;    // "decoder.rnn.weight_hh" 512 x 128
  std::vector<float> lstm_b_ih;    // "decoder.rnn.bias_ih" 512
  std::vector<float> lstm_b_hh;    // "decoder.rnn.bias_hh" 512
  std::vector<float> final_weight; // "decoder.decoder.2.weight" 1 x 128 x 1
  std::vector<float> final_bias;   // "decoder.decoder.2.bias" 1
};

// The weights laid out for the kernels (built from a VadWeights when it is
// loaded; instances loaded from equal containers share one, read-only).
struct PackedWeights;

// One detector instance.
struct SileroVad {
  int32_t sample_rate = 0;    // 16000 or 8000
  int32_t window_size = 0;    // samples per call: 512 or 256
  int32_t context_size = 0;   // carried-over samples: 64 or 32
  int32_t filter_length = 0;  // front-end filter length: 256 or 128
  int32_t hop_length = 0;     // front-end hop: 128 or 64
  int32_t num_features = 0;   // filter_length / 2 + 1
  float h[kHiddenSize] = {};  // recurrent output state
  float c[kHiddenSize] = {};  // recurrent cell state
  std::vector<float> context; // the last context_size samples of the previous window
  VadWeights weights;
  int32_t weights_loaded = 0;

  // Derived from the weights when they are loaded: what a step reads.
  std::shared_ptr<const PackedWeights> packed;
  // Scratch of one step, sized at creation so that a step never allocates.
  std::vector<float> scratch;
};

// Settings of vad_detect_speech.
struct VadParams {
  float threshold = 0.5f;
  float neg_threshold = 0.35f;
  int32_t min_speech_duration_ms = 250;
  int32_t min_silence_duration_ms = 100;
  int32_t speech_pad_ms = 30;
};

// A speech segment, in seconds from the start of the analysed buffer.
struct VadSegment {
  float start = 0;
  float end = 0;
};

// At most this many segments come out of vad_detect_speech.
inline constexpr int kMaxSegments = 1000;

// A new instance for 16000 or 8000 Hz with zero state and no weights; any
// other rate prints "vad_create: unsupported sample rate %d" and gives null.
SileroVad* vad_create(int sample_rate);

// Loads a weights container from memory: 0 on success, -1 on failure (with a
// line on standard error). The container must carry the instance's sample
// rate and the fifteen tensors with their names and shapes for that rate, each
// record inside the buffer. On failure the instance keeps what it had.
int vad_load_weights_mem(SileroVad* vad, const void* data, size_t size);

// The same from a file.
int vad_load_weights(SileroVad* vad, const char* path);

// The speech probability (0..1) of one window of window_size samples. Without
// loaded weights it prints "vad_process: weights not loaded" and gives 0.
float vad_process(SileroVad* vad, const float* samples);

// Zeroes the recurrent state and the context; the weights stay.
void vad_reset(SileroVad* vad);

// Frees the instance; null is accepted.
void vad_destroy(SileroVad* vad);

// Fills params with the defaults (0.5, 0.35, 250, 100, 30).
void vad_params_init(VadParams* params);

// Segments a whole buffer (the state is reset first). params null means the
// defaults. Returns an owned array of *num_segments segments (null when there
// are none); free it with vad_free_segments.
VadSegment* vad_detect_speech(SileroVad* vad, const float* samples, int num_samples,
                              const VadParams* params, int* num_segments);

void vad_free_segments(VadSegment* segments);

}  // namespace qv::recorder::vad::silero
