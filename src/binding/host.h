// The part of R's C API that quorvel uses, in one place.
//
// R's headers are included with the short names switched off (R_NO_REMAP):
// every host call in this library is spelled with its full name
// (Rf_asInteger, Rf_allocMatrix, ...), so nothing collides with the C++
// standard library.
#ifndef QUORVEL_BINDING_HOST_H
#define QUORVEL_BINDING_HOST_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#ifndef STRICT_R_HEADERS
#define STRICT_R_HEADERS
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>

// The five names R looks up in the shared object. Everything else is built
// with hidden visibility; the linker's export list (kernels/quorvel.map, and
// kernels/quorvel-win.def on Windows) is the final word.
#define QUORVEL_EXPORT extern "C" attribute_visible

#endif
