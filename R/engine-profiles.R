# Profiles: the sorted dissimilarities of a data matrix's samples.

# Positions of the cells below the diagonal of an n x n matrix, column by
# column: where braycurtis() puts its results.
lower_cells <- function(n) {
  if (n < 2) return(integer(0))
  j <- seq_len(n - 1)
  start <- (j - 1) * as.double(n) + j + 1
  if (as.double(n) * n <= .Machine$integer.max) start <- as.integer(start)
  sequence(n - j, from = start)
}

# A test's measure: which dissimilarity it takes between samples, as one
# object that travels with the test and its jobs. The braycurtis kernel
# with constant `c` where `fun` is NULL, otherwise `fun`, a function of one
# data matrix that returns its n(n - 1)/2 dissimilarities below the
# diagonal in dist order.
dissimilarity_measure <- function(c, fun = NULL) list(c = c, fun = fun)

# A function of a data matrix `y` with n samples and the positions `cells`
# (lower_cells(n)) that gives its n(n - 1)/2 dissimilarities in that
# order, as `measure` (dissimilarity_measure()) says.
dissimilarity_maker <- function(measure, n) {
  fun <- measure$fun
  c <- measure$c
  if (!is.null(fun)) {
    L <- n * (n - 1) / 2
    return(function(y, cells) {
      v <- fun(y)
      if (!is.numeric(v) || length(v) != L) {
        stop_dissimilarity(NULL, "the dissimilarity function must return %s numbers (the pairs in dist order), not %s",
              format(L, big.mark = ","),
              if (is.numeric(v)) format(length(v), big.mark = ",") else class(v)[1])
      }
      as.double(v)
    })
  }
  function(y, cells) {
    .Call("braycurtis", y, nrow(y), ncol(y), c, PACKAGE = "quorvel")[cells]
  }
}

# One copy's values sorted ascending, exactly. data.table's fsort() (on
# one thread: a worker is one core) sorts doubles several times faster than
# sort.int(); values with NaN go to sort.int(), which puts them last as R
# does. Short vectors go to sort.int() too, whose call costs less.
sort_values <- function(v) {
  if (length(v) < 8192L || anyNA(v)) {
    return(sort.int(v, method = "radix", na.last = TRUE))
  }
  data.table::fsort(v)
}

# Runs `code` with data.table on one thread, then puts its threads back.
# (data.table is imported, so it loads with quorvel, on a worker too, and
# not in a worker's first chunk.)
with_one_thread <- function(code) {
  old <- data.table::setDTthreads(1L)
  on.exit(data.table::setDTthreads(old), add = TRUE)
  code
}

# The observed profile's values, sorted. (Held as values, not as a profile
# array, which would be twice the size: the array is made only to take the
# statistic.)
profile_of <- function(x, dissimilarities) {
  with_one_thread(sort_values(dissimilarities(x, lower_cells(nrow(x)))))
}

# Whether profiles of L pairs are long enough (128 MB, 6,000 samples) for
# what a step lets go of to be collected at once: R would collect it only
# once its heap had grown by as much again. A collection costs little
# beside a step on profiles that long.
long_profiles <- function(L) 8 * L >= 128e6

# Whether a chunk of the null phase makes each copy's profile array afresh
# and lets it go after use, rather than keeping one from copy to copy:
# where the array is more than 64 MB (profiles of 4 million pairs), so
# that it is not held while the next copy's pairs are made.
array_per_copy <- function(L) 16 * L > 64e6

# The profile values in 32 MB: the bound on a block's profiles.
values_32mb <- 4e6

# Copies per block: a fixed number, fewer where profiles are long so that a
# block's profiles stay within 32 MB. It depends on the data's shape only,
# never on the workers, because the blocks fix the streams.
block_size <- function(L) {
  as.integer(max(1, min(10, floor(values_32mb / max(L, 1)))))
}

split_count <- function(total, size) {
  full <- total %/% size
  c(rep(size, full), if (total > full * size) total - full * size)
}
