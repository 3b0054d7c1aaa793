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
// the same operand order, so every path gives the same bits in every cell.
// (Where two different NaNs meet in one addition, which of them comes out
// is not fixed: the compiler may swap the operands of a commutative add.)
// Nothing is reassociated and no multiply-add is formed.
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
// The variables are taken in chunks of kChunk, so that the values a chunk
// needs stay in the first- and second-level caches. Between chunks a cell's
// two running sums are kept in the result itself, exactly as doubles, so
// the sums go on where they left off: the difference sum D of cell (i, j)
// in the cell, the total T in the part of the result above the diagonal,
// at row i - j - 1 of column n - 1 - j. (Column n - 1 - j has exactly
// n - 1 - j cells above its diagonal, one per cell below the diagonal of
// column j, so every cell has its own slot and a column's slots are
// consecutive, like its cells.) The part above the diagonal is cleared at
// the end.
//
// For the column pair (j, j + 1) the blocks start at row j + 2, where both
// columns have cells; the one cell (j + 1, j) is done on its own. A block
// of fewer than 8 rows (at the end of a band) loads and stores through lane
// masks, touching nothing past its rows.

constexpr index_t kChunk = 128;

// Lane k is on when k < live.
__attribute__((target("avx2"))) inline __m256i lane_mask(index_t live) {
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(live), lanes);
}

// Where a cell's running total waits between chunks.
inline double *total_slot(double *out, index_t n, index_t i, index_t j) {
    return out + (n - 1 - j) * n + (i - j - 1);
}

struct Chunk {
    index_t v0, v1;     // variables v0 .. v1 - 1
    bool first, last;   // sums start at 0 / cells are finished
};

// Cells (i0 .. i0 + live - 1, j0) and (same rows, j0 + 1), live <= 8, over
// the variables of one chunk. Kept out of line so that its registers are
// allocated for the block alone: the sixteen vector registers hold the
// eight sums, the loaded values and the masks without spilling any.
template <bool Masked>
__attribute__((target("avx2"), noinline)) void avx2_block(
    const double *x, index_t n, Chunk chunk, index_t i0, index_t j0,
    index_t live, double extra, double *out) {
    const __m256i mask0 = lane_mask(Masked ? live : 8);
    const __m256i mask1 = lane_mask(Masked ? live - 4 : 8);
    auto load = [&](const double *p, __m256i mask) __attribute__((target("avx2"))) {
        return Masked ? _mm256_maskload_pd(p, mask) : _mm256_loadu_pd(p);
    };
    auto store = [&](double *p, __m256i mask, __m256d value)
        __attribute__((target("avx2"))) {
        if (Masked) {
            _mm256_maskstore_pd(p, mask, value);
        } else {
            _mm256_storeu_pd(p, value);
        }
    };
    double *d0 = out + j0 * n + i0;              // cells of column j0
    double *d1 = d0 + n;                         // cells of column j0 + 1
    double *t0 = total_slot(out, n, i0, j0);     // their running totals
    double *t1 = total_slot(out, n, i0, j0 + 1);

    __m256d d00, d01, d10, d11, t00, t01, t10, t11;
    if (chunk.first) {
        d00 = d01 = d10 = d11 = t00 = t01 = t10 = t11 = _mm256_setzero_pd();
    } else {
        d00 = load(d0, mask0); d01 = load(d0 + 4, mask1);
        d10 = load(d1, mask0); d11 = load(d1 + 4, mask1);
        t00 = load(t0, mask0); t01 = load(t0 + 4, mask1);
        t10 = load(t1, mask0); t11 = load(t1 + 4, mask1);
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    const double *column = x + chunk.v0 * n;
    for (index_t v = chunk.v0; v < chunk.v1; ++v, column += n) {
        const __m256d b0 = load(column + i0, mask0);
        const __m256d b1 = load(column + i0 + 4, mask1);
        const __m256d a0 = _mm256_broadcast_sd(column + j0);
        const __m256d a1 = _mm256_broadcast_sd(column + j0 + 1);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d00, t00, a0, b0);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d01, t01, a0, b1);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d10, t10, a1, b0);
        QUORVEL_ACCUMULATE(_mm256_add_pd, _mm256_sub_pd, _mm256_andnot_pd, d11, t11, a1, b1);
    }
    if (!chunk.last) {
        store(d0, mask0, d00); store(d0 + 4, mask1, d01);
        store(d1, mask0, d10); store(d1 + 4, mask1, d11);
        store(t0, mask0, t00); store(t0 + 4, mask1, t01);
        store(t1, mask0, t10); store(t1 + 4, mask1, t11);
        return;
    }
    const __m256d add = _mm256_set1_pd(extra);
    const __m256d hundred = _mm256_set1_pd(100.0);
    const __m256d zero = _mm256_setzero_pd();
    auto finish = [&](__m256d d, __m256d t) __attribute__((target("avx2"))) {
        const __m256d total = _mm256_add_pd(t, add);
        const __m256d cell = _mm256_div_pd(_mm256_mul_pd(d, hundred), total);
        return _mm256_andnot_pd(_mm256_cmp_pd(total, zero, _CMP_EQ_OQ), cell);
    };
    store(d0, mask0, finish(d00, t00));
    store(d0 + 4, mask1, finish(d01, t01));
    store(d1, mask0, finish(d10, t10));
    store(d1 + 4, mask1, finish(d11, t11));
}

// The cell (j + 1, j), by the scalar loop over one chunk, keeping its sums
// where the blocks keep theirs.
void corner_cell(const double *x, index_t n, Chunk chunk, index_t j,
                 double extra, double *out) {
    const index_t i = j + 1;
    double *cell = out + j * n + i;
    double *slot = total_slot(out, n, i, j);
    double diff = chunk.first ? 0.0 : *cell;
    double total = chunk.first ? 0.0 : *slot;
    accumulate_pair(x, n, i, j, chunk.v0, chunk.v1, diff, total);
    if (chunk.last) {
        *cell = finish_cell(diff, total, extra);
    } else {
        *cell = diff;
        *slot = total;
    }
}

// Rows of a band: a multiple of 8 whose values over one chunk of variables
// fill about a quarter of a megabyte, so that they stay in the core's
// second-level cache while every column pair runs against them.
constexpr index_t kBand = index_t(256) * 1024 / (8 * kChunk) / 8 * 8;

// Per chunk of variables, rows in bands; per band, every column pair with
// cells there runs against the band's rows in blocks of 8, so the pair's
// values come from memory once per band and the band's from cache.
__attribute__((target("avx2"))) void avx2_path(const double *x, index_t n,
                                               index_t m, double extra,
                                               double *out) {
    InterruptThrottle throttle;
    const index_t chunks = m > 0 ? (m + kChunk - 1) / kChunk : 1;
    for (index_t c = 0; c < chunks; ++c) {
        const Chunk chunk{c * kChunk, std::min(m, (c + 1) * kChunk), c == 0,
                          c == chunks - 1};
        for (index_t top = 1; top < n; top += kBand) {
            const index_t bottom = std::min(top + kBand, n);
            for (index_t j = 0; j + 1 < bottom; j += 2) {
                if (j + 1 >= top) corner_cell(x, n, chunk, j, extra, out);
                index_t s = std::max(top, j + 2);
                for (; s + 8 <= bottom; s += 8) {
                    avx2_block<false>(x, n, chunk, s, j, 8, extra, out);
                }
                if (s < bottom) {
                    avx2_block<true>(x, n, chunk, s, j, bottom - s, extra, out);
                }
            }
            throttle.add((bottom - top) * bottom * (chunk.v1 - chunk.v0));
        }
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
