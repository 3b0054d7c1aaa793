// The pieces that the sources of braycurtis_matrix share: the scalar order
// of one cell and its finishing step, which every path reproduces, and the
// paths that braycurtis.cpp chooses between.
//
// Every cell (i, j), i > j, is
//
//     D = sum over v of |x[j, v] - x[i, v]|,  T = sum over v of (x[j, v] + x[i, v]),
//     T = T + (c + c),  cell = T == 0 ? 0 : (D * 100) / T,
//
// with both sums accumulated in variable order v = 0, 1, ..., m - 1
// (accumulate_pair) and finished by finish_cell. The vector paths put
// consecutive rows i in the lanes of one register; each lane performs
// exactly the scalar operations, in the same order and with the same
// operand order, so every path gives the same bits in every cell. (Where
// two different NaNs meet in one addition, which of them comes out is not
// fixed: the compiler may swap the operands of a commutative add.) The one
// exception is data of small whole numbers, where every addition of the
// ordered sums is exact, so that integer sums in any order give the same D
// and T (braycurtis-whole.cpp).
//
// Each path fills the cells below the diagonal of the n x n result and sets
// the diagonal and the cells above it to 0; some keep running sums above
// the diagonal until they are done with them.
#ifndef QUORVEL_KERNELS_BRAYCURTIS_H
#define QUORVEL_KERNELS_BRAYCURTIS_H

#include <cmath>
#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_X86_64 1
#include <immintrin.h>
#endif

namespace quorvel {
namespace braycurtis_paths {

using index_t = std::ptrdiff_t;

// Pair-variables between two looks at R's interrupt flag: a few
// milliseconds of work on any path, so the check costs far below 1%.
constexpr index_t kInterruptStride = index_t(1) << 26;

// The finishing step of one cell from its two sums and extra = c + c.
inline double finish_cell(double diff, double total, double extra) {
    total += extra;
    return total == 0.0 ? 0.0 : (diff * 100.0) / total;
}

// Adds the terms of variables v0 .. v1 - 1 of the pair (i, j) to its two
// running sums, in variable order.
inline void accumulate_pair(const double *x, index_t n, index_t i, index_t j,
                            index_t v0, index_t v1, double &diff,
                            double &total) {
    for (index_t v = v0; v < v1; ++v) {
        const double a = x[j + v * n];
        const double b = x[i + v * n];
        diff += std::fabs(a - b);
        total += a + b;
    }
}

// One cell in the scalar order, over all m variables.
inline double scalar_cell(const double *x, index_t n, index_t m, index_t i,
                          index_t j, double extra) {
    double diff = 0.0;
    double total = 0.0;
    accumulate_pair(x, n, i, j, 0, m, diff, total);
    return finish_cell(diff, total, extra);
}

// Sets the diagonal cell and the cells above it in column j to 0.
inline void clear_upper(double *out, index_t n, index_t j) {
    double *column = out + j * n;
    for (index_t i = 0; i <= j; ++i) column[i] = 0.0;
}

// The paths. Each computes the whole n x n result from the column-major
// n x m matrix x, with extra = c + c.

// The ordered scalar loop (braycurtis-scalar.cpp), on every architecture.
void scalar_path(const double *x, index_t n, index_t m, double extra,
                 double *out);

#ifdef QUORVEL_X86_64

// The x86-64 paths. The SSE2 ones need nothing beyond the x86-64 baseline;
// the AVX2 and FMA ones may only be called where the processor has them.

// Adds |a - b| to the difference sums d and (a + b) to the totals t, lane
// by lane: one variable's step of accumulate_pair, on the registers of the
// instruction set whose add, sub and andnot are given. `sign` holds -0.0
// in every lane.
#define QUORVEL_ACCUMULATE(add, sub, andnot, d, t, a, b) \
    d = add(d, andnot(sign, sub(a, b)));                 \
    t = add(t, add(a, b))

// Lane k of four 64-bit lanes is on when k < live.
__attribute__((target("avx2"))) inline __m256i lane_mask(index_t live) {
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(live), lanes);
}

// Real values on SSE2 (braycurtis-sse2.cpp).
void sse2_path(const double *x, index_t n, index_t m, double extra,
               double *out);

// Real values on AVX2, with adds only, and in the form that adds on the
// multiply-add units (braycurtis-avx2.cpp). fma_path needs FMA as well and
// pays for its tiles from kFmaMinRows rows on.
void avx2_path(const double *x, index_t n, index_t m, double extra,
               double *out);
void fma_path(const double *x, index_t n, index_t m, double extra,
              double *out);
constexpr index_t kFmaMinRows = 48;

// Whole numbers on AVX2 and on SSE2 (braycurtis-whole.cpp): computes the
// result and returns true when every value of x qualifies, returns false
// (having written nothing) when one does not.
bool whole_path_avx2(const double *x, index_t n, index_t m, double extra,
                     double *out);
bool whole_path_sse2(const double *x, index_t n, index_t m, double extra,
                     double *out);

#endif  // QUORVEL_X86_64

}  // namespace braycurtis_paths
}  // namespace quorvel

#endif
