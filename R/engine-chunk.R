# What a worker runs: a chunk of consecutive blocks of one test and phase,
# or a whole small test (what also runs in this process).

# What a chunk calls for progress when nobody listens. A function of the
# namespace, so that sending it to a worker sends no environment with it.
no_progress <- function(...) invisible()

# The job of a chunk of `test`'s blocks `blocks` (numbered within the
# phase), starting from `seed`. With `files` (list(x, average), paths of
# files that hold the data and the expected profile), the job names them
# instead of holding what they hold.
chunk_job <- function(test, phase, blocks, seed, files = NULL) {
  counts <- test$counts[[phase]]
  job <- list(x = if (is.null(files)) test$x, x_file = files$x,
              pairs = test$pairs, phase = phase,
              counts = counts[blocks], first = blocks[1], B = length(counts),
              seed = seed)
  if (phase == "expected") {
    job$ranks <- test$ranks
    job$keep <- test$keep
  } else if (is.null(files)) {
    job$average <- test$average
  } else {
    job$average_file <- files$average
  }
  job
}

# One chunk. `job` (chunk_job()) holds the data (x, or the file x_file
# that holds it) and how its pairs are made (pairs), the phase, the sizes
# of the chunk's blocks (counts), the number of its first block in the
# phase (first, from 1) and of blocks in the phase (B), the seed of its
# first block (NULL: the session's stream), and the expected profile (null
# phase: average, or the file average_file that holds it) or the
# envelope's ranks and kept counts (expected phase).
#
# The null phase returns the copies' statistics against the expected
# profile; the expected phase its groups' sums (or the total, from the
# first group) and the kept extremes of its copies at the envelope's ranks.
run_chunk <- function(job, progress = no_progress) {
  with_one_thread(chunk_body(job, progress))
}

chunk_body <- function(job, progress) {
  x <- if (is.null(job$x_file)) job$x else readRDS(job$x_file)
  n <- nrow(x)
  m <- ncol(x)
  cells <- lower_cells(n)
  L <- length(cells)
  pairs <- pair_maker(job$pairs, n)
  counts <- job$counts
  expected <- job$phase == "expected"
  # In the null phase, a copy's profile array made afresh (array_per_copy()).
  fresh <- array_per_copy(L)
  # Long profiles (long_profiles()): what a copy lets go of is collected as
  # it goes (the n x n result once its pairs are taken, the unsorted pairs
  # once sorted, the last copy's sums before the next copy).
  collect <- long_profiles(L)
  if (expected) {
    # A profile array for each copy of a block of several, reused from
    # block to block: the sorted values go into the first row in place. A
    # block of one copy needs none: its mean is its values.
    profiles <- if (max(counts) > 1L) {
      lapply(seq_len(max(counts)), function(i) matrix(0, 2L, L))
    }
    ranks <- job$ranks
    all_ranks <- length(ranks) == L
    G <- length(ranks)
    buffer <- matrix(0, G, buffer_columns(G))
    used <- 0L
    sets <- no_sets(G)
    B <- job$B
    size <- group_size(B)
    # A chunk that begins with the first group sends the total over its
    # groups, any other the sum of each of its groups.
    from_start <- job$first == 1L
    total <- NULL
    group_sum <- NULL
    parts <- list()
  } else {
    profile <- if (!fresh) matrix(0, 2L, L)
    average <- if (is.null(job$average_file)) job$average else
      readRDS(job$average_file)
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
      if (collect) gc()
      permuted <- .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
      v <- pairs(permuted, cells)
      permuted <- NULL
      if (collect) gc()
      v <- sort_values(v)
      if (collect) gc()
      if (expected) {
        used <- used + 1L
        buffer[, used] <- if (all_ranks) v else v[ranks]
        if (used == ncol(buffer)) {
          sets <- add_sets(sets, row_extremes(buffer, job$keep), job$keep)
          used <- 0L
        }
        if (counts[k] > 1L) {
          profiles[[copy]][1L, ] <- v
          v <- NULL
        }
      } else {
        done <- done + 1L
        if (fresh) {
          profile <- rbind(v, 0, deparse.level = 0)
          v <- NULL
        } else {
          profile[1L, ] <- v
        }
        stats[done] <- .Call("computeTestStatistic", profile, average,
                             L, PACKAGE = "quorvel")
        if (fresh) profile <- NULL
      }
    }
    if (expected) {
      if (counts[k] == 1L) {
        # What computeAverage() gives for one copy: 0 plus each value,
        # divided by 1 (a negative zero comes out as zero).
        leaf <- v + 0
        v <- NULL
      } else {
        mean <- .Call("computeAverage", profiles, counts[k], PACKAGE = "quorvel")
        dim(mean) <- NULL
        leaf <- counts[k] * mean
        mean <- NULL
      }
      group_sum <- if (is.null(group_sum)) leaf else group_sum + leaf
      leaf <- NULL
      b <- job$first + k - 1
      if (b %% size == 0 || b == B) {
        group <- group_of(b, B)
        if (from_start) {
          total <- if (is.null(total)) group_sum else total + group_sum
          if (k == length(counts)) {
            parts <- list(list(group = group, sum = total, total = TRUE))
            total <- NULL
          }
        } else {
          parts[[length(parts) + 1L]] <- list(group = group, sum = group_sum)
        }
        group_sum <- NULL
      }
    }
    progress(amount = counts[k])
  }
  if (!expected) {
    return(list(stats = stats, first = job$first))
  }
  stopifnot(is.null(group_sum))
  if (used) {
    sets <- add_sets(sets, row_extremes(buffer[, seq_len(used), drop = FALSE],
                                        job$keep), job$keep)
  }
  list(parts = parts, sets = sets)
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
