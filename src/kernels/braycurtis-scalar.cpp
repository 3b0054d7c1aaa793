// braycurtis_matrix on the ordered scalar loop: every cell (i, j), i > j,
// by scalar_cell, which accumulates its two sums over the variables in
// order and finishes it (braycurtis.h). This is the order that defines the
// result; the other paths reproduce its bits. Architectures other than
// x86-64 take this path, and a build can pin it on x86-64 too.
#include "braycurtis.h"
#include "interrupt.h"

namespace quorvel {
namespace braycurtis_paths {

// Column by column of the result: column j's cells below the diagonal,
// after its diagonal and the cells above it are cleared.
void scalar_path(const double *x, index_t n, index_t m, double extra,
                 double *out) {
    InterruptThrottle throttle(kInterruptStride);
    for (index_t j = 0; j < n; ++j) {
        clear_upper(out, n, j);
        for (index_t i = j + 1; i < n; ++i) {
            out[i + j * n] = scalar_cell(x, n, m, i, j, extra);
        }
        throttle.add((n - j) * m);
    }
}

}  // namespace braycurtis_paths
}  // namespace quorvel
