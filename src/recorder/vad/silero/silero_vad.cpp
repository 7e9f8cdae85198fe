#include "recorder/vad/silero/silero_vad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "recorder/vad/silero/kernels.h"

namespace qv::recorder::vad::silero {

static_assert(std::endian::native == std::endian::little,
              "the weights container is read in place as little-endian");

namespace {

constexpr uint8_t kMagic[4] = {'S', 'V', 'A', 'D'};
constexpr size_t kHeaderSize = 16;
constexpr int kMaxDims = 8;
constexpr int kGates = 4 * kHiddenSize;

// Name and shape of one tensor as an instance of a given rate expects it.
struct TensorSpec {
  std::string_view name;
  int dims;
  uint32_t shape[3];
  std::vector<float> VadWeights::*field;
};

void ExpectedTensors(const SileroVad& vad, TensorSpec (&out)[kTensorCount]) {
  const auto features = static_cast<uint32_t>(vad.num_features);
  const auto filter = static_cast<uint32_t>(vad.filter_length);
  const TensorSpec table[kTensorCount] = {
      {"stft.forward_basis_buffer", 3, {2 * features, 1, filter}, &VadWeights::stft_basis},
      {"encoder.0.reparam_conv.weight", 3, {128, features, 3}, &VadWeights::enc0_weight},
      {"encoder.0.reparam_conv.bias", 1, {128}, &VadWeights::enc0_bias},
      {"encoder.1.reparam_conv.weight", 3, {64, 128, 3}, &VadWeights::enc1_weight},
      {"encoder.1.reparam_conv.bias", 1, {64}, &VadWeights::enc1_bias},
      {"encoder.2.reparam_conv.weight", 3, {64, 64, 3}, &VadWeights::enc2_weight},
      {"encoder.2.reparam_conv.bias", 1, {64}, &VadWeights::enc2_bias},
      {"encoder.3.reparam_conv.weight", 3, {128, 64, 3}, &VadWeights::enc3_weight},
      {"encoder.3.reparam_conv.bias", 1, {128}, &VadWeights::enc3_bias},
      {"decoder.rnn.weight_ih", 2, {kGates, kHiddenSize}, &VadWeights::lstm_W_ih},
      {"decoder.rnn.weight_hh", 2, {kGates, kHiddenSize}, &VadWeights::lstm_W_hh},
      {"decoder.rnn.bias_ih", 1, {kGates}, &VadWeights::lstm_b_ih},
      {"decoder.rnn.bias_hh", 1, {kGates}, &VadWeights::lstm_b_hh},
      {"decoder.decoder.2.weight", 3, {1, kHiddenSize, 1}, &VadWeights::final_weight},
      {"decoder.decoder.2.bias", 1, {1}, &VadWeights::final_bias},
  };
  std::copy(std::begin(table), std::end(table), std::begin(out));
}

size_t ElementCount(const TensorSpec& spec) {
  size_t n = 1;
  for (int d = 0; d < spec.dims; ++d) n *= spec.shape[d];
  return n;
}

// Reads little-endian fields from a byte range without ever passing its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Remaining() const { return size_ - pos_; }
  bool U32(uint32_t* value) {
    if (Remaining() < 4) return false;
    std::memcpy(value, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t n, const uint8_t** out) {
    if (Remaining() < n) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Parses the fifteen tensor records that follow the header. Every record must
// lie inside the range and carry the expected name and shape.
bool ReadTensors(const SileroVad& vad, Reader& in, const char* who, VadWeights* out) {
  TensorSpec specs[kTensorCount];
  ExpectedTensors(vad, specs);
  for (int i = 0; i < kTensorCount; ++i) {
    const TensorSpec& spec = specs[i];
    uint32_t nameLen = 0;
    const uint8_t* name = nullptr;
    if (!in.U32(&nameLen) || !in.Bytes(nameLen, &name)) {
      std::fprintf(stderr, "%s: truncated tensor record %d\n", who, i);
      return false;
    }
    if (std::string_view(reinterpret_cast<const char*>(name), nameLen) != spec.name) {
      std::fprintf(stderr, "%s: unexpected tensor name in record %d (expected %.*s)\n", who, i,
                   static_cast<int>(spec.name.size()), spec.name.data());
      return false;
    }
    uint32_t dims = 0;
    if (!in.U32(&dims)) {
      std::fprintf(stderr, "%s: truncated tensor record %d\n", who, i);
      return false;
    }
    if (dims != static_cast<uint32_t>(spec.dims)) {
      std::fprintf(stderr, "%s: tensor %.*s has an unexpected shape\n", who,
                   static_cast<int>(spec.name.size()), spec.name.data());
      return false;
    }
    for (int d = 0; d < spec.dims; ++d) {
      uint32_t size = 0;
      if (!in.U32(&size)) {
        std::fprintf(stderr, "%s: truncated tensor record %d\n", who, i);
        return false;
      }
      if (size != spec.shape[d]) {
        std::fprintf(stderr, "%s: tensor %.*s has an unexpected shape\n", who,
                     static_cast<int>(spec.name.size()), spec.name.data());
        return false;
      }
    }
    const size_t count = ElementCount(spec);
    const uint8_t* values = nullptr;
    if (!in.Bytes(count * sizeof(float), &values)) {
      std::fprintf(stderr, "%s: truncated tensor record %d\n", who, i);
      return false;
    }
    std::vector<float>& field = out->*spec.field;
    field.resize(count);
    std::memcpy(field.data(), values, count * sizeof(float));
  }
  return true;
}

// Installs parsed weights and what is derived from them.
void InstallWeights(SileroVad* vad, VadWeights&& weights) {
  vad->weights = std::move(weights);
  const VadWeights& w = vad->weights;
  vad->lstm_W.resize(static_cast<size_t>(kGates) * 2 * kHiddenSize);
  vad->lstm_b.resize(kGates);
  for (int r = 0; r < kGates; ++r) {
    float* row = vad->lstm_W.data() + static_cast<size_t>(r) * 2 * kHiddenSize;
    std::copy_n(w.lstm_W_ih.data() + static_cast<size_t>(r) * kHiddenSize, kHiddenSize, row);
    std::copy_n(w.lstm_W_hh.data() + static_cast<size_t>(r) * kHiddenSize, kHiddenSize,
                row + kHiddenSize);
    vad->lstm_b[r] = w.lstm_b_ih[r] + w.lstm_b_hh[r];
  }
  vad->weights_loaded = 1;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Sizes of one step's intermediate results.
struct Layout {
  int input;      // context + window
  int pad;        // reflection padding on each side
  int padded;     // input + 2 * pad
  int frames;     // front-end frames kept (the first is dropped)
  int len[5];     // time steps: front end, then after each convolution
  size_t paddedAt, spectrumAt, magnitudeAt, columnsAt, pingAt, pongAt, stepAt, gatesAt, total;
};

int ConvLength(int in, int stride) { return (in + 2 - 3) / stride + 1; }

Layout LayoutOf(const SileroVad& vad) {
  Layout l{};
  l.input = vad.context_size + vad.window_size;
  l.pad = vad.filter_length / 2;
  l.padded = l.input + 2 * l.pad;
  l.frames = (l.padded - vad.filter_length) / vad.hop_length + 1 - 1;
  l.len[0] = l.frames;
  l.len[1] = ConvLength(l.len[0], 1);
  l.len[2] = ConvLength(l.len[1], 2);
  l.len[3] = ConvLength(l.len[2], 2);
  l.len[4] = ConvLength(l.len[3], 1);
  const size_t features = static_cast<size_t>(vad.num_features);
  size_t columns = features * 3 * l.len[1];
  columns = std::max(columns, size_t{128} * 3 * l.len[2]);
  columns = std::max(columns, size_t{64} * 3 * l.len[3]);
  columns = std::max(columns, size_t{64} * 3 * l.len[4]);
  const size_t ping = size_t{128} * l.frames;
  size_t at = 0;
  auto take = [&at](size_t n) {
    const size_t start = at;
    at += (n + 15) / 16 * 16;
    return start;
  };
  l.paddedAt = take(l.padded);
  l.spectrumAt = take(2 * features * l.frames);
  l.magnitudeAt = take(features * l.frames);
  l.columnsAt = take(columns);
  l.pingAt = take(ping);
  l.pongAt = take(ping);
  l.stepAt = take(2 * kHiddenSize);
  l.gatesAt = take(kGates);
  l.total = at;
  return l;
}

// A 1-D convolution (kernel 3, padding 1) with bias and ReLU: in is
// [inChannels][inLen], out [outChannels][outLen].
void ConvRelu(const float* in, int inChannels, int inLen, const std::vector<float>& weight,
              const std::vector<float>& bias, int outChannels, int stride, float* columns,
              float* out) {
  const int outLen = ConvLength(inLen, stride);
  const int depth = inChannels * 3;
  // Unfold the input so that each output step is one dot product with a
  // weight row ([input channel][tap] is the weight's own row order).
  for (int t = 0; t < outLen; ++t) {
    float* col = columns + static_cast<size_t>(t) * depth;
    for (int i = 0; i < inChannels; ++i) {
      const float* row = in + static_cast<size_t>(i) * inLen;
      for (int k = 0; k < 3; ++k) {
        const int src = t * stride - 1 + k;
        col[i * 3 + k] = (src >= 0 && src < inLen) ? row[src] : 0.0f;
      }
    }
  }
  kernels::MatMulCols(weight.data(), outChannels, depth, columns, depth, outLen, bias.data(), out);
  const int n = outChannels * outLen;
  for (int j = 0; j < n; ++j) out[j] = out[j] > 0.0f ? out[j] : 0.0f;
}

float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// tanh through one exponential (libm's tanhf is several times slower); the
// absolute error stays near single-precision rounding.
float Tanh(float x) {
  const float t = std::exp(-2.0f * std::fabs(x));
  const float r = (1.0f - t) / (1.0f + t);
  return x < 0.0f ? -r : r;
}

float Sanitized(float x) { return std::isfinite(x) ? x : 0.0f; }

bool StateIsFinite(const SileroVad& vad) {
  for (int k = 0; k < kHiddenSize; ++k) {
    if (!std::isfinite(vad.h[k]) || !std::isfinite(vad.c[k])) return false;
  }
  return true;
}

}  // namespace

SileroVad* vad_create(int sample_rate) {
  if (sample_rate != 16000 && sample_rate != 8000) {
    std::fprintf(stderr, "vad_create: unsupported sample rate %d\n", sample_rate);
    return nullptr;
  }
  auto* vad = new (std::nothrow) SileroVad();
  if (!vad) return nullptr;
  const bool wide = sample_rate == 16000;
  vad->sample_rate = sample_rate;
  vad->window_size = wide ? 512 : 256;
  vad->context_size = wide ? 64 : 32;
  vad->filter_length = wide ? 256 : 128;
  vad->hop_length = wide ? 128 : 64;
  vad->num_features = vad->filter_length / 2 + 1;
  try {
    vad->context.assign(vad->context_size, 0.0f);
    vad->scratch.assign(LayoutOf(*vad).total, 0.0f);
  } catch (const std::bad_alloc&) {
    delete vad;
    return nullptr;
  }
  return vad;
}

int vad_load_weights_mem(SileroVad* vad, const void* data, size_t size) {
  const char* who = "vad_load_weights_mem";
  if (!vad) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!bytes || size < 4 || std::memcmp(bytes, kMagic, 4) != 0) {
    std::fprintf(stderr, "%s: invalid file format\n", who);
    return -1;
  }
  if (size < kHeaderSize) {
    std::fprintf(stderr, "%s: truncated header\n", who);
    return -1;
  }
  // The version and the tensor count are informative only: the records that
  // follow are what counts.
  const uint32_t rate = ReadU32(bytes + 8);
  if (rate != static_cast<uint32_t>(vad->sample_rate)) {
    std::fprintf(stderr, "%s: sample rate mismatch (file=%d, vad=%d)\n", who,
                 static_cast<int>(rate), vad->sample_rate);
    return -1;
  }
  Reader in(bytes + kHeaderSize, size - kHeaderSize);
  try {
    VadWeights weights;
    if (!ReadTensors(*vad, in, who, &weights)) return -1;
    InstallWeights(vad, std::move(weights));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", who);
    return -1;
  }
  return 0;
}

int vad_load_weights(SileroVad* vad, const char* path) {
  const char* who = "vad_load_weights";
  if (!vad || !path) return -1;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) {
    std::fprintf(stderr, "%s: cannot open %s\n", who, path);
    return -1;
  }
  uint8_t field[4];
  if (std::fread(field, 1, 4, file.get()) != 4 || std::memcmp(field, kMagic, 4) != 0) {
    std::fprintf(stderr, "%s: invalid file format\n", who);
    return -1;
  }
  if (std::fread(field, 1, 4, file.get()) != 4) {
    std::fprintf(stderr, "%s: failed to read version\n", who);
    return -1;
  }
  if (std::fread(field, 1, 4, file.get()) != 4) {
    std::fprintf(stderr, "%s: failed to read sample rate\n", who);
    return -1;
  }
  const uint32_t rate = ReadU32(field);
  if (std::fread(field, 1, 4, file.get()) != 4) {
    std::fprintf(stderr, "%s: failed to read number of tensors\n", who);
    return -1;
  }
  if (rate != static_cast<uint32_t>(vad->sample_rate)) {
    std::fprintf(stderr, "%s: sample rate mismatch (file=%d, vad=%d)\n", who,
                 static_cast<int>(rate), vad->sample_rate);
    return -1;
  }
  // The records of a well-formed container need exactly this many bytes; read
  // no more than that (anything after the fifteenth record is ignored).
  TensorSpec specs[kTensorCount];
  ExpectedTensors(*vad, specs);
  size_t needed = 0;
  for (const TensorSpec& spec : specs) {
    needed += 4 + spec.name.size() + 4 + 4 * static_cast<size_t>(spec.dims) +
              ElementCount(spec) * sizeof(float);
  }
  try {
    std::vector<uint8_t> body(needed);
    const size_t got = std::fread(body.data(), 1, needed, file.get());
    Reader in(body.data(), got);
    VadWeights weights;
    if (!ReadTensors(*vad, in, who, &weights)) return -1;
    InstallWeights(vad, std::move(weights));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", who);
    return -1;
  }
  return 0;
}

float vad_process(SileroVad* vad, const float* samples) {
  if (!vad) return 0.0f;
  if (!vad->weights_loaded) {
    std::fprintf(stderr, "vad_process: weights not loaded\n");
    return 0.0f;
  }
  const Layout l = LayoutOf(*vad);
  const VadWeights& w = vad->weights;
  float* base = vad->scratch.data();
  float* padded = base + l.paddedAt;
  float* spectrum = base + l.spectrumAt;
  float* magnitude = base + l.magnitudeAt;
  float* columns = base + l.columnsAt;
  float* ping = base + l.pingAt;
  float* pong = base + l.pongAt;
  float* step = base + l.stepAt;
  float* gates = base + l.gatesAt;

  // 1. x = context followed by the window, placed between the two pads; the
  // last context_size samples of the window become the next context.
  float* x = padded + l.pad;
  const int ctx = vad->context_size;
  const int win = vad->window_size;
  std::copy_n(vad->context.data(), ctx, x);
  for (int j = 0; j < win; ++j) x[ctx + j] = Sanitized(samples[j]);
  std::copy_n(x + l.input - ctx, ctx, vad->context.data());

  // 2. Front end: reflection padding without repeating the edge sample, the
  // basis rows against each frame (frames overlap in place: frame t starts
  // hop * t into the padded signal; the first is dropped), then magnitudes.
  for (int j = 0; j < l.pad; ++j) {
    padded[j] = x[l.pad - j];
    x[l.input + j] = x[l.input - 2 - j];
  }
  const int features = vad->num_features;
  const int frames = l.frames;
  kernels::MatMulCols(w.stft_basis.data(), 2 * features, vad->filter_length,
                      padded + vad->hop_length, vad->hop_length, frames, nullptr, spectrum);
  for (int i = 0; i < features; ++i) {
    for (int t = 0; t < frames; ++t) {
      const float re = spectrum[i * frames + t];
      const float im = spectrum[(features + i) * frames + t];
      magnitude[i * frames + t] = std::sqrt(re * re + im * im);
    }
  }

  // 3. Encoder.
  ConvRelu(magnitude, features, l.len[0], w.enc0_weight, w.enc0_bias, 128, 1, columns, ping);
  ConvRelu(ping, 128, l.len[1], w.enc1_weight, w.enc1_bias, 64, 2, columns, pong);
  ConvRelu(pong, 64, l.len[2], w.enc2_weight, w.enc2_bias, 64, 2, columns, ping);
  ConvRelu(ping, 64, l.len[3], w.enc3_weight, w.enc3_bias, 128, 1, columns, pong);

  // 4. Recurrent cell, once per remaining time step, in order. Gate blocks:
  // input, forget, cell candidate, output.
  const int steps = l.len[4];
  for (int t = 0; t < steps; ++t) {
    for (int k = 0; k < kHiddenSize; ++k) step[k] = pong[k * steps + t];
    std::copy_n(vad->h, kHiddenSize, step + kHiddenSize);
    kernels::MatMulCols(vad->lstm_W.data(), kGates, 2 * kHiddenSize, step, 2 * kHiddenSize, 1,
                        vad->lstm_b.data(), gates);
    for (int k = 0; k < kHiddenSize; ++k) {
      const float ig = Sigmoid(gates[k]);
      const float fg = Sigmoid(gates[kHiddenSize + k]);
      const float gg = Tanh(gates[2 * kHiddenSize + k]);
      const float og = Sigmoid(gates[3 * kHiddenSize + k]);
      const float c = fg * vad->c[k] + ig * gg;
      vad->c[k] = c;
      vad->h[k] = og * Tanh(c);
    }
  }
  if (!StateIsFinite(*vad)) {
    std::fill(std::begin(vad->h), std::end(vad->h), 0.0f);
    std::fill(std::begin(vad->c), std::end(vad->c), 0.0f);
    return 0.0f;
  }

  // 5. Head on the rectified state (the state itself stays unrectified).
  float z = w.final_bias[0];
  for (int k = 0; k < kHiddenSize; ++k) z += w.final_weight[k] * std::max(0.0f, vad->h[k]);
  return Sigmoid(z);
}

void vad_reset(SileroVad* vad) {
  if (!vad) return;
  std::fill(std::begin(vad->h), std::end(vad->h), 0.0f);
  std::fill(std::begin(vad->c), std::end(vad->c), 0.0f);
  std::fill(vad->context.begin(), vad->context.end(), 0.0f);
}

void vad_destroy(SileroVad* vad) { delete vad; }

void vad_params_init(VadParams* params) {
  if (params) *params = VadParams{};
}

VadSegment* vad_detect_speech(SileroVad* vad, const float* samples, int num_samples,
                              const VadParams* params, int* num_segments) {
  if (num_segments) *num_segments = 0;
  if (!vad || !num_segments || (num_samples > 0 && !samples)) return nullptr;
  const VadParams p = params ? *params : VadParams{};
  vad_reset(vad);
  const int64_t rate = vad->sample_rate;
  const int64_t window = vad->window_size;
  const int64_t total = std::max(num_samples, 0);
  const int64_t windows = (total + window - 1) / window;
  const int64_t minSpeech = rate * p.min_speech_duration_ms / 1000;
  const int64_t minSilence = rate * p.min_silence_duration_ms / 1000;
  const int64_t pad = rate * p.speech_pad_ms / 1000;

  std::vector<VadSegment> found;
  auto emit = [&](int64_t start, int64_t end) {
    if (end - start < minSpeech || found.size() >= static_cast<size_t>(kMaxSegments)) return;
    const int64_t from = std::max<int64_t>(0, start - pad);
    const int64_t to = std::min<int64_t>(total, end + pad);
    found.push_back({static_cast<float>(from) / static_cast<float>(rate),
                     static_cast<float>(to) / static_cast<float>(rate)});
  };

  std::vector<float> buf(window);
  bool inSpeech = false;
  bool endPending = false;
  int64_t start = 0;
  int64_t pendingEnd = 0;
  for (int64_t i = 0; i < windows; ++i) {
    const int64_t cur = i * window;
    const int64_t n = std::min(window, total - cur);
    std::copy_n(samples + cur, n, buf.begin());
    std::fill(buf.begin() + n, buf.end(), 0.0f);
    const float prob = vad_process(vad, buf.data());
    if (prob >= p.threshold) {
      endPending = false;
      if (!inSpeech) {
        inSpeech = true;
        start = cur;
      }
      continue;
    }
    if (inSpeech && prob < p.neg_threshold) {
      if (!endPending) {
        endPending = true;
        pendingEnd = cur;
      }
      if (cur - pendingEnd >= minSilence) {
        emit(start, pendingEnd);
        inSpeech = false;
        endPending = false;
      }
    }
  }
  if (inSpeech) emit(start, endPending ? pendingEnd : total);

  if (found.empty()) return nullptr;
  auto* out = new (std::nothrow) VadSegment[found.size()];
  if (!out) return nullptr;
  std::copy(found.begin(), found.end(), out);
  *num_segments = static_cast<int>(found.size());
  return out;
}

void vad_free_segments(VadSegment* segments) { delete[] segments; }

}  // namespace qv::recorder::vad::silero
