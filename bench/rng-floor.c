/* Benchmark-only helper, never part of the package: the least work any
 * column permutation that loads and stores R's generator state around
 * every draw can do, n * m rounds of GetRNGstate; unif_rand; PutRNGstate. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>

SEXP rng_floor(SEXP draws_arg) {
    double draws = asReal(draws_arg), sum = 0.0;
    for (double k = 0; k < draws; ++k) {
        GetRNGstate();
        sum += unif_rand();
        PutRNGstate();
    }
    return ScalarReal(sum);
}
