#include <climits>
#include <cstdio>

#include "binding/entry.h"
#include "exports.h"
#include "kernels.h"

namespace quorvel {

void add_profile(const double *profile, std::ptrdiff_t L, double *sum) {
    for (std::ptrdiff_t i = 0; i < L; ++i) sum[i] += profile[2 * i];
}

}  // namespace quorvel

// .Call("computeAverage", profiles, k): the 1 x L matrix of position-wise
// means of the first k profile arrays in the list, where L is half the
// length of the list's second element.
//
// Each profile is coerced once and added into the result's cells, profiles
// in list order, so every cell's sum runs over the profiles in list order.
// Only the result and the profile being added are protected at any time.
// A profile is coerced only when a value of it is read: with k <= 0 or
// L = 0 none is.
QUORVEL_EXPORT SEXP computeAverage(SEXP profiles, SEXP k_arg) {
    static const char entry[] = "computeAverage";
    const int k = quorvel::read_count(k_arg, entry, "k");

    if (TYPEOF(profiles) != VECSXP) {
        Rf_error("%s: 'profiles' must be a list, not %s", entry,
                 Rf_type2char(TYPEOF(profiles)));
    }
    const R_xlen_t count = XLENGTH(profiles);
    if (count < 2) {
        Rf_error("%s: 'profiles' has %lld element%s but at least 2 are needed",
                 entry, static_cast<long long>(count), count == 1 ? "" : "s");
    }
    if (count < k) {
        Rf_error("%s: 'profiles' has %lld elements but k is %d", entry,
                 static_cast<long long>(count), k);
    }
    // L is half the length of element 2, which must be a vector to have
    // one (NULL has length 0); a function or an environment is refused, as
    // R's LENGTH refuses it.
    SEXP second = VECTOR_ELT(profiles, 1);
    switch (TYPEOF(second)) {
        case NILSXP: case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP:
        case STRSXP: case RAWSXP: case VECSXP: case EXPRSXP:
            break;
        default:
            Rf_error("%s: 'profiles[[2]]' must be a vector, not %s", entry,
                     Rf_type2char(TYPEOF(second)));
    }
    const R_xlen_t half = Rf_xlength(second) / 2;
    if (half > INT_MAX) {
        Rf_error("%s: 'profiles[[2]]' has %lld elements but a profile holds "
                 "at most %d values",
                 entry, static_cast<long long>(2 * half), INT_MAX);
    }
    const int L = static_cast<int>(half);
    const R_xlen_t need = L > 0 ? 2 * static_cast<R_xlen_t>(L) - 1 : 0;

    int nprotect = 0;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, 1, L));
    ++nprotect;
    double *average = REAL(result);
    for (int i = 0; i < L; ++i) average[i] = 0.0;

    // With L = 0 no value is read, so no profile is coerced either.
    char name[32];
    for (int j = 0; L > 0 && j < k; ++j) {
        std::snprintf(name, sizeof name, "profiles[[%d]]", j + 1);
        SEXP profile =
            PROTECT(quorvel::coerce_double(VECTOR_ELT(profiles, j), entry, name));
        quorvel::require_length(profile, need, entry, name, "2 * L - 1");
        quorvel::add_profile(REAL(profile), L, average);
        UNPROTECT(1);
    }
    // With k = 0 every cell is 0 / 0 (NaN); with k < 0, 0 / k (-0).
    const double divisor = static_cast<double>(k);
    for (int i = 0; i < L; ++i) average[i] /= divisor;

    UNPROTECT(nprotect);
    return result;
}
