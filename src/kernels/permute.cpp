#include <cstring>

#include "binding/entry.h"
#include "exports.h"
#include "interrupt.h"
#include "kernels.h"

namespace {

// The pool slot for a draw u among r remaining values: r * u truncated.
// R's own generators never return u outside [0, 1), but a user-supplied
// generator can; an index outside the pool would then read and write past
// it, so such a draw is held to the nearest live slot.
inline int draw_index(int remaining, double u) {
    const double scaled = static_cast<double>(remaining) * u;
    if (scaled >= 0.0 && scaled < remaining) return static_cast<int>(scaled);
    return scaled >= remaining ? remaining - 1 : 0;
}

}  // namespace

// Draws the n values in pool, without replacement, into column `column` of
// the n-row column-major matrix result: one R draw per value, the last
// remaining value moved into each hole. The pool is consumed. The generator
// state is loaded and saved around every single draw, so the draws are a
// plain continuation of R's stream however the caller interleaves them.
QUORVEL_EXPORT void shuffle(int n, double *result, double *pool, int column) {
    double *out = result + static_cast<std::ptrdiff_t>(n) * column;
    for (int s = 0; s < n; ++s) {
        const int remaining = n - s;
        GetRNGstate();
        const double u = unif_rand();
        PutRNGstate();
        const int k = draw_index(remaining, u);
        out[s] = pool[k];
        pool[k] = pool[remaining - 1];
    }
}

namespace quorvel {

void permute_columns(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                     double *out, double *pool) {
    // Look at R's interrupt flag after every 2^16 draws or so (a
    // millisecond or two), between columns. The pool comes from R_alloc
    // and is released with the call, an interrupt included.
    InterruptThrottle throttle(std::ptrdiff_t(1) << 16);
    for (std::ptrdiff_t v = 0; v < m; ++v) {
        throttle.add(n);
        std::memcpy(pool, x + n * v,
                    static_cast<std::size_t>(n) * sizeof(double));
        // shuffle takes the 32-bit counts of its contract; n and the column
        // number are R extents, so they fit.
        shuffle(static_cast<int>(n), out, pool, static_cast<int>(v));
    }
}

}  // namespace quorvel

// .Call("columnPermuter", x, n, m): a copy of x, read as an n x m matrix,
// with the values of every column in an independent random order.
QUORVEL_EXPORT SEXP columnPermuter(SEXP x, SEXP n_arg, SEXP m_arg) {
    static const char entry[] = "columnPermuter";
    const int n = quorvel::read_extent(n_arg, entry, "n");
    const int m = quorvel::read_extent(m_arg, entry, "m");

    int nprotect = 0;
    SEXP data = PROTECT(quorvel::read_data_matrix(x, n, m, entry));
    ++nprotect;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, m));
    ++nprotect;

    // R_alloc memory is released when .Call returns, by any path, an R error
    // in the middle of the draws included.
    if (n > 0 && m > 0) {
        double *pool = reinterpret_cast<double *>(R_alloc(n, sizeof(double)));
        quorvel::permute_columns(REAL(data), n, m, REAL(result), pool);
    }

    UNPROTECT(nprotect);
    return result;
}
