#include <cmath>

#include "binding/entry.h"
#include "exports.h"
#include "kernels.h"

namespace quorvel {

double profile_distance(const double *profile, const double *average,
                        std::ptrdiff_t L) {
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < L; ++i) {
        sum += std::fabs(profile[2 * i] - average[i]);
    }
    return sum;
}

}  // namespace quorvel

// .Call("computeTestStatistic", profile, average, L): the summed absolute
// difference between the L values of a profile array and an averaged
// profile, as a plain length-1 double vector. L <= 0 gives 0.
QUORVEL_EXPORT SEXP computeTestStatistic(SEXP profile, SEXP average,
                                         SEXP L_arg) {
    static const char entry[] = "computeTestStatistic";
    int nprotect = 0;
    SEXP values = PROTECT(quorvel::coerce_double(profile, entry, "profile"));
    ++nprotect;
    SEXP mean = PROTECT(quorvel::coerce_double(average, entry, "average"));
    ++nprotect;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
    ++nprotect;
    REAL(result)[0] = 0.0;

    const int L = quorvel::read_count(L_arg, entry, "L");
    if (L > 0) {
        quorvel::require_length(values, 2 * static_cast<R_xlen_t>(L) - 1, entry,
                                "profile", "2 * L - 1");
        quorvel::require_length(mean, L, entry, "average", "L");
        REAL(result)[0] = quorvel::profile_distance(REAL(values), REAL(mean), L);
    }

    UNPROTECT(nprotect);
    return result;
}
