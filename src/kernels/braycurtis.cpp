#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
// Nothing is reassociated; the one multiply-add, on the AVX2 path where
// the processor has FMA, multiplies by 1 and so is exactly an add.
//
// The one exception is data of small whole numbers, where every addition
// of the ordered sums is exact, so that integer sums in any order give the
// same D and T (see "Whole numbers" below); the vector paths check for
// such data first.
//
// On x86-64 the AVX2 path is chosen at run time when the processor supports
// it (its FMA form when the processor has FMA too), the SSE2 path (part of
// the x86-64 baseline) otherwise; other architectures use the scalar loop.
// A build can pin a path with -DQUORVEL_BRAYCURTIS_PATH=0 (scalar), 1 (SSE2)
// or 2 (AVX2 when supported), switch the whole-number path off with
// -DQUORVEL_BRAYCURTIS_WHOLE=0 and the FMA form with
// -DQUORVEL_BRAYCURTIS_FMA=0, so that the tests can reach every one of them.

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
    index_t stride = kInterruptStride;
    index_t work = 0;
    void add(index_t amount) {
        work += amount;
        if (work >= stride) {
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

// The finishing step of four cells at once, as finish_cell() does it:
// (D * 100) / (T + extra), 0 where T + extra is 0.
__attribute__((target("avx2"), always_inline)) inline __m256d finish_cells(
    __m256d d, __m256d t, __m256d extra) {
    const __m256d total = _mm256_add_pd(t, extra);
    const __m256d cell =
        _mm256_div_pd(_mm256_mul_pd(d, _mm256_set1_pd(100.0)), total);
    return _mm256_andnot_pd(
        _mm256_cmp_pd(total, _mm256_setzero_pd(), _CMP_EQ_OQ), cell);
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
    store(d0, mask0, finish_cells(d00, t00, add));
    store(d0 + 4, mask1, finish_cells(d01, t01, add));
    store(d1, mask0, finish_cells(d10, t10, add));
    store(d1 + 4, mask1, finish_cells(d11, t11, add));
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

// --- AVX2 with FMA: the same blocks over rows repacked into stack tiles -----
//
// Where the processor also has FMA, the running sums are added on the
// multiply-add units: fma(y, 1, s) rounds y * 1 + s once, and y * 1 is y
// exactly, so it gives the bits of y + s for all y and s, signed zeros,
// subnormals and infinities included (where two different NaNs meet,
// either may come out, as for an add). The other additions of a step
// (a - b, a + b) stay on the adders, so that both kinds of unit share the
// work; on the adders alone the step waits for them. The 1 is read from a
// volatile, so that the compiler cannot turn the multiply-add back into
// an add.
//
// The blocks read their rows from tiles on the stack instead of from x.
// Per chunk of variables, a band of kFmaBandRows rows is copied into the
// band tile, and the rows before the band, kFmaPartnerRows at a time, into
// the partner tile; in both, block k holds rows 8k .. 8k + 7 of the tile,
// variable after variable, the 8 values of a variable side by side, and
// the last block is zero-padded. The copies read x down its columns; the
// blocks then read memory in order, from a few pages instead of one page
// per variable. A column pair (j, j + 1) reads its two values from the
// tile that holds rows j and j + 1: the partner tile, or the band tile
// itself where the pair lies in the band. The running sums wait between
// chunks where the AVX2 path keeps them: the difference sum in the cell,
// the total in its slot above the diagonal.
//
// A block is 8 rows of the band against the pair (j, j + 1). Blocks that
// reach the diagonal or the end of the band load and store their sums
// through lane masks (the cell (j + 1, j) is such a lane); their lanes
// outside the masks compute on the tile's values and are never stored.

constexpr index_t kFmaChunk = 128;        // variables of a tile
constexpr index_t kFmaBandRows = 48;      // rows of the band tile
constexpr index_t kFmaPartnerRows = 8;    // rows of the partner tile
constexpr index_t kFmaBuffer =
    (kFmaBandRows + kFmaPartnerRows) * kFmaChunk * index_t(sizeof(double)) + 64;
static_assert(kFmaBuffer <= 64 * 1024, "the tiles must stay a small stack buffer");
static_assert(kFmaPartnerRows % 8 == 0 && kFmaBandRows % kFmaPartnerRows == 0,
              "the rows before a band split into whole partner tiles of whole blocks");

// Where the 1 of the multiply-adds comes from: a volatile read, which the
// compiler cannot replace by its value.
volatile double fma_one = 1.0;

// What a block needs besides its two tiles.
struct FmaBlock {
    double *out;
    index_t n;
    index_t vars;       // variables of the chunk
    index_t r0, j;      // first row of the block; the pair's first column
    index_t lo0, lo1;   // first live lane in column j, in column j + 1
    index_t hi;         // lanes from hi on are past the band
    bool first, last;   // sums start at 0 / cells are finished
    double extra;       // c + c
};

// Lanes lo .. hi - 1 of the 8 lanes (0 <= lo, hi <= 8), as two masks of 4:
// the lanes below hi without those below lo, each read from kLanesBelow,
// so that no constant of the masks stays in a register across a loop.
alignas(64) constexpr std::int64_t kLanesBelow[16] = {-1, -1, -1, -1, -1, -1,
                                                      -1, -1, 0, 0, 0, 0,
                                                      0, 0, 0, 0};
#define QUORVEL_FMA_LANES(p) \
    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define QUORVEL_FMA_MASKS(m0, m1, lo, hi)                                     \
    do {                                                                      \
        const std::int64_t *below_lo = kLanesBelow + 8 - (lo);                \
        const std::int64_t *below_hi = kLanesBelow + 8 - (hi);                \
        m0 = _mm256_andnot_si256(QUORVEL_FMA_LANES(below_lo),                 \
                                 QUORVEL_FMA_LANES(below_hi));                \
        m1 = _mm256_andnot_si256(QUORVEL_FMA_LANES(below_lo + 4),             \
                                 QUORVEL_FMA_LANES(below_hi + 4));            \
    } while (0)

// One block over the variables of a chunk: rows is the block's part of the
// band tile, pair the first of the pair's two values in its tile (a
// variable's values 8 doubles apart in both). Kept out of line so
// that its registers are allocated for the block alone: the eight sums,
// the four loaded values, the sign mask and the 1 fill the sixteen vector
// registers without spilling; the masked form computes its masks before
// and again after the loop, one column's at a time, so that none is kept
// across the loop.
template <bool Masked>
__attribute__((target("avx2,fma"), noinline)) void fma_block(
    const double *rows, const double *pair, const FmaBlock *b) {
    const index_t n = b->n;
    double *d0 = b->out + b->j * n + b->r0;               // cells of column j
    double *d1 = d0 + n;                                  // of column j + 1
    double *t0 = total_slot(b->out, n, b->r0, b->j);      // their totals
    double *t1 = total_slot(b->out, n, b->r0, b->j + 1);

    __m256d d00, d01, d10, d11, t00, t01, t10, t11;
    if (b->first) {
        d00 = d01 = d10 = d11 = t00 = t01 = t10 = t11 = _mm256_setzero_pd();
    } else if (Masked) {
        __m256i m0, m1;
        QUORVEL_FMA_MASKS(m0, m1, b->lo0, b->hi);
        d00 = _mm256_maskload_pd(d0, m0); d01 = _mm256_maskload_pd(d0 + 4, m1);
        t00 = _mm256_maskload_pd(t0, m0); t01 = _mm256_maskload_pd(t0 + 4, m1);
        QUORVEL_FMA_MASKS(m0, m1, b->lo1, b->hi);
        d10 = _mm256_maskload_pd(d1, m0); d11 = _mm256_maskload_pd(d1 + 4, m1);
        t10 = _mm256_maskload_pd(t1, m0); t11 = _mm256_maskload_pd(t1 + 4, m1);
    } else {
        d00 = _mm256_loadu_pd(d0); d01 = _mm256_loadu_pd(d0 + 4);
        d10 = _mm256_loadu_pd(d1); d11 = _mm256_loadu_pd(d1 + 4);
        t00 = _mm256_loadu_pd(t0); t01 = _mm256_loadu_pd(t0 + 4);
        t10 = _mm256_loadu_pd(t1); t11 = _mm256_loadu_pd(t1 + 4);
    }
    const __m256d one = _mm256_set1_pd(fma_one);
    const __m256d sign = _mm256_set1_pd(-0.0);
#define QUORVEL_FMA_STEP(d, t, a, b)                                          \
    d = _mm256_fmadd_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(a, b)), one, d); \
    t = _mm256_fmadd_pd(_mm256_add_pd(a, b), one, t)
    const index_t vars = b->vars;
    for (index_t v = 0; v < vars; ++v, rows += 8, pair += 8) {
        const __m256d b0 = _mm256_load_pd(rows);
        const __m256d b1 = _mm256_load_pd(rows + 4);
        const __m256d a0 = _mm256_broadcast_sd(pair);
        const __m256d a1 = _mm256_broadcast_sd(pair + 1);
        QUORVEL_FMA_STEP(d00, t00, a0, b0);
        QUORVEL_FMA_STEP(d01, t01, a0, b1);
        QUORVEL_FMA_STEP(d10, t10, a1, b0);
        QUORVEL_FMA_STEP(d11, t11, a1, b1);
    }
#undef QUORVEL_FMA_STEP
    if (b->last) {
        const __m256d add = _mm256_set1_pd(b->extra);
        d00 = finish_cells(d00, t00, add); d01 = finish_cells(d01, t01, add);
        d10 = finish_cells(d10, t10, add); d11 = finish_cells(d11, t11, add);
    }
    if (Masked) {
        // The bounds pass through an empty asm statement, so that the
        // compiler computes the masks anew rather than keeping them, and
        // one column's masks at a time.
        index_t lo0 = b->lo0, hi0 = b->hi;
        __asm__("" : "+r"(lo0), "+r"(hi0));
        __m256i m0, m1;
        QUORVEL_FMA_MASKS(m0, m1, lo0, hi0);
        _mm256_maskstore_pd(d0, m0, d00); _mm256_maskstore_pd(d0 + 4, m1, d01);
        if (!b->last) {
            _mm256_maskstore_pd(t0, m0, t00); _mm256_maskstore_pd(t0 + 4, m1, t01);
        }
        index_t lo1 = b->lo1, hi1 = b->hi;
        __asm__("" : "+r"(lo1), "+r"(hi1));
        QUORVEL_FMA_MASKS(m0, m1, lo1, hi1);
        _mm256_maskstore_pd(d1, m0, d10); _mm256_maskstore_pd(d1 + 4, m1, d11);
        if (!b->last) {
            _mm256_maskstore_pd(t1, m0, t10); _mm256_maskstore_pd(t1 + 4, m1, t11);
        }
    } else {
        _mm256_storeu_pd(d0, d00); _mm256_storeu_pd(d0 + 4, d01);
        _mm256_storeu_pd(d1, d10); _mm256_storeu_pd(d1 + 4, d11);
        if (!b->last) {
            _mm256_storeu_pd(t0, t00); _mm256_storeu_pd(t0 + 4, t01);
            _mm256_storeu_pd(t1, t10); _mm256_storeu_pd(t1 + 4, t11);
        }
    }
}

#undef QUORVEL_FMA_MASKS
#undef QUORVEL_FMA_LANES

// Rows r0 .. r0 + rows - 1 over variables v0 .. v1 - 1 into a tile: block k
// holds rows r0 + 8k .. r0 + 8k + 7, kFmaChunk * 8 doubles, the 8 values
// of a variable side by side. The rows of the last block past `rows` are
// zeros.
__attribute__((noinline)) void fma_fill(const double *x, index_t n,
                                        index_t r0, index_t rows, index_t v0,
                                        index_t v1, double *tile) {
    const index_t full = rows / 8;
    const index_t rest = rows - 8 * full;
    for (index_t v = v0; v < v1; ++v) {
        const double *column = x + v * n + r0;
        double *dest = tile + (v - v0) * 8;
        for (index_t k = 0; k < full; ++k, dest += kFmaChunk * 8) {
            std::memcpy(dest, column + 8 * k, 8 * sizeof(double));
        }
        if (rest > 0) {
            for (index_t r = 0; r < rest; ++r) dest[r] = column[8 * full + r];
            for (index_t r = rest; r < 8; ++r) dest[r] = 0.0;
        }
    }
}

// Per chunk of variables, rows in bands: the band's tile is filled once and
// its own column pairs run against it, the pair's values read from the
// band's tile itself; then the rows before the band, kFmaPartnerRows at a
// time, fill the partner tile, and each of its column pairs runs against
// every block of the band.
__attribute__((target("avx2,fma"))) void fma_path(const double *x, index_t n,
                                                  index_t m, double extra,
                                                  double *out) {
    unsigned char buffer[kFmaBuffer];
    double *band = reinterpret_cast<double *>(
        (reinterpret_cast<std::uintptr_t>(buffer) + 63) & ~std::uintptr_t(63));
    double *partner = band + kFmaBandRows * kFmaChunk;
    // Checkers such as valgrind run the multiply-adds about ten times
    // slower than the adds of the other paths: a stride of an eighth
    // (about 1 ms of work here, natively) keeps a call under them
    // interruptible within a second or so.
    InterruptThrottle throttle{kInterruptStride / 8};
    const index_t chunks = m > 0 ? (m + kFmaChunk - 1) / kFmaChunk : 1;
    for (index_t c = 0; c < chunks; ++c) {
        const index_t v0 = c * kFmaChunk;
        const index_t v1 = std::min(m, v0 + kFmaChunk);
        FmaBlock block{out, n, v1 - v0, 0, 0, 0, 0, 8, c == 0, c == chunks - 1,
                       extra};
        for (index_t top = 0; top < n; top += kFmaBandRows) {
            const index_t bottom = std::min(top + kFmaBandRows, n);
            fma_fill(x, n, top, bottom - top, v0, v1, band);
            // The pairs (j, j + 1) of rows base .. base + rows - 1 of
            // `tile`, j + 1 < bottom, each against the band's blocks from
            // the one holding row j + 1.
            auto run = [&](const double *tile, index_t base, index_t rows) {
                for (index_t j = base; j + 1 < base + rows && j + 1 < bottom;
                     j += 2) {
                    const index_t at = j - base;
                    const double *pair = tile + at / 8 * kFmaChunk * 8 + at % 8;
                    block.j = j;
                    index_t k = j + 1 > top ? (j + 1 - top) / 8 : 0;
                    for (index_t r0 = top + 8 * k; r0 < bottom; r0 += 8, ++k) {
                        const double *rows_k = band + k * kFmaChunk * 8;
                        block.r0 = r0;
                        if (r0 >= j + 2 && r0 + 8 <= bottom) {
                            fma_block<false>(rows_k, pair, &block);
                        } else {
                            block.lo0 = std::max<index_t>(0, j + 1 - r0);
                            block.lo1 = std::max<index_t>(0, j + 2 - r0);
                            block.hi = std::min<index_t>(8, bottom - r0);
                            fma_block<true>(rows_k, pair, &block);
                        }
                    }
                }
            };
            run(band, top, bottom - top);
            for (index_t j0 = 0; j0 < top; j0 += kFmaPartnerRows) {
                fma_fill(x, n, j0, kFmaPartnerRows, v0, v1, partner);
                run(partner, j0, kFmaPartnerRows);
            }
            throttle.add((bottom - top) * bottom * (v1 - v0));
        }
    }
    for (index_t j = 0; j < n; ++j) clear_upper(out, n, j);
}

#undef QUORVEL_ACCUMULATE

// --- Whole numbers -----------------------------------------------------------
//
// Most community matrices hold counts. When every value is a whole number
// from 0 to `bound` (below), every term and every partial sum of D and T is
// an integer of at most 2^53, so each double addition of the ordered loop is
// exact: D and T do not depend on the order of the additions, and integer
// arithmetic gives the same numbers. Then T is the sum of the two rows'
// totals, and D a sum of absolute differences of small integers, which the
// vector units add many to an instruction. The finishing step is the one of
// every other path (T + (c + c), the zero test, (D * 100) / T), so the cells
// come out with the same bits. A -0 in the data reads as 0, as it does in
// the ordered sums (+0 + -0 is +0, and |-0 - b| is |0 - b|).
//
// A call takes this path only after a scan has found every value to
// qualify; the scan stops at the first few values that hold one that does
// not (not whole, negative, NaN, infinite, above the bound), and the call
// goes to the real-valued path.
//
// The values are converted to lanes of 8 bits where the largest is at most
// 255, 16 bits where it is at most 32767, 32 bits otherwise, and laid out
// row by row in tiles: a band of rows over a chunk of variables, kTileBytes
// bytes per row, zero-padded (a zero in both rows adds nothing). The tiles
// live in one buffer on the stack (kWholeBuffer bytes, under 64 KB). The
// row totals live in the last column of the result, which lies entirely on
// or above the diagonal; between chunks a cell's difference sum waits in the
// cell itself as a 64-bit integer. The diagonal and the cells above it are
// cleared at the end.
//
// No lane can overflow: 8-bit differences are summed by vpsadbw/psadbw into
// 64-bit lanes; 16-bit differences (at most 32767) are summed in pairs into
// 32-bit lanes, at most 2 * 32767 per lane and step and at most kTileBytes
// / 16 steps per chunk, and widened to 64 bits at the end of every chunk;
// 32-bit differences go straight into 64-bit lanes.

using std::int32_t;
using std::int64_t;
using std::uint8_t;

constexpr index_t kTileBytes = 256;              // bytes of one row in a tile
constexpr index_t kBandRows = 128;               // rows of the band's tile
constexpr index_t kPadRows = 4;                  // read, never stored, by a
                                                 // band's last block
constexpr index_t kPartnerRows = 64;             // rows of an earlier band's tile
constexpr index_t kWholeBuffer =
    (kBandRows + kPadRows + kPartnerRows) * kTileBytes + 32;
static_assert(kWholeBuffer <= 64 * 1024, "the tiles must stay a small stack buffer");
static_assert(kBandRows % kPartnerRows == 0 && kPartnerRows % 2 == 0,
              "earlier bands split into whole partner tiles of paired rows");

constexpr double kTwo52 = 4503599627370496.0;    // 2^52
constexpr double kMaxInt32 = 2147483647.0;

// Largest value the path takes for m >= 1 variables: 2 * max * m <= 2^53,
// and every value fits a 32-bit lane.
inline double whole_bound(index_t m) {
    const double b = double((index_t(1) << 52) / m);
    return b < kMaxInt32 ? b : kMaxInt32;
}

// v is a whole number from 0 to bound (< 2^52): v + 2^52 rounds to an
// integer, so the round trip gives v back exactly when v is whole. NaN
// fails every comparison.
inline bool whole_value(double v, double bound) {
    return v >= 0.0 && v <= bound && (v + kTwo52) - kTwo52 == v;
}

// The largest of the count values at x, or -1 as soon as one of them does
// not qualify.
double scan_whole_tail(const double *x, index_t count, double bound,
                       double top) {
    for (index_t k = 0; k < count; ++k) {
        if (!whole_value(x[k], bound)) return -1.0;
        top = std::max(top, x[k]);
    }
    return top;
}

double scan_whole_sse2(const double *x, index_t count, double bound) {
    const __m128d big = _mm_set1_pd(kTwo52);
    const __m128d limit = _mm_set1_pd(bound);
    const __m128d zero = _mm_setzero_pd();
    __m128d hi = zero, lo = zero;
    auto whole = [&](__m128d v) {
        return _mm_cmpeq_pd(_mm_sub_pd(_mm_add_pd(v, big), big), v);
    };
    index_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m128d v0 = _mm_loadu_pd(x + k), v1 = _mm_loadu_pd(x + k + 2);
        const __m128d v2 = _mm_loadu_pd(x + k + 4), v3 = _mm_loadu_pd(x + k + 6);
        const __m128d w = _mm_and_pd(_mm_and_pd(whole(v0), whole(v1)),
                                     _mm_and_pd(whole(v2), whole(v3)));
        hi = _mm_max_pd(hi, _mm_max_pd(_mm_max_pd(v0, v1), _mm_max_pd(v2, v3)));
        lo = _mm_min_pd(lo, _mm_min_pd(_mm_min_pd(v0, v1), _mm_min_pd(v2, v3)));
        const __m128d ok = _mm_and_pd(
            w, _mm_and_pd(_mm_cmple_pd(hi, limit), _mm_cmpge_pd(lo, zero)));
        if (_mm_movemask_pd(ok) != 3) return -1.0;
    }
    double lanes[2];
    _mm_storeu_pd(lanes, hi);
    return scan_whole_tail(x + k, count - k, bound, std::max(lanes[0], lanes[1]));
}

__attribute__((target("avx2"), noinline)) double scan_whole_avx2(
    const double *x, index_t count, double bound) {
    const __m256d big = _mm256_set1_pd(kTwo52);
    const __m256d limit = _mm256_set1_pd(bound);
    const __m256d zero = _mm256_setzero_pd();
    __m256d hi = zero, lo = zero;
    auto whole = [&](__m256d v) __attribute__((target("avx2"))) {
        return _mm256_cmp_pd(_mm256_sub_pd(_mm256_add_pd(v, big), big), v,
                             _CMP_EQ_OQ);
    };
    index_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256d v0 = _mm256_loadu_pd(x + k);
        const __m256d v1 = _mm256_loadu_pd(x + k + 4);
        const __m256d v2 = _mm256_loadu_pd(x + k + 8);
        const __m256d v3 = _mm256_loadu_pd(x + k + 12);
        const __m256d w = _mm256_and_pd(_mm256_and_pd(whole(v0), whole(v1)),
                                        _mm256_and_pd(whole(v2), whole(v3)));
        hi = _mm256_max_pd(hi, _mm256_max_pd(_mm256_max_pd(v0, v1),
                                             _mm256_max_pd(v2, v3)));
        lo = _mm256_min_pd(lo, _mm256_min_pd(_mm256_min_pd(v0, v1),
                                             _mm256_min_pd(v2, v3)));
        const __m256d ok = _mm256_and_pd(
            w, _mm256_and_pd(_mm256_cmp_pd(hi, limit, _CMP_LE_OQ),
                             _mm256_cmp_pd(lo, zero, _CMP_GE_OQ)));
        if (_mm256_movemask_pd(ok) != 15) return -1.0;
    }
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(hi),
                                    _mm256_extractf128_pd(hi, 1));
    const double top = std::max(_mm_cvtsd_f64(half),
                                _mm_cvtsd_f64(_mm_unpackhi_pd(half, half)));
    return scan_whole_tail(x + k, count - k, bound, top);
}

// What a block of cells needs besides its rows.
struct WholeBlock {
    index_t stride;       // lanes between the rows of a tile
    index_t steps;        // 32-byte (AVX2) or 16-byte (SSE2) steps per row
    index_t n;            // rows of the data, so columns of the result
    index_t live;         // rows of the block that carry cells, 1 to 4
    bool first, last;     // difference sums start at 0 / cells are finished
    double extra;         // c + c
};

constexpr std::int64_t kTwo52Bits = 0x4330000000000000;  // the bits of 2^52

// Adds the absolute differences of the lanes of a and v to the sums s:
// 8-bit lanes in groups of 8 into 64-bit sums, 16-bit lanes in pairs into
// 32-bit sums, 32-bit lanes into 64-bit sums. k is the lane type's one
// constant: 16-bit ones to add pairs with, or the low 32 bits of a 64-bit
// lane.
template <class Lane>
inline __m256i avx2_lane_constant() __attribute__((target("avx2")));
template <class Lane>
inline __m256i avx2_lane_constant() {
    return sizeof(Lane) == 2 ? _mm256_set1_epi16(1)
                             : _mm256_set1_epi64x(0xffffffff);
}

template <class Lane>
__attribute__((target("avx2"), always_inline)) inline void avx2_add_diff(
    __m256i &s, __m256i a, __m256i v, __m256i k) {
    if (sizeof(Lane) == 1) {
        s = _mm256_add_epi64(s, _mm256_sad_epu8(a, v));
    } else if (sizeof(Lane) == 2) {
        const __m256i d = _mm256_abs_epi16(_mm256_sub_epi16(a, v));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(d, k));
    } else {
        const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(a, v));
        s = _mm256_add_epi64(_mm256_add_epi64(s, _mm256_srli_epi64(d, 32)),
                             _mm256_and_si256(d, k));
    }
}

// The sums of four rows against one row j: adds them up per row (lane r of
// the total = the lanes of s_r added up), adds the part that waits in the
// cells, and either puts the new part back or finishes the cells.
template <class Lane>
__attribute__((target("avx2"), always_inline)) inline void avx2_whole_cells(
    __m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i mask,
    double *dest, const double *isums, const double *jsum,
    const WholeBlock &b) {
    if (sizeof(Lane) == 2) {   // 32-bit sums to 64 bits
        const __m256i low = _mm256_set1_epi64x(0xffffffff);
        s0 = _mm256_add_epi64(_mm256_and_si256(s0, low), _mm256_srli_epi64(s0, 32));
        s1 = _mm256_add_epi64(_mm256_and_si256(s1, low), _mm256_srli_epi64(s1, 32));
        s2 = _mm256_add_epi64(_mm256_and_si256(s2, low), _mm256_srli_epi64(s2, 32));
        s3 = _mm256_add_epi64(_mm256_and_si256(s3, low), _mm256_srli_epi64(s3, 32));
    }
    const __m256i s01 = _mm256_add_epi64(_mm256_unpacklo_epi64(s0, s1),
                                         _mm256_unpackhi_epi64(s0, s1));
    const __m256i s23 = _mm256_add_epi64(_mm256_unpacklo_epi64(s2, s3),
                                         _mm256_unpackhi_epi64(s2, s3));
    __m256i sum = _mm256_add_epi64(_mm256_permute2x128_si256(s01, s23, 0x20),
                                   _mm256_permute2x128_si256(s01, s23, 0x31));
    long long *partial = reinterpret_cast<long long *>(dest);
    if (!b.first) sum = _mm256_add_epi64(sum, _mm256_maskload_epi64(partial, mask));
    if (!b.last) {
        _mm256_maskstore_epi64(partial, mask, sum);
        return;
    }
    // D <= 2^52 to double: with the bits of 2^52 or-ed in, the double is
    // 2^52 + D (D = 2^52 gives 2^53), and subtracting 2^52 is exact.
    const __m256d diff = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(sum, _mm256_set1_epi64x(kTwo52Bits))),
        _mm256_set1_pd(kTwo52));
    const __m256d total = _mm256_add_pd(
        _mm256_add_pd(_mm256_maskload_pd(isums, mask), _mm256_broadcast_sd(jsum)),
        _mm256_set1_pd(b.extra));
    const __m256d cell =
        _mm256_div_pd(_mm256_mul_pd(diff, _mm256_set1_pd(100.0)), total);
    _mm256_maskstore_pd(
        dest, mask,
        _mm256_andnot_pd(_mm256_cmp_pd(total, _mm256_setzero_pd(), _CMP_EQ_OQ), cell));
}

#define QUORVEL_WHOLE_ARGS                                                   \
    const Lane *irows, const Lane *jrows, double *cells, const double *isums, \
        const double *jsums, const WholeBlock *block

// AVX2. Cells (i .. i + live - 1, j) and, with Cols = 2, the same rows of
// column j + 1, from i's rows in irows and j's rows in jrows (irows has 4
// readable rows, jrows Cols). cells points at cell (i, j); isums and jsums
// at the totals of rows i and j. Out of line, like avx2_block, so that the
// eight sums, the loaded rows and the constants fit the sixteen registers.
template <class Lane, int Cols>
__attribute__((target("avx2"), noinline)) void avx2_whole_block(
    QUORVEL_WHOLE_ARGS) {
    const WholeBlock &b = *block;
    const __m256i k = avx2_lane_constant<Lane>();
    __m256i s00 = _mm256_setzero_si256(), s10 = s00, s20 = s00, s30 = s00;
    __m256i s01 = s00, s11 = s00, s21 = s00, s31 = s00;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(irows);
    const unsigned char *jp = reinterpret_cast<const unsigned char *>(jrows);
    const index_t row = b.stride * index_t(sizeof(Lane));
    auto load = [&](const unsigned char *p) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    };
    for (index_t step = 0; step < b.steps; ++step, ip += 32, jp += 32) {
        const __m256i a0 = load(jp);
        const __m256i a1 = Cols == 2 ? load(jp + row) : a0;
        __m256i v = load(ip);
        avx2_add_diff<Lane>(s00, a0, v, k);
        if (Cols == 2) avx2_add_diff<Lane>(s01, a1, v, k);
        v = load(ip + row);
        avx2_add_diff<Lane>(s10, a0, v, k);
        if (Cols == 2) avx2_add_diff<Lane>(s11, a1, v, k);
        v = load(ip + 2 * row);
        avx2_add_diff<Lane>(s20, a0, v, k);
        if (Cols == 2) avx2_add_diff<Lane>(s21, a1, v, k);
        v = load(ip + 3 * row);
        avx2_add_diff<Lane>(s30, a0, v, k);
        if (Cols == 2) avx2_add_diff<Lane>(s31, a1, v, k);
    }
    const __m256i mask = lane_mask(b.live);
    avx2_whole_cells<Lane>(s00, s10, s20, s30, mask, cells, isums, jsums, b);
    if (Cols == 2) {
        avx2_whole_cells<Lane>(s01, s11, s21, s31, mask, cells + b.n, isums,
                               jsums + 1, b);
    }
}

// SSE2: the same, with 2 lanes of 64 bits to a register.
template <class Lane>
inline void sse2_add_diff(__m128i &s, __m128i a, __m128i v, __m128i ones,
                          __m128i low) {
    if (sizeof(Lane) == 1) {
        s = _mm_add_epi64(s, _mm_sad_epu8(a, v));
    } else if (sizeof(Lane) == 2) {
        // Both values lie in 0 .. 32767, so max - min is the difference.
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(a, v), _mm_min_epi16(a, v));
        s = _mm_add_epi32(s, _mm_madd_epi16(d, ones));
    } else {
        const __m128i t = _mm_sub_epi32(a, v);
        const __m128i sign = _mm_srai_epi32(t, 31);
        const __m128i d = _mm_sub_epi32(_mm_xor_si128(t, sign), sign);
        s = _mm_add_epi64(_mm_add_epi64(s, _mm_srli_epi64(d, 32)),
                          _mm_and_si128(d, low));
    }
}

// Two rows' sums against one row j, as avx2_whole_cells; live is 1 or 2.
template <class Lane>
inline void sse2_whole_cells(__m128i s0, __m128i s1, index_t live,
                             __m128i low, double *dest, const double *isums,
                             const double *jsum, const WholeBlock &b) {
    if (sizeof(Lane) == 2) {
        s0 = _mm_add_epi64(_mm_and_si128(s0, low), _mm_srli_epi64(s0, 32));
        s1 = _mm_add_epi64(_mm_and_si128(s1, low), _mm_srli_epi64(s1, 32));
    }
    __m128i sum = _mm_add_epi64(_mm_unpacklo_epi64(s0, s1),
                                _mm_unpackhi_epi64(s0, s1));
    __m128i *partial = reinterpret_cast<__m128i *>(dest);
    if (!b.first) {
        sum = _mm_add_epi64(sum, live == 2 ? _mm_loadu_si128(partial)
                                           : _mm_loadl_epi64(partial));
    }
    if (!b.last) {
        if (live == 2) {
            _mm_storeu_si128(partial, sum);
        } else {
            _mm_storel_epi64(partial, sum);
        }
        return;
    }
    const __m128d diff = _mm_sub_pd(
        _mm_castsi128_pd(_mm_or_si128(sum, _mm_set1_epi64x(kTwo52Bits))),
        _mm_set1_pd(kTwo52));
    const __m128d isum = live == 2 ? _mm_loadu_pd(isums) : _mm_load_sd(isums);
    const __m128d total = _mm_add_pd(_mm_add_pd(isum, _mm_set1_pd(*jsum)),
                                     _mm_set1_pd(b.extra));
    const __m128d cell =
        _mm_andnot_pd(_mm_cmpeq_pd(total, _mm_setzero_pd()),
                      _mm_div_pd(_mm_mul_pd(diff, _mm_set1_pd(100.0)), total));
    if (live == 2) {
        _mm_storeu_pd(dest, cell);
    } else {
        _mm_store_sd(dest, cell);
    }
}

template <class Lane, int Cols>
__attribute__((noinline)) void sse2_whole_block(QUORVEL_WHOLE_ARGS) {
    const WholeBlock &b = *block;
    const __m128i low = _mm_set1_epi64x(0xffffffff);
    const __m128i ones = _mm_set1_epi16(1);
    __m128i s00 = _mm_setzero_si128(), s10 = s00, s20 = s00, s30 = s00;
    __m128i s01 = s00, s11 = s00, s21 = s00, s31 = s00;
    const unsigned char *ip = reinterpret_cast<const unsigned char *>(irows);
    const unsigned char *jp = reinterpret_cast<const unsigned char *>(jrows);
    const index_t row = b.stride * index_t(sizeof(Lane));
    auto load = [&](const unsigned char *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    for (index_t k = 0; k < b.steps; ++k, ip += 16, jp += 16) {
        const __m128i a0 = load(jp);
        const __m128i a1 = Cols == 2 ? load(jp + row) : a0;
        __m128i v = load(ip);
        sse2_add_diff<Lane>(s00, a0, v, ones, low);
        if (Cols == 2) sse2_add_diff<Lane>(s01, a1, v, ones, low);
        v = load(ip + row);
        sse2_add_diff<Lane>(s10, a0, v, ones, low);
        if (Cols == 2) sse2_add_diff<Lane>(s11, a1, v, ones, low);
        v = load(ip + 2 * row);
        sse2_add_diff<Lane>(s20, a0, v, ones, low);
        if (Cols == 2) sse2_add_diff<Lane>(s21, a1, v, ones, low);
        v = load(ip + 3 * row);
        sse2_add_diff<Lane>(s30, a0, v, ones, low);
        if (Cols == 2) sse2_add_diff<Lane>(s31, a1, v, ones, low);
    }
    const index_t upper = b.live - 2;   // live rows among the last two
    sse2_whole_cells<Lane>(s00, s10, std::min<index_t>(b.live, 2), low, cells,
                           isums, jsums, b);
    if (upper > 0) {
        sse2_whole_cells<Lane>(s20, s30, std::min<index_t>(upper, 2), low,
                               cells + 2, isums + 2, jsums, b);
    }
    if (Cols == 2) {
        double *next = cells + b.n;
        sse2_whole_cells<Lane>(s01, s11, std::min<index_t>(b.live, 2), low, next,
                               isums, jsums + 1, b);
        if (upper > 0) {
            sse2_whole_cells<Lane>(s21, s31, std::min<index_t>(upper, 2), low,
                                   next + 2, isums + 2, jsums + 1, b);
        }
    }
}

#undef QUORVEL_WHOLE_ARGS

// Converting rows to tiles. The values are whole numbers from 0 to below
// 2^31, so the low 32 bits of v + 2^52 are v itself; the fill routines put
// the values of 8 / sizeof(Lane) consecutive variables of one row into one
// 64-bit word and store it at once. Each row's values are also added to its
// total: whole numbers whose sums stay below 2^53 add exactly in any order.

// Rows 0 .. rows - 1 (a multiple of 4) and variables 0 .. cols - 1 (a
// multiple of 8 / sizeof(Lane)) of x, a column-major matrix with n rows,
// into tile rows of `width` lanes; with sums given, adds each row's values
// to its total, or sets the total at the first chunk.
template <class Lane>
__attribute__((target("avx2"), noinline)) void avx2_fill(
    const double *x, index_t n, index_t rows, index_t cols, index_t width,
    Lane *tile, double *sums, bool first) {
    constexpr int group = 8 / sizeof(Lane);
    constexpr int bits = 8 * sizeof(Lane);
    const __m256d big = _mm256_set1_pd(kTwo52);
    const __m256i mask = _mm256_set1_epi64x((std::int64_t(1) << bits) - 1);
    for (index_t r = 0; r < rows; r += 4) {
        __m256d total = sums != nullptr && !first ? _mm256_loadu_pd(sums + r)
                                                  : _mm256_setzero_pd();
        Lane *dest = tile + r * width;
        for (index_t v = 0; v < cols; v += group) {
            const double *p = x + v * n + r;
            __m256i word = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int k = 0; k < group; ++k) {
                const __m256d value = _mm256_loadu_pd(p + k * n);
                total = _mm256_add_pd(total, value);
                const __m256i low = _mm256_and_si256(
                    _mm256_castpd_si256(_mm256_add_pd(value, big)), mask);
                word = _mm256_or_si256(word, _mm256_slli_epi64(low, bits * k));
            }
            const __m128i w01 = _mm256_castsi256_si128(word);
            const __m128i w23 = _mm256_extracti128_si256(word, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + v), w01);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + width + v),
                             _mm_unpackhi_epi64(w01, w01));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + 2 * width + v), w23);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + 3 * width + v),
                             _mm_unpackhi_epi64(w23, w23));
        }
        if (sums != nullptr) _mm256_storeu_pd(sums + r, total);
    }
}

// SSE2: the same, two rows to a register.
template <class Lane>
__attribute__((noinline)) void sse2_fill(const double *x, index_t n,
                                         index_t rows, index_t cols,
                                         index_t width, Lane *tile,
                                         double *sums, bool first) {
    constexpr int group = 8 / sizeof(Lane);
    constexpr int bits = 8 * sizeof(Lane);
    const __m128d big = _mm_set1_pd(kTwo52);
    const __m128i mask = _mm_set1_epi64x((std::int64_t(1) << bits) - 1);
    for (index_t r = 0; r < rows; r += 2) {
        __m128d total = sums != nullptr && !first ? _mm_loadu_pd(sums + r)
                                                  : _mm_setzero_pd();
        Lane *dest = tile + r * width;
        for (index_t v = 0; v < cols; v += group) {
            const double *p = x + v * n + r;
            __m128i word = _mm_setzero_si128();
#pragma GCC unroll 8
            for (int k = 0; k < group; ++k) {
                const __m128d value = _mm_loadu_pd(p + k * n);
                total = _mm_add_pd(total, value);
                const __m128i low =
                    _mm_and_si128(_mm_castpd_si128(_mm_add_pd(value, big)), mask);
                word = _mm_or_si128(word, _mm_slli_epi64(low, bits * k));
            }
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + v), word);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + width + v),
                             _mm_unpackhi_epi64(word, word));
        }
        if (sums != nullptr) _mm_storeu_pd(sums + r, total);
    }
}

// Rows r0 .. r0 + rows - 1 over variables v0 .. v1 - 1 into a tile of
// `width` lanes per row, zeros after the chunk's variables and in `pad`
// more rows; the bulk by the instruction set's fill, the edges here.
template <class Isa, class Lane>
void fill_tile(const double *x, index_t n, index_t r0, index_t rows,
               index_t v0, index_t v1, index_t width, index_t pad, Lane *tile,
               double *sums, bool first) {
    constexpr index_t group = 8 / sizeof(Lane);
    const index_t cols = v1 - v0;
    const index_t grouped = cols / group * group;
    const index_t bulk = rows / Isa::fill_rows * Isa::fill_rows;
    const double *base = x + v0 * n + r0;
    Isa::template fill<Lane>(base, n, bulk, grouped, width, tile, sums, first);
    for (index_t r = 0; r < rows; ++r) {
        const index_t from = r < bulk ? grouped : 0;
        double total = sums == nullptr || (first && r >= bulk) ? 0.0 : sums[r];
        for (index_t v = from; v < cols; ++v) {
            const double value = base[v * n + r];
            tile[r * width + v] = Lane(int32_t(value));
            total += value;
        }
        for (index_t v = cols; v < width; ++v) tile[r * width + v] = 0;
        if (sums != nullptr) sums[r] = total;
    }
    for (index_t k = 0; k < pad * width; ++k) tile[rows * width + k] = 0;
}

struct Avx2Whole {
    static constexpr index_t step_bytes = 32;
    static constexpr index_t fill_rows = 4;
    template <class Lane>
    static void fill(const double *x, index_t n, index_t rows, index_t cols,
                     index_t width, Lane *tile, double *sums, bool first) {
        avx2_fill<Lane>(x, n, rows, cols, width, tile, sums, first);
    }
    template <class Lane, int Cols>
    static void block(const Lane *irows, const Lane *jrows, double *cells,
                      const double *isums, const double *jsums,
                      const WholeBlock *b) {
        if (sizeof(Lane) == 2 && Cols == 2) {
            // Two passes of one column: the 16-bit steps need a register
            // more per cell than the sixteen can give eight cells.
            avx2_whole_block<Lane, 1>(irows, jrows, cells, isums, jsums, b);
            avx2_whole_block<Lane, 1>(irows, jrows + b->stride, cells + b->n,
                                      isums, jsums + 1, b);
        } else {
            avx2_whole_block<Lane, Cols>(irows, jrows, cells, isums, jsums, b);
        }
    }
};

struct Sse2Whole {
    static constexpr index_t step_bytes = 16;
    static constexpr index_t fill_rows = 2;
    template <class Lane>
    static void fill(const double *x, index_t n, index_t rows, index_t cols,
                     index_t width, Lane *tile, double *sums, bool first) {
        sse2_fill<Lane>(x, n, rows, cols, width, tile, sums, first);
    }
    template <class Lane, int Cols>
    static void block(const Lane *irows, const Lane *jrows, double *cells,
                      const double *isums, const double *jsums,
                      const WholeBlock *b) {
        sse2_whole_block<Lane, Cols>(irows, jrows, cells, isums, jsums, b);
    }
};

// Per chunk of variables, rows in bands of kBandRows: the band's tile is
// filled once (adding to the row totals), its own pairs are done, then every
// earlier band, kPartnerRows rows at a time, is filled into the second tile
// and paired with it. Pairs are taken as a column pair (j, j + 1) against
// blocks of 4 rows i; within the band the blocks start at row j + 1, so
// the block also writes the diagonal cell (j + 1, j + 1), which is free and
// cleared at the end, except where j + 1 is the last row, whose column
// holds the totals: there column j goes alone.
template <class Isa, class Lane>
void whole_tiles(const double *x, index_t n, index_t m, double extra,
                 double *out) {
    unsigned char buffer[kWholeBuffer];
    Lane *band = reinterpret_cast<Lane *>(
        (reinterpret_cast<std::uintptr_t>(buffer) + 31) & ~std::uintptr_t(31));
    Lane *partner = band + (kBandRows + kPadRows) * (kTileBytes / sizeof(Lane));
    double *sums = out + (n - 1) * n;
    constexpr index_t per_chunk = kTileBytes / sizeof(Lane);
    constexpr index_t per_step = 32 / sizeof(Lane);
    InterruptThrottle throttle;
    const index_t chunks = (m + per_chunk - 1) / per_chunk;
    for (index_t chunk = 0; chunk < chunks; ++chunk) {
        const index_t v0 = chunk * per_chunk;
        const index_t v1 = std::min(m, v0 + per_chunk);
        const index_t width = (v1 - v0 + per_step - 1) / per_step * per_step;
        WholeBlock block{width, width * index_t(sizeof(Lane)) / Isa::step_bytes,
                         n, 4, chunk == 0, chunk == chunks - 1, extra};
        for (index_t i0 = 0; i0 < n; i0 += kBandRows) {
            const index_t i1 = std::min(n, i0 + kBandRows);
            fill_tile<Isa>(x, n, i0, i1 - i0, v0, v1, width, kPadRows, band,
                      sums + i0, block.first);
            auto run = [&](const Lane *jrows, index_t j, bool pair, index_t s) {
                for (; s < i1; s += 4) {
                    block.live = std::min<index_t>(4, i1 - s);
                    const Lane *irows = band + (s - i0) * width;
                    double *cells = out + j * n + s;
                    if (pair) {
                        Isa::template block<Lane, 2>(irows, jrows, cells, sums + s,
                                                     sums + j, &block);
                    } else {
                        Isa::template block<Lane, 1>(irows, jrows, cells, sums + s,
                                                     sums + j, &block);
                    }
                }
            };
            for (index_t j = i0; j + 1 < i1; j += 2) {
                run(band + (j - i0) * width, j, j + 1 < n - 1, j + 1);
            }
            for (index_t j0 = 0; j0 < i0; j0 += kPartnerRows) {
                const index_t j1 = std::min(i0, j0 + kPartnerRows);
                fill_tile<Isa>(x, n, j0, j1 - j0, v0, v1, width, 0, partner,
                          nullptr, false);
                for (index_t j = j0; j < j1; j += 2) {
                    run(partner + (j - j0) * width, j, j + 1 < j1, i0);
                }
            }
            throttle.add((i1 - i0) * i1 * (v1 - v0));
        }
    }
    for (index_t j = 0; j < n; ++j) clear_upper(out, n, j);
}

// The whole-number path on the given instruction set, if the data qualify.
template <class Isa>
bool whole_path(const double *x, index_t n, index_t m, double extra,
                double *out, double (*scan)(const double *, index_t, double)) {
    if (n < 2 || m < 1) return false;
    const double top = scan(x, n * m, whole_bound(m));
    if (top < 0.0) return false;
    if (top <= 255.0) {
        whole_tiles<Isa, uint8_t>(x, n, m, extra, out);
    } else if (top <= 32767.0) {
        whole_tiles<Isa, std::int16_t>(x, n, m, extra, out);
    } else {
        whole_tiles<Isa, int32_t>(x, n, m, extra, out);
    }
    return true;
}

#endif  // QUORVEL_X86_64

#ifndef QUORVEL_BRAYCURTIS_PATH
#define QUORVEL_BRAYCURTIS_PATH 2
#endif
#ifndef QUORVEL_BRAYCURTIS_WHOLE
#define QUORVEL_BRAYCURTIS_WHOLE 1
#endif
#ifndef QUORVEL_BRAYCURTIS_FMA
#define QUORVEL_BRAYCURTIS_FMA 1
#endif
constexpr bool kWholePath = QUORVEL_BRAYCURTIS_WHOLE != 0;
constexpr bool kFmaPath = QUORVEL_BRAYCURTIS_FMA != 0;

}  // namespace

void braycurtis_matrix(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                       double c, double *out) {
    const double extra = c + c;
#ifdef QUORVEL_X86_64
#if QUORVEL_BRAYCURTIS_PATH >= 2
    if (__builtin_cpu_supports("avx2")) {
        if (!(kWholePath &&
              whole_path<Avx2Whole>(x, n, m, extra, out, scan_whole_avx2))) {
            // Fewer rows than one band: the tiles do not pay for their
            // copies, and the blocks starting at the diagonal waste lanes.
            if (kFmaPath && n >= kFmaBandRows && __builtin_cpu_supports("fma")) {
                fma_path(x, n, m, extra, out);
            } else {
                avx2_path(x, n, m, extra, out);
            }
        }
        return;
    }
#endif
#if QUORVEL_BRAYCURTIS_PATH >= 1
    if (!(kWholePath &&
          whole_path<Sse2Whole>(x, n, m, extra, out, scan_whole_sse2))) {
        sse2_path(x, n, m, extra, out);
    }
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
