/* Test-only uniform generator for R's "user-supplied" RNG kind.
 *
 * It returns a scripted sequence of values (cycling when it runs out) and
 * counts the draws, so the tests can drive quorvel's permutation through
 * R's own generator mechanism with draws of their choosing. It also lets
 * the tests call the library's plain `shuffle` export directly. Built by
 * the tests with R CMD SHLIB; never part of the package. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>

#define MAX_SCRIPT 65536

static double script[MAX_SCRIPT];
static int script_length = 0;
static int script_next = 0;
static int draws = 0;
static double drawn;

double *user_unif_rand(void) {
    drawn = script_length > 0 ? script[script_next] : 0.5;
    if (script_length > 0) script_next = (script_next + 1) % script_length;
    ++draws;
    return &drawn;
}

SEXP scripted_set(SEXP u) {
    R_xlen_t len = XLENGTH(u);
    if (TYPEOF(u) != REALSXP || len > MAX_SCRIPT) error("bad script");
    memcpy(script, REAL(u), (size_t) len * sizeof(double));
    script_length = (int) len;
    script_next = 0;
    draws = 0;
    return R_NilValue;
}

SEXP scripted_draws(void) { return ScalarInteger(draws); }

typedef void (*shuffle_fn)(int, double *, double *, int);

/* Calls shuffle(n, result, pool, column) where result is placed so that
 * its column `column` is the returned vector: the offset n * column is
 * never formed here as a 32-bit product, so a shuffle that forms it in 32
 * bits writes elsewhere. */
SEXP call_shuffle(SEXP fn, SEXP values, SEXP column_arg) {
    shuffle_fn shuffle = (shuffle_fn) R_ExternalPtrAddrFn(fn);
    int n = (int) XLENGTH(values);
    int column = asInteger(column_arg);
    SEXP out = PROTECT(allocVector(REALSXP, n));
    double *pool = (double *) R_alloc((size_t) (n > 0 ? n : 1), sizeof(double));
    memcpy(pool, REAL(values), (size_t) n * sizeof(double));
    for (int i = 0; i < n; ++i) REAL(out)[i] = -1.0;
    uintptr_t base = (uintptr_t) REAL(out) -
                     (uintptr_t) ((uint64_t) n * (uint64_t) column * sizeof(double));
    shuffle(n, (double *) base, pool, column);
    UNPROTECT(1);
    return out;
}
