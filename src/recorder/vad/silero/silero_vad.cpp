#include "recorder/vad/silero/silero_vad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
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

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool SameBits(const VadWeights& a, const VadWeights& b) {
  static constexpr std::vector<float> VadWeights::*kFields[kTensorCount] = {
      &VadWeights::stft_basis,  &VadWeights::enc0_weight, &VadWeights::enc0_bias,    &VadWeights::enc1_weight,
      &VadWeights::enc1_bias,   &VadWeights::enc2_weight, &VadWeights::enc2_bias,    &VadWeights::enc3_weight,
      &VadWeights::enc3_bias,   &VadWeights::lstm_W_ih,   &VadWeights::lstm_W_hh,    &VadWeights::lstm_b_ih,
      &VadWeights::lstm_b_hh,   &VadWeights::final_weight, &VadWeights::final_bias};
  for (auto field : kFields) {
    if (!SameBits(a.*field, b.*field)) return false;
  }
  return true;
}

}  // namespace

// What a step reads: every matrix pre-transposed for the kernels. The two
// recurrent matrices sit side by side ([gate row][input, then state]) with the
// two biases summed, so that one product gives the gates.
struct PackedWeights {
  VadWeights source;  // what these were built from, to recognise equal containers
  int32_t sampleRate = 0;
  kernels::PackedMatrix stft;
  kernels::PackedMatrix enc[4];
  kernels::PackedMatrix lstm;
};

namespace {

std::shared_ptr<const PackedWeights> BuildPacked(const SileroVad& vad, const VadWeights& w) {
  auto p = std::make_shared<PackedWeights>();
  p->source = w;
  p->sampleRate = vad.sample_rate;
  const int features = vad.num_features;
  // The Fourier basis is stored mirrored (its rows are cosines and sines).
  p->stft = kernels::Pack(w.stft_basis.data(), 2 * features, vad.filter_length, nullptr, /*mirror=*/true);
  p->enc[0] = kernels::Pack(w.enc0_weight.data(), 128, features * 3, w.enc0_bias.data());
  p->enc[1] = kernels::Pack(w.enc1_weight.data(), 64, 128 * 3, w.enc1_bias.data());
  p->enc[2] = kernels::Pack(w.enc2_weight.data(), 64, 64 * 3, w.enc2_bias.data());
  p->enc[3] = kernels::Pack(w.enc3_weight.data(), 128, 64 * 3, w.enc3_bias.data());
  std::vector<float> joined(static_cast<size_t>(kGates) * 2 * kHiddenSize);
  std::vector<float> bias(kGates);
  for (int r = 0; r < kGates; ++r) {
    float* row = joined.data() + static_cast<size_t>(r) * 2 * kHiddenSize;
    std::copy_n(w.lstm_W_ih.data() + static_cast<size_t>(r) * kHiddenSize, kHiddenSize, row);
    std::copy_n(w.lstm_W_hh.data() + static_cast<size_t>(r) * kHiddenSize, kHiddenSize, row + kHiddenSize);
    bias[r] = w.lstm_b_ih[r] + w.lstm_b_hh[r];
  }
  p->lstm = kernels::Pack(joined.data(), kGates, 2 * kHiddenSize, bias.data());
  return p;
}

// Every detector of a recording loads the same built-in container: they share
// one packed copy, so that the weights a step reads stay in the cache once
// rather than once per detector. A copy lives as long as an instance uses it.
std::shared_ptr<const PackedWeights> SharedPacked(const SileroVad& vad, const VadWeights& w) {
  static std::mutex mu;
  static std::vector<std::weak_ptr<const PackedWeights>> known;
  std::lock_guard lock(mu);
  std::erase_if(known, [](const auto& p) { return p.expired(); });
  for (const auto& weak : known) {
    auto p = weak.lock();
    if (p && p->sampleRate == vad.sample_rate && SameBits(p->source, w)) return p;
  }
  auto p = BuildPacked(vad, w);
  known.push_back(p);
  return p;
}

// Installs parsed weights and what is derived from them.
void InstallWeights(SileroVad* vad, VadWeights&& weights) {
  auto packed = SharedPacked(*vad, weights);
  vad->weights = std::move(weights);
  vad->packed = std::move(packed);
  vad->weights_loaded = 1;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Sizes of one step's intermediate results. Every result is stored time step
// by time step ([time][channel]), the order in which the kernels write.
struct Layout {
  int input;      // context + window
  int pad;        // reflection padding on each side
  int padded;     // input + 2 * pad
  int frames;     // front-end frames kept (the first is dropped)
  int len[5];     // time steps: front end, then after each convolution
  size_t paddedAt, spectrumAt, magnitudeAt, columnsAt, pingAt, pongAt, stepAt, gatesAt, exponentialsAt, zerosAt, total;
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
  l.exponentialsAt = take(kGates);
  l.zerosAt = take(std::max<size_t>(features, 128));  // never written: taps outside the input
  l.total = at;
  return l;
}

// A 1-D convolution (kernel 3, padding 1) with bias and ReLU: in is
// [inLen][inChannels], out [outLen][outChannels]. sparseInput: the input is
// a rectifier's output (mostly zeros, whose terms the kernels skip).
void ConvRelu(const float* in, int inChannels, int inLen, const kernels::PackedMatrix& weight, int stride,
              float* columns, const float* zeros, float* out, bool sparseInput) {
  const int outLen = ConvLength(inLen, stride);
  const int depth = inChannels * 3;
  // Unfold the input so that each output step is one dot product with a
  // weight row ([input channel][tap] is the weight's own row order); a tap
  // outside the input reads zeros.
  for (int t = 0; t < outLen; ++t) {
    const float* tap[3];
    for (int k = 0; k < 3; ++k) {
      const int src = t * stride - 1 + k;
      tap[k] = (src >= 0 && src < inLen) ? in + static_cast<size_t>(src) * inChannels : zeros;
    }
    float* col = columns + static_cast<size_t>(t) * depth;
    for (int i = 0; i < inChannels; ++i) {
      col[3 * i] = tap[0][i];
      col[3 * i + 1] = tap[1][i];
      col[3 * i + 2] = tap[2][i];
    }
  }
  kernels::MatMulCols(weight, columns, depth, outLen, out, weight.rows, /*relu=*/true, sparseInput ? depth : 0);
}

float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// r with the sign of x flipped in for x < 0 (-r): a bit operation rather than
// a branch that the signal's sign would mispredict.
float NegatedBelowZero(float x, float r) {
  const uint32_t flip = x < 0.0f ? 0x80000000u : 0u;
  return std::bit_cast<float>(std::bit_cast<uint32_t>(r) ^ flip);
}

// The recurrent cell's update from its 512 gate values, unit by unit:
//   i = sigmoid(gates[k]), f = sigmoid(gates[128 + k]),
//   g = tanh(gates[256 + k]), o = sigmoid(gates[384 + k]),
//   c' = f c + i g, h' = o tanh(c'),
// with sigmoid(x) = 1 / (1 + exp(-x)) and tanh(x) = +-(1 - t) / (1 + t),
// t = exp(-2 |x|) (libm's tanhf is several times slower; the absolute error
// stays near single-precision rounding). The exponentials (libm, one call
// each) come first in a row, then the arithmetic of all units side by side;
// every operation is rounded as in the unit-by-unit form.
void CellUpdate(const float* gates, float* ex, float* c, float* h) {
  constexpr int H = kHiddenSize;
  for (int k = 0; k < 2 * H; ++k) ex[k] = std::exp(-gates[k]);
  for (int k = 2 * H; k < 3 * H; ++k) ex[k] = std::exp(-2.0f * std::fabs(gates[k]));
  for (int k = 3 * H; k < 4 * H; ++k) ex[k] = std::exp(-gates[k]);
  float og[H];
  for (int k = 0; k < H; ++k) {
    const float ig = 1.0f / (1.0f + ex[k]);
    const float fg = 1.0f / (1.0f + ex[H + k]);
    const float gg = NegatedBelowZero(gates[2 * H + k], (1.0f - ex[2 * H + k]) / (1.0f + ex[2 * H + k]));
    og[k] = 1.0f / (1.0f + ex[3 * H + k]);
    c[k] = fg * c[k] + ig * gg;
  }
  for (int k = 0; k < H; ++k) ex[k] = std::exp(-2.0f * std::fabs(c[k]));
  for (int k = 0; k < H; ++k) h[k] = og[k] * NegatedBelowZero(c[k], (1.0f - ex[k]) / (1.0f + ex[k]));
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
  const PackedWeights& p = *vad->packed;
  float* base = vad->scratch.data();
  float* padded = base + l.paddedAt;
  float* spectrum = base + l.spectrumAt;
  float* magnitude = base + l.magnitudeAt;
  float* columns = base + l.columnsAt;
  float* ping = base + l.pingAt;
  float* pong = base + l.pongAt;
  float* step = base + l.stepAt;
  float* gates = base + l.gatesAt;
  float* exponentials = base + l.exponentialsAt;
  const float* zeros = base + l.zerosAt;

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
  kernels::MatMulCols(p.stft, padded + vad->hop_length, vad->hop_length, frames, spectrum, 2 * features);
  for (int t = 0; t < frames; ++t) {
    const float* re = spectrum + static_cast<size_t>(t) * 2 * features;
    kernels::Magnitudes(re, re + features, features, magnitude + static_cast<size_t>(t) * features);
  }

  // 3. Encoder.
  ConvRelu(magnitude, features, l.len[0], p.enc[0], 1, columns, zeros, ping, false);
  ConvRelu(ping, 128, l.len[1], p.enc[1], 2, columns, zeros, pong, true);
  ConvRelu(pong, 64, l.len[2], p.enc[2], 2, columns, zeros, ping, true);
  ConvRelu(ping, 64, l.len[3], p.enc[3], 1, columns, zeros, pong, true);

  // 4. Recurrent cell, once per remaining time step, in order. Gate blocks:
  // input, forget, cell candidate, output. The input half of a step is the
  // encoder's rectified output, mostly zeros; the state half is dense.
  const int steps = l.len[4];
  for (int t = 0; t < steps; ++t) {
    std::copy_n(pong + static_cast<size_t>(t) * kHiddenSize, kHiddenSize, step);
    std::copy_n(vad->h, kHiddenSize, step + kHiddenSize);
    kernels::MatMulCols(p.lstm, step, 2 * kHiddenSize, 1, gates, kGates, /*relu=*/false,
                        /*sparseInputs=*/kHiddenSize);
    CellUpdate(gates, exponentials, vad->c, vad->h);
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
