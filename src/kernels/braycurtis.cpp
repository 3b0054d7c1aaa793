#include <algorithm>
#include <cmath>

#include "binding/entry.h"
#include "exports.h"
#include "kernels.h"

// Three implementations of one computation. Every cell (i, j), i > j, is
//
//     D = sum over v of |x[j, v] - x[i, v]|,  T = sum over v of (x[j, v] + x[i, v]),
//     T = T + (c + c),  cell = T == 0 ? 0 : (D * 100) / T,
//
// with both sums accumulated in variable order v = 0, 1, ..., m - 1. The
// vector paths put consecutive rows i in the lanes of one register; each
// lane performs exactly the scalar operations, in the same order and with
// the same operand order, so every path gives the same bits in every cell
// (NaN payloads included). Nothing is reassociated and no multiply-add is
// formed.
//
// On x86-64 the AVX2 path is chosen at run time when the processor supports
// it, the SSE2 path (part of the x86-64 baseline) otherwise; other
// architectures use the scalar loop. A build can pin a path with
// -DQUORVEL_BRAYCURTIS_PATH=0 (scalar), 1 (SSE2) or 2 (AVX2 when supported)
// so that the tests can reach every one of them.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_X86_64 1
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

using index_t = std::ptrdiff_t;

// Pair-variables between two looks at R's interrupt flag: a few
// milliseconds of work on any path, so the check costs far below 1%.
constexpr index_t kInterruptStride = index_t(1) << 26;

// Counts work and lets R handle a pending interrupt now and then. An
// interrupt leaves by longjmp; nothing here needs cleaning up.
struct InterruptThrottle {
    index_t work = 0;
    void add(index_t amount) {
        work += amount;
        if (work >= kInterruptStride) {
            work = 0;
            R_CheckUserInterrupt();
        }
    }
};

inline double finish_cell(double diff, double total, double extra) {
    total += extra;
    return total == 0.0 ? 0.0 : (diff * 100.0) / total;
}

inline double scalar_cell(const double *x, index_t n, index_t m, index_t i,
                          index_t j, double extra) {
    double diff = 0.0;
    double total = 0.0;
    for (index_t v = 0; v < m; ++v) {
        const double a = x[j + v * n];
        const double b = x[i + v * n];
        diff += std::fabs(a - b);
        total += a + b;
    }
    return finish_cell(diff, total, extra);
}

// Sets the diagonal cell and the cells above it in column j to 0.
inline void clear_upper(double *out, index_t n, index_t j) {
    double *column = out + j * n;
    for (index_t i = 0; i <= j; ++i) column[i] = 0.0;
}

void scalar_path(const double *x, index_t n, index_t m, double extra,
                 double *out) {
    InterruptThrottle throttle;
    for (index_t j = 0; j < n; ++j) {
        clear_upper(out, n, j);
        for (index_t i = j + 1; i < n; ++i) {
            out[i + j * n] = scalar_cell(x, n, m, i, j, extra);
        }
        throttle.add((n - j) * m);
    }
}

#ifdef QUORVEL_X86_64

// --- SSE2: 2 lanes; blocks of 4 rows by 2 columns ---------------------------

// One accumulator pair per register: each lane adds |a - b| to its
// difference sum and (a + b) to its total, variables in order.
#define QUORVEL_ACCUMULATE(add, sub, andnot, d, t, a, b) \
    d = add(d, andnot(sign, sub(a, b)));                 \
    t = add(t, add(a, b))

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

void sse2_path(const double *x, index_t n, index_t m, double extra,
               double *out) {
    InterruptThrottle throttle;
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

// --- AVX2: 4 lanes; blocks of 8 rows by 2 columns ---------------------------
//
// The last block of a column pair may hold fewer than 8 rows: it loads and
// stores through lane masks, so nothing past the end of x or of the column
// is touched.

// Lane k is on when k < live.
__attribute__((target("avx2"))) inline __m256i lane_mask(index_t live) {
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(live), lanes);
}

// Cells (i0 .. i0 + 7, j0) and (i0 .. i0 + 7, j0 + 1); with Tail, only the
// first `live` rows (fewer than 8). Kept out of line so that its registers
// are allocated for the block alone: the sixteen vector registers hold the
// eight sums, the loaded values and the masks without spilling any to the
// stack.
template <bool Tail>
__attribute__((target("avx2"), noinline)) void avx2_block(
    const double *x, index_t n, index_t m, index_t i0, index_t j0,
    index_t live, double extra, double *out) {
    const __m256i mask0 = lane_mask(Tail ? live : 8);
    const __m256i mask1 = lane_mask(Tail ? live - 4 : 8);
    __m256d d00 = _mm256_setzero_pd(), d01 = d00, d10 = d00, d11 = d00;
    __m256d t00 = d00, t01 = d00, t10 = d00, t11 = d00;
    const __m256d sign = _mm256_set1_pd(-0.0);
    const double *column = x;
    for (index_t v = 0; v < m; ++v, column += n) {
        const __m256d b0 = Tail ? _mm256_maskload_pd(column + i0, mask0)
                                : _mm256_loadu_pd(column + i0);
        const __m256d b1 = Tail ? _mm256_maskload_pd(column + i0 + 4, mask1)
                                : _mm256_loadu_pd(column + i0 + 4);
        const __m256d a0 = _mm256_broadcast_sd(column + j0);
        const __m256d a1 = _mm256_broadcast_sd(column + j0 + 1);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d00, t00, a0, b0);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d01, t01, a0, b1);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d10, t10, a1, b0);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d11, t11, a1, b1);
    }
    const __m256d add = _mm256_set1_pd(extra);
    const __m256d hundred = _mm256_set1_pd(100.0);
    const __m256d zero = _mm256_setzero_pd();
    auto finish = [&](__m256d d, __m256d t, __m256i mask, double *dest)
        __attribute__((target("avx2"))) {
        const __m256d total = _mm256_add_pd(t, add);
        const __m256d cell = _mm256_div_pd(_mm256_mul_pd(d, hundred), total);
        const __m256d value =
            _mm256_andnot_pd(_mm256_cmp_pd(total, zero, _CMP_EQ_OQ), cell);
        if (Tail) {
            _mm256_maskstore_pd(dest, mask, value);
        } else {
            _mm256_storeu_pd(dest, value);
        }
    };
    double *first = out + j0 * n + i0;
    double *second = first + n;
    finish(d00, t00, mask0, first);
    finish(d01, t01, mask1, first + 4);
    finish(d10, t10, mask0, second);
    finish(d11, t11, mask1, second + 4);
}

// Rows of a band: a multiple of 8 whose values, over all m variables, fill
// about a quarter of a megabyte, so that they stay in the core's
// second-level cache while every column runs against them.
inline index_t band_rows(index_t m) {
    const index_t budget = index_t(256) * 1024 / (8 * (m > 0 ? m : 1));
    return std::max<index_t>(8, budget / 8 * 8);
}

// Rows are taken in bands; for each pair of columns (j, j + 1) the band's
// blocks of 8 rows run one after another, so the pair's values are read
// from memory once per band and the band's own from cache. Blocks lying
// wholly on or above the diagonal are skipped; lanes of a block that fall
// on or above it are computed anyway and cleared once all cells are done.
// A last block of fewer than 8 rows goes through lane masks, touching
// nothing past the end of x or of a column.
__attribute__((target("avx2"))) void avx2_path(const double *x, index_t n,
                                               index_t m, double extra,
                                               double *out) {
    InterruptThrottle throttle;
    const index_t band = band_rows(m);
    for (index_t top = 1; top < n; top += band) {
        const index_t bottom = std::min(top + band, n);
        for (index_t j = 0; j + 1 < bottom; j += 2) {
            // The first block holding a row below column j.
            index_t s = j >= top ? top + (j - top) / 8 * 8 : top;
            for (; s + 8 <= bottom; s += 8) {
                avx2_block<false>(x, n, m, s, j, 8, extra, out);
            }
            if (s < bottom) {
                avx2_block<true>(x, n, m, s, j, bottom - s, extra, out);
            }
        }
        throttle.add((bottom - top) * bottom * m);
    }
    for (index_t j = 0; j < n; ++j) clear_upper(out, n, j);
}

#undef QUORVEL_ACCUMULATE

#endif  // QUORVEL_X86_64

#ifndef QUORVEL_BRAYCURTIS_PATH
#define QUORVEL_BRAYCURTIS_PATH 2
#endif

}  // namespace

void braycurtis_matrix(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                       double c, double *out) {
    const double extra = c + c;
#ifdef QUORVEL_X86_64
#if QUORVEL_BRAYCURTIS_PATH >= 2
    if (__builtin_cpu_supports("avx2")) {
        avx2_path(x, n, m, extra, out);
        return;
    }
#endif
#if QUORVEL_BRAYCURTIS_PATH >= 1
    sse2_path(x, n, m, extra, out);
    return;
#endif
#endif
    scalar_path(x, n, m, extra, out);
}

}  // namespace quorvel

// .Call("braycurtis", x, n, m, c): the n x n matrix of dissimilarities
// between the rows of x read as an n x m matrix; results below the
// diagonal, zeros elsewhere.
QUORVEL_EXPORT SEXP braycurtis(SEXP x, SEXP n_arg, SEXP m_arg, SEXP c_arg) {
    static const char entry[] = "braycurtis";
    const int n = quorvel::read_extent(n_arg, entry, "n");
    // A count of variables of zero or less means there are none.
    const int m = quorvel::read_count(m_arg, entry, "m");
    const std::ptrdiff_t vars = m > 0 ? m : 0;
    const double c = Rf_asReal(c_arg);

    int nprotect = 0;
    SEXP data = PROTECT(quorvel::read_data_matrix(x, n, vars, entry));
    ++nprotect;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    ++nprotect;

    quorvel::braycurtis_matrix(REAL(data), n, vars, c, REAL(result));

    UNPROTECT(nprotect);
    return result;
}
