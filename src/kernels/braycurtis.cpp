// braycurtis_matrix, and the .Call entry point braycurtis over it: the
// choice of the path that computes the matrix.
//
// Every path computes the same cells with the same bits: the scalar order
// of braycurtis.h, which braycurtis-scalar.cpp runs as it stands and the
// vector paths reproduce lane by lane (braycurtis-sse2.cpp and
// braycurtis-avx2.cpp), or, for data of small whole numbers, exact integer
// sums that equal the ordered double sums (braycurtis-whole.cpp). So the
// choice below changes the speed of a call, never its result.
//
// On x86-64 the AVX2 paths are chosen at run time when the processor
// supports AVX2 (the FMA form of the real-valued one when the processor
// has FMA too and there are enough rows), the SSE2 paths (part of the
// x86-64 baseline) otherwise; the whole-number path of the instruction set
// goes first and declines data that do not qualify. Other architectures
// use the scalar loop. A build can pin a path with
// -DQUORVEL_BRAYCURTIS_PATH=0 (scalar), 1 (SSE2) or 2 (AVX2 when
// supported), switch the whole-number path off with
// -DQUORVEL_BRAYCURTIS_WHOLE=0 and the FMA form with
// -DQUORVEL_BRAYCURTIS_FMA=0, so that the tests can reach every one of
// them.
#include "binding/entry.h"
#include "braycurtis.h"
#include "exports.h"
#include "kernels.h"

#ifndef QUORVEL_BRAYCURTIS_PATH
#define QUORVEL_BRAYCURTIS_PATH 2
#endif
#ifndef QUORVEL_BRAYCURTIS_WHOLE
#define QUORVEL_BRAYCURTIS_WHOLE 1
#endif
#ifndef QUORVEL_BRAYCURTIS_FMA
#define QUORVEL_BRAYCURTIS_FMA 1
#endif

namespace quorvel {

namespace {

constexpr bool kWholePath = QUORVEL_BRAYCURTIS_WHOLE != 0;
constexpr bool kFmaPath = QUORVEL_BRAYCURTIS_FMA != 0;

}  // namespace

void braycurtis_matrix(const double *x, std::ptrdiff_t n, std::ptrdiff_t m,
                       double c, double *out) {
    using namespace braycurtis_paths;
    const double extra = c + c;
#ifdef QUORVEL_X86_64
#if QUORVEL_BRAYCURTIS_PATH >= 2
    if (__builtin_cpu_supports("avx2")) {
        if (!(kWholePath && whole_path_avx2(x, n, m, extra, out))) {
            // Fewer rows than one band of the FMA form: its tiles do not
            // pay for their copies, and the blocks starting at the
            // diagonal waste lanes.
            if (kFmaPath && n >= kFmaMinRows && __builtin_cpu_supports("fma")) {
                fma_path(x, n, m, extra, out);
            } else {
                avx2_path(x, n, m, extra, out);
            }
        }
        return;
    }
#endif
#if QUORVEL_BRAYCURTIS_PATH >= 1
    if (!(kWholePath && whole_path_sse2(x, n, m, extra, out))) {
        sse2_path(x, n, m, extra, out);
    }
    return;
#endif
#endif
    scalar_path(x, n, m, extra, out);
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
    SEXP data = PROTECT(quorvel::read_data_matrix(x, n, vars, entry));
    ++nprotect;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    ++nprotect;

    quorvel::braycurtis_matrix(REAL(data), n, vars, c, REAL(result));

    UNPROTECT(nprotect);
    return result;
}
