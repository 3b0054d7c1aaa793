# The random streams of the profile tests.
#
# The copies of a test come in blocks of a size that depends on the data's
# shape only. Block b of a test (its expected blocks first, then its null
# blocks) draws from substream b of the test's L'Ecuyer-CMRG stream, which
# the call derives from a single integer drawn from the R session's
# generator. So a seed fixes every number, whatever runs the blocks and in
# whatever order they finish, and the session's stream advances by that one
# draw. With rng = "session" the blocks draw from the session's own stream
# instead, one after another in this process.
#
# Seeds are derived as the blocks are dealt out, never all at once: a chunk
# gets the seed of its first block and steps to the next substream itself.

# Runs `code`, then puts the session's generator state back as it was before
# (its kind included, which .Random.seed encodes), on every way out.
with_session_seed <- function(code) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    if (is.null(saved)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", saved, envir = globalenv())
    }
  }, add = TRUE)
  code
}

# The call's base stream: a L'Ecuyer-CMRG seed made from one integer drawn
# from the session's generator. The draw is the only change the call makes
# to the session's stream.
call_stream <- function() {
  draw <- sample.int(.Machine$integer.max, 1L)
  with_session_seed({
    set.seed(draw, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
             sample.kind = "Rejection")
    get(".Random.seed", envir = globalenv())
  })
}

# A test's position in its substreams, for dealing blocks out in order:
# `seed` is the seed of block `at` (block 0 is the test's own stream).
new_cursor <- function(seed) {
  cursor <- new.env(parent = emptyenv())
  cursor$seed <- seed
  cursor$at <- 0
  cursor
}

# The seed of block `b` (b is never before the cursor), moving the cursor
# there. NULL when the blocks draw from the session's stream.
seed_of_block <- function(cursor, b) {
  if (is.null(cursor$seed)) return(NULL)
  while (cursor$at < b) {
    cursor$seed <- parallel::nextRNGSubStream(cursor$seed)
    cursor$at <- cursor$at + 1
  }
  cursor$seed
}
