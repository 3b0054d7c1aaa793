// braycurtis_matrix on SSE2, for real values (any doubles): blocks of 4
// rows i by 2 columns j, each cell's two sums in one lane of a register.
//
// Why the bits are the scalar order's: lane k of a register carries the
// sums of one cell and, per variable, does what accumulate_pair does for
// that cell: |a - b| (the subtraction, then the sign bit cleared, which is
// fabs) added to D, a + b formed first and then added to T, variables in
// order, same operands on the same sides. The finishing step is
// finish_cell's: T + extra, then (D * 100) / T, with the cell set to +0
// where T + extra compares equal to 0 (the and-not with the compare mask
// gives +0, as the scalar ?: does). Rows left over at the end, fewer than
// a block, go through scalar_cell itself. SSE2 is part of the x86-64
// baseline, so this path needs no check of the processor.
#include <algorithm>

#include "braycurtis.h"
#include "interrupt.h"

#ifdef QUORVEL_X86_64

namespace quorvel {
namespace braycurtis_paths {

namespace {

// Cells (i0 .. i0 + 3, j0) and (i0 .. i0 + 3, j0 + 1).
inline void sse2_block(const double *x, index_t n, index_t m, index_t i0,
                       index_t j0, double extra, double *out) {
    __m128d d00 = _mm_setzero_pd(), d01 = d00, d10 = d00, d11 = d00;
    __m128d t00 = d00, t01 = d00, t10 = d00, t11 = d00;
    const __m128d sign = _mm_set1_pd(-0.0);
    const double *column = x;
    for (index_t v = 0; v < m; ++v, column += n) {
        const __m128d b0 = _mm_loadu_pd(column + i0);
        const __m128d b1 = _mm_loadu_pd(column + i0 + 2);
        const __m128d a0 = _mm_set1_pd(column[j0]);
        const __m128d a1 = _mm_set1_pd(column[j0 + 1]);
        QUORVEL_ACCUMULATE(_mm_add_pd, _mm_sub_pd, _mm_andnot_pd, d00, t00, a0, b0);
        QUORVEL_ACCUMULATE(_mm_add_pd, _mm_sub_pd, _mm_andnot_pd, d01, t01, a0, b1);
        QUORVEL_ACCUMULATE(_mm_add_pd, _mm_sub_pd, _mm_andnot_pd, d10, t10, a1, b0);
        QUORVEL_ACCUMULATE(_mm_add_pd, _mm_sub_pd, _mm_andnot_pd, d11, t11, a1, b1);
    }
    const __m128d add = _mm_set1_pd(extra);
    const __m128d hundred = _mm_set1_pd(100.0);
    const __m128d zero = _mm_setzero_pd();
    auto finish = [&](__m128d d, __m128d t, double *dest) {
        const __m128d total = _mm_add_pd(t, add);
        const __m128d cell = _mm_div_pd(_mm_mul_pd(d, hundred), total);
        _mm_storeu_pd(dest, _mm_andnot_pd(_mm_cmpeq_pd(total, zero), cell));
    };
    double *first = out + j0 * n + i0;
    double *second = first + n;
    finish(d00, t00, first);
    finish(d01, t01, first + 2);
    finish(d10, t10, second);
    finish(d11, t11, second + 2);
}

// Rows i0 .. i0 + 3 against every earlier column, two columns at a time.
// The lanes of a column j >= i are computed too and land on or above the
// diagonal, which is cleared once all cells are done.
void sse2_rows(const double *x, index_t n, index_t m, index_t i0,
               double extra, double *out) {
    const index_t last = std::min(i0 + 3, n - 1);  // largest row in the block
    for (index_t j = 0; j < last; j += 2) {
        sse2_block(x, n, m, i0, j, extra, out);
    }
}

}  // namespace

void sse2_path(const double *x, index_t n, index_t m, double extra,
               double *out) {
    InterruptThrottle throttle(kInterruptStride);
    index_t i = 1;
    for (; i + 4 <= n; i += 4) {
        sse2_rows(x, n, m, i, extra, out);
        throttle.add(4 * i * m);
    }
    for (; i < n; ++i) {
        for (index_t j = 0; j < i; ++j) {
            out[i + j * n] = scalar_cell(x, n, m, i, j, extra);
        }
    }
    for (index_t j = 0; j < n; ++j) clear_upper(out, n, j);
}

}  // namespace braycurtis_paths
}  // namespace quorvel

#endif  // QUORVEL_X86_64
