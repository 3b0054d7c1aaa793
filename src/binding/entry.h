// Conventions shared by the four .Call entry points.
//
// An entry point reads its counts first, then coerces its array arguments
// to double vectors, checks that every array holds the elements its counts
// imply, allocates its result and only then hands plain pointers to a
// kernel. All refusals happen through Rf_error before anything is read out
// of bounds; Rf_error leaves by longjmp, so no frame between here and R may
// own an object with a destructor.
#ifndef QUORVEL_BINDING_ENTRY_H
#define QUORVEL_BINDING_ENTRY_H

#include "host.h"

namespace quorvel {

// Reads a count through Rf_asInteger. NA (which also covers NULL, empty
// vectors, strings that are not numbers and values beyond the integer
// range) is refused: it is never a count. Negative values pass.
int read_count(SEXP x, const char *entry, const char *arg);

// As read_count, but also refuses a negative value: for counts that size a
// result.
int read_extent(SEXP x, const char *entry, const char *arg);

// Rf_coerceVector(x, REALSXP), refusing anything that does not come back as
// a double vector. The result is not protected: the caller protects it
// before its next allocation. It may be x itself and must not be written.
SEXP coerce_double(SEXP x, const char *entry, const char *arg);

// The data matrix of an entry point: x coerced to doubles (unprotected, as
// coerce_double) and refused unless it holds the n * m elements that n rows
// by m columns need. Its own dimensions are not consulted.
SEXP read_data_matrix(SEXP x, R_xlen_t n, R_xlen_t m, const char *entry);

// Refuses x when it holds fewer than `need` elements. `what` names the
// expression that gives `need`, for the message ("n * m", "2 * L - 1").
void require_length(SEXP x, R_xlen_t need, const char *entry, const char *arg,
                    const char *what);

}  // namespace quorvel

#endif
