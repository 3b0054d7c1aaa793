# What a worker runs: a chunk of consecutive blocks of one test and phase,
# or a whole small test (what also runs in this process).

# What a chunk calls for progress when nobody listens. A function of the
# namespace, so that sending it to a worker sends no environment with it.
no_progress <- function(...) invisible()

# The job of a chunk of `test`'s blocks `blocks` (numbered within the
# phase), starting from `seed`.
chunk_job <- function(test, phase, blocks, seed) {
  counts <- test$counts[[phase]]
  job <- list(x = test$x, pairs = test$pairs, phase = phase,
              counts = counts[blocks], first = blocks[1], B = length(counts),
              seed = seed)
  if (phase == "expected") {
    job$ranks <- test$ranks
    job$keep <- test$keep
  } else {
    job$average <- test$average
  }
  job
}

# One chunk. `job` (chunk_job()) holds the data and how its pairs are
# made (x, pairs), the phase, the sizes of the chunk's blocks (counts), the
# number of its first block in the phase (first, from 1) and of blocks in
# the phase (B), the seed of its first block (NULL: the session's stream),
# and the expected profile (null phase) or the envelope's ranks and kept
# counts (expected phase).
#
# The null phase returns the copies' statistics against the expected
# profile; the expected phase the tree nodes of the chunk's sum and the
# kept extremes of its copies at the envelope's ranks.
run_chunk <- function(job, progress = no_progress) {
  with_one_thread(chunk_body(job, progress))
}

chunk_body <- function(job, progress) {
  x <- job$x
  n <- nrow(x)
  m <- ncol(x)
  cells <- lower_cells(n)
  L <- length(cells)
  pairs <- pair_maker(job$pairs, n)
  counts <- job$counts
  expected <- job$phase == "expected"
  # A profile array for each copy of a block, reused from block to block:
  # the sorted values go into the first row in place.
  profiles <- lapply(seq_len(if (expected) max(counts) else 1L),
                     function(i) matrix(0, 2L, L))
  if (expected) {
    ranks <- job$ranks
    all_ranks <- length(ranks) == L
    G <- length(ranks)
    buffer <- matrix(0, G, buffer_columns(G))
    used <- 0L
    sets <- no_sets(G)
    pool <- list()
  } else {
    average <- job$average
    stats <- numeric(sum(counts))
  }
  done <- 0L
  seed <- job$seed
  for (k in seq_along(counts)) {
    if (!is.null(seed)) {
      if (k > 1L) seed <- parallel::nextRNGSubStream(seed)
      assign(".Random.seed", seed, envir = globalenv())
    }
    for (copy in seq_len(counts[k])) {
      permuted <- .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
      v <- sort_values(pairs(permuted, cells))
      if (expected) {
        profiles[[copy]][1L, ] <- v
        used <- used + 1L
        buffer[, used] <- if (all_ranks) v else v[ranks]
        if (used == ncol(buffer)) {
          sets <- add_sets(sets, row_extremes(buffer, job$keep), job$keep)
          used <- 0L
        }
      } else {
        profiles[[1L]][1L, ] <- v
        done <- done + 1L
        stats[done] <- .Call("computeTestStatistic", profiles[[1L]], average,
                             L, PACKAGE = "quorvel")
      }
    }
    if (expected) {
      # computeAverage() takes the length from the list's second element.
      arrays <- if (counts[k] == 1L) profiles[c(1L, 1L)] else profiles
      mean <- .Call("computeAverage", arrays, counts[k], PACKAGE = "quorvel")
      rm(arrays)
      dim(mean) <- NULL
      # (1 times a double is that double: a block of one copy is its mean.)
      leaf <- if (counts[k] == 1L) mean else counts[k] * mean
      rm(mean)
      pool <- pool_node(pool, list(level = 0, index = job$first + k - 2,
                                     sum = leaf), job$B)
      rm(leaf)
    }
    progress(amount = counts[k])
  }
  if (!expected) {
    return(list(stats = stats, first = job$first))
  }
  if (used) {
    sets <- add_sets(sets, row_extremes(buffer[, seq_len(used), drop = FALSE],
                                        job$keep), job$keep)
  }
  list(nodes = pool, sets = sets)
}

# Runs several small tests whole, one after another.
run_whole_tests <- function(tests, progress = no_progress) {
  lapply(tests, run_whole_test, progress = progress)
}

# A whole test in one go, both phases: what a future runs for a test whose
# work is small, and what runs in this process.
run_whole_test <- function(test, progress = no_progress) {
  test <- list2env(test, parent = emptyenv())
  cursor <- new_cursor(test$seed)
  for (phase in c("expected", "null")) {
    if (phase == "null") finish_expected(test)
    counts <- test$counts[[phase]]
    offset <- if (phase == "null") length(test$counts$expected) else 0
    job <- chunk_job(test, phase, seq_along(counts),
                     seed_of_block(cursor, offset + 1))
    take_result(test, phase, run_chunk(job, progress))
  }
  finish_envelope(test)
  whole_result(test)
}

# What a whole test sends back: all the main session needs to finish it.
whole_result <- function(test) {
  list(average = test$average, envelope = test$envelope,
       statistic = test$statistic, stats = test$stats)
}
