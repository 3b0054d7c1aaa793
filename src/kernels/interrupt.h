// How the kernels that loop long let R handle an interrupt (Ctrl-C, or a
// time limit that R checks at the same place). A kernel counts the work it
// has done in units of its own (pair-variables for braycurtis, draws for
// the permutation) and looks at R's interrupt flag once per `stride`
// units, between two pieces of work. An interrupt leaves by longjmp, so a
// kernel that uses a throttle owns nothing that needs cleaning up: its
// scratch space is on the stack or comes from R_alloc.
#ifndef QUORVEL_KERNELS_INTERRUPT_H
#define QUORVEL_KERNELS_INTERRUPT_H

#include <cstddef>

#include "binding/host.h"

namespace quorvel {

class InterruptThrottle {
public:
    explicit InterruptThrottle(std::ptrdiff_t stride) : stride_(stride) {}

    // Counts `amount` more units of work; once `stride` units have been
    // counted since the last look, lets R handle a pending interrupt and
    // starts counting again from 0.
    void add(std::ptrdiff_t amount) {
        work_ += amount;
        if (work_ >= stride_) {
            work_ = 0;
            R_CheckUserInterrupt();
        }
    }

private:
    std::ptrdiff_t stride_;
    std::ptrdiff_t work_ = 0;
};

}  // namespace quorvel

#endif
