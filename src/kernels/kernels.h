// Pointer kernels behind the .Call entry points. They take plain arrays and
// 64-bit counts and call nothing in R except R's random number generator
// (the permutation) and, now and then in long loops, R_CheckUserInterrupt
// (interrupt.h). The entry points in the same folder read, check, allocate
// and protect, then call these.
#ifndef QUORVEL_KERNELS_KERNELS_H
#define QUORVEL_KERNELS_KERNELS_H

#include <cstddef>

namespace quorvel {

// Bray-Curtis dissimilarity x 100 between every pair of the n rows of the
// column-major n x m matrix x, with c added twice to every denominator.
// Cell (i, j), i > j, of the n x n matrix out receives the pair's value;
// the diagonal and the cells above it are set to 0.
void braycurtis_matrix(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                       double c, double *out);

// Permutes each column of the column-major n x m matrix x independently into
// out, drawing from R's generator through shuffle, one column after the
// other. pool is scratch space for n doubles. n and m are at most INT_MAX,
// as R's extents are: shuffle takes 32-bit counts.
void permute_columns(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                     double *out, double *pool);

// Adds the values of one profile array (its elements 0, 2, ..., 2L - 2) into
// sum[0 .. L-1].
void add_profile(const double *profile, std::ptrdiff_t L, double *sum);

// Sum over i < L of |profile[2i] - average[i]|, accumulated in order.
double profile_distance(const double *profile, const double *average,
                        std::ptrdiff_t L);

}  // namespace quorvel

#endif
