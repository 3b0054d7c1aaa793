// braycurtis_matrix for data of small whole numbers (counts), on AVX2 and
// on SSE2: the values as 8-, 16- or 32-bit integer lanes, the difference
// sums D in integer arithmetic, many terms to an instruction, and the
// totals T from per-row sums.
//
// Why the bits are the scalar order's. Most community matrices hold
// counts. When every value is a whole number from 0 to `bound` (below),
// every term and every partial sum of D and T is an integer of at most
// 2^53, so each double addition of the ordered loop is exact: D and T do
// not depend on the order of the additions, and integer arithmetic gives
// the same numbers. Then T is the sum of the two rows' totals, and D a sum
// of absolute differences of small integers, which the vector units add
// many to an instruction. The finishing step is the one of every other
// path (T + (c + c), the zero test, (D * 100) / T), so the cells come out
// with the same bits. A -0 in the data reads as 0, as it does in the
// ordered sums (+0 + -0 is +0, and |-0 - b| is |0 - b|).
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
#include <algorithm>
#include <cstdint>

#include "braycurtis.h"
#include "interrupt.h"

#ifdef QUORVEL_X86_64

namespace quorvel {
namespace braycurtis_paths {

namespace {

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
    InterruptThrottle throttle(kInterruptStride);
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

}  // namespace

bool whole_path_avx2(const double *x, index_t n, index_t m, double extra,
                     double *out) {
    return whole_path<Avx2Whole>(x, n, m, extra, out, scan_whole_avx2);
}

bool whole_path_sse2(const double *x, index_t n, index_t m, double extra,
                     double *out) {
    return whole_path<Sse2Whole>(x, n, m, extra, out, scan_whole_sse2);
}

}  // namespace braycurtis_paths
}  // namespace quorvel

#endif  // QUORVEL_X86_64
