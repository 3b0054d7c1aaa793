// braycurtis_matrix on AVX2, for real values (any doubles), in two forms:
// avx2_path adds on the adders alone; fma_path, where the processor has
// FMA too, adds the running sums on the multiply-add units and reads its
// rows from tiles repacked on the stack. Both compute blocks of 8 rows i by
// 2 columns j, each cell's two sums in one lane of a register, and take the
// variables in chunks, keeping the running sums in the result between
// chunks.
//
// Why the bits are the scalar order's: lane k of a register carries the
// sums of one cell and, per variable, does what accumulate_pair does for
// that cell: |a - b| (the subtraction, then the sign bit cleared, which is
// fabs) added to D, a + b formed first and then added to T, variables in
// order, same operands on the same sides. Between chunks a sum is stored
// as the double it is and loaded back, which changes no bit, and the next
// chunk goes on from the next variable. The one multiply-add, fma(y, 1, s),
// rounds y * 1 + s once, and y * 1 is y exactly, so it gives the bits of
// y + s (see the FMA form below). The finishing step, finish_cells, is
// finish_cell's in four lanes: T + extra, then (D * 100) / T, with the cell
// set to +0 where T + extra compares equal to 0. The cell (j + 1, j) of
// the plain form goes through accumulate_pair and finish_cell themselves.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "braycurtis.h"
#include "interrupt.h"

#ifdef QUORVEL_X86_64

namespace quorvel {
namespace braycurtis_paths {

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

namespace {

constexpr index_t kChunk = 128;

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

}  // namespace

// Per chunk of variables, rows in bands; per band, every column pair with
// cells there runs against the band's rows in blocks of 8, so the pair's
// values come from memory once per band and the band's from cache.
__attribute__((target("avx2"))) void avx2_path(const double *x, index_t n,
                                               index_t m, double extra,
                                               double *out) {
    InterruptThrottle throttle(kInterruptStride);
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

namespace {

constexpr index_t kFmaChunk = 128;             // variables of a tile
constexpr index_t kFmaBandRows = kFmaMinRows;  // rows of the band tile
constexpr index_t kFmaPartnerRows = 8;         // rows of the partner tile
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
}  // namespace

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
    InterruptThrottle throttle(kInterruptStride / 8);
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

}  // namespace braycurtis_paths
}  // namespace quorvel

#endif  // QUORVEL_X86_64
