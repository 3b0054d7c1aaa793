// quorvel's native interface as R calls it. The sources live in binding/
// (R's C API and the entry-point conventions) and kernels/ (one source per
// kernel); this file only pins down, at compile time, the C types of the
// five exported names: four .Call entry points taking and returning SEXP,
// and the plain draw routine `shuffle`.
#include <type_traits>

#include "kernels/exports.h"

static_assert(std::is_same<decltype(&braycurtis),
                           SEXP (*)(SEXP, SEXP, SEXP, SEXP)>::value,
              "braycurtis takes x, n, m, c");
static_assert(std::is_same<decltype(&columnPermuter),
                           SEXP (*)(SEXP, SEXP, SEXP)>::value,
              "columnPermuter takes x, n, m");
static_assert(std::is_same<decltype(&computeAverage),
                           SEXP (*)(SEXP, SEXP)>::value,
              "computeAverage takes profiles, k");
static_assert(std::is_same<decltype(&computeTestStatistic),
                           SEXP (*)(SEXP, SEXP, SEXP)>::value,
              "computeTestStatistic takes profile, average, L");
static_assert(std::is_same<decltype(&shuffle),
                           void (*)(int, double *, double *, int)>::value,
              "shuffle takes n, result, pool, column");
