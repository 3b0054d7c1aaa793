/*
 * Turns R arguments into checked counts and double vectors, stopping with an R error that names
 * the entry point and the argument. read_extent builds on read_count, and read_data_matrix on
 * coerce_double and require_length.
 */
#include "entry.h"

namespace quorvel {

namespace {

const char *plural(R_xlen_t count) { return count == 1 ? "" : "s"; }

}  // namespace

int read_count(SEXP x, const char *entry, const char *arg) {
    const int value = Rf_asInteger(x);
    if (value == NA_INTEGER) {
        Rf_error("%s: '%s' must be a count, not NA", entry, arg);
    }
    return value;
}

int read_extent(SEXP x, const char *entry, const char *arg) {
    const int value = read_count(x, entry, arg);
    if (value < 0) {
        Rf_error("%s: '%s' must be a non-negative count, not %d", entry, arg,
                 value);
    }
    return value;
}

SEXP coerce_double(SEXP x, const char *entry, const char *arg) {
    SEXP out = Rf_coerceVector(x, REALSXP);
    if (TYPEOF(out) != REALSXP) {
        // Rf_coerceVector hands some types (symbols) back unconverted.
        Rf_error("%s: '%s' must be numeric, not %s", entry, arg,
                 Rf_type2char(TYPEOF(x)));
    }
    return out;
}

SEXP read_data_matrix(SEXP x, R_xlen_t n, R_xlen_t m, const char *entry) {
    SEXP data = coerce_double(x, entry, "x");
    // data is unprotected here, so require_length must not gain an allocation on its passing path.
    // The product is formed in R_xlen_t: 50000 by 50000 needs 2500000000 elements, more than an
    // int holds.
    require_length(data, n * m, entry, "x", "n * m");
    return data;
}

void require_length(SEXP x, R_xlen_t need, const char *entry, const char *arg,
                    const char *what) {
    const R_xlen_t have = XLENGTH(x);
    // Surplus elements pass: with need 6, a length of 5 is refused, 6 and 7 are not.
    if (have < need) {
        Rf_error("%s: '%s' has %lld element%s but %s is %lld", entry, arg,
                 static_cast<long long>(have), plural(have), what,
                 static_cast<long long>(need));
    }
}

}  // namespace quorvel
