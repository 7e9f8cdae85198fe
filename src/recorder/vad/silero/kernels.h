// The dense products of the speech network.
//
// Both the front end and every layer reduce to one shape: a row-major weight
// matrix times a few input columns. An AVX2/FMA version runs where the
// processor has those instructions (chosen once, at first use); a portable
// version runs elsewhere. Both sum in single precision; they differ only in
// the order of the additions.
#pragma once

namespace qv::recorder::vad::silero::kernels {

// out[r * cols + t] = (bias ? bias[r] : 0) + sum over k < depth of
// w[r * depth + k] * x[t * xStride + k], for r < rows and t < cols (cols <= 4).
void MatMulCols(const float* w, int rows, int depth, const float* x, int xStride, int cols,
                const float* bias, float* out);

// Which implementation MatMulCols uses.
enum class Kind { Portable, Avx2 };
Kind ActiveKind();
// Forces an implementation (tests compare the two); Avx2 is ignored where the
// processor lacks it. Returns the kind now active.
Kind SetKindForTesting(Kind kind);

}  // namespace qv::recorder::vad::silero::kernels
