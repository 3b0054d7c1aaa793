#include <cmath>

#include "binding/entry.h"
#include "exports.h"
#include "kernels.h"

namespace quorvel {

void braycurtis_matrix(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                       double c, double *out) {
    const double extra = c + c;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        double *column = out + j * n;
        for (std::ptrdiff_t i = 0; i <= j; ++i) column[i] = 0.0;
        for (std::ptrdiff_t i = j + 1; i < n; ++i) {
            double diff = 0.0;
            double total = 0.0;
            for (std::ptrdiff_t v = 0; v < m; ++v) {
                const double a = x[j + v * n];
                const double b = x[i + v * n];
                diff += std::fabs(a - b);
                total += a + b;
            }
            total += extra;
            column[i] = total == 0.0 ? 0.0 : (diff * 100.0) / total;
        }
    }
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
    SEXP data = PROTECT(quorvel::coerce_double(x, entry, "x"));
    ++nprotect;
    quorvel::require_length(data, static_cast<R_xlen_t>(n) * vars, entry, "x",
                            "n * m");
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    ++nprotect;

    quorvel::braycurtis_matrix(REAL(data), n, vars, c, REAL(result));

    UNPROTECT(nprotect);
    return result;
}
