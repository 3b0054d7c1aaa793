// The five names R looks up in quorvel's shared object, with their C
// signatures. Every kernel source includes this header, so a definition
// that drifts from its declaration fails to compile. The linker's export
// lists beside this file (quorvel.map, quorvel-win.def) name the same five.
#ifndef QUORVEL_KERNELS_EXPORTS_H
#define QUORVEL_KERNELS_EXPORTS_H

#include "binding/host.h"

QUORVEL_EXPORT SEXP braycurtis(SEXP x, SEXP n, SEXP m, SEXP c);
QUORVEL_EXPORT SEXP columnPermuter(SEXP x, SEXP n, SEXP m);
QUORVEL_EXPORT SEXP computeAverage(SEXP profiles, SEXP k);
QUORVEL_EXPORT SEXP computeTestStatistic(SEXP profile, SEXP average, SEXP L);
QUORVEL_EXPORT void shuffle(int n, double *result, double *pool, int column);

#endif
