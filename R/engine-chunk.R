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
              measure = test$measure, phase = phase,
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
# that holds it) and its dissimilarity (measure), the phase, the sizes
# of the chunk's blocks (counts), the number of its first block in the
# phase (first, from 1) and of blocks in the phase (B), the seed of its
# first block (NULL: the session's stream), and the expected profile (null
# phase: average, or the file average_file that holds it) or the
# envelope's ranks and kept counts (expected phase).
#
# The expected phase returns its parts of the total (its groups' sums, or
# the total from the first group) and the kept extremes of its copies at
# the envelope's ranks (expected_chunk()); the null phase the copies'
# statistics against the expected profile (null_chunk()).
run_chunk <- function(job, progress = no_progress) {
  x <- if (is.null(job$x_file)) job$x else readRDS(job$x_file)
  with_one_thread(if (job$phase == "expected") {
    expected_chunk(x, job, progress)
  } else {
    null_chunk(x, job, progress)
  })
}

# Sets the session's stream for block k of a chunk whose first block
# draws from `seed`: each later block from the next substream. Returns
# block k's seed (NULL: the blocks draw from the session's stream).
start_block <- function(seed, k) {
  if (!is.null(seed)) {
    if (k > 1L) seed <- parallel::nextRNGSubStream(seed)
    assign(".Random.seed", seed, envir = globalenv())
  }
  seed
}

# One permuted copy of `x` and its dissimilarities (a function from
# dissimilarity_maker()) at `cells`, sorted. With `collect` (long profiles,
# long_profiles()), what the copy lets go of is collected as it goes: the
# n x n result once its dissimilarities are taken, the unsorted values once
# sorted, and what the copy before it left, before it is made.
copy_values <- function(x, dissimilarities, cells, collect) {
  if (collect) gc()
  permuted <- .Call("columnPermuter", x, nrow(x), ncol(x), PACKAGE = "quorvel")
  v <- dissimilarities(permuted, cells)
  permuted <- NULL
  if (collect) gc()
  v <- sort_values(v)
  if (collect) gc()
  v
}

# A chunk of the expected phase: the parts of the total its groups send
# (engine-groups.R) and the kept extremes of its copies at the envelope's
# ranks.
expected_chunk <- function(x, job, progress) {
  cells <- lower_cells(nrow(x))
  L <- length(cells)
  dissimilarities <- dissimilarity_maker(job$measure, nrow(x))
  collect <- long_profiles(L)
  counts <- job$counts
  # A profile array for each copy of a block of several, reused from block
  # to block: the sorted values go into the first row in place. A block of
  # one copy needs none: its mean is its values.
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
  seed <- job$seed
  for (k in seq_along(counts)) {
    seed <- start_block(seed, k)
    for (copy in seq_len(counts[k])) {
      v <- copy_values(x, dissimilarities, cells, collect)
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
    }
    block_sum <- block_sum_of(counts[k], v, profiles)
    v <- NULL
    group_sum <- if (is.null(group_sum)) block_sum else group_sum + block_sum
    block_sum <- NULL
    b <- job$first + k - 1
    if (b %% size == 0 || b == B) {
      group <- group_of(b, B)
      if (!from_start) {
        parts[[length(parts) + 1L]] <- list(group = group, sum = group_sum)
      } else {
        total <- if (is.null(total)) group_sum else total + group_sum
        if (k == length(counts)) {
          parts <- list(list(group = group, sum = total, total = TRUE))
          total <- NULL
        }
      }
      group_sum <- NULL
    }
    progress(amount = counts[k])
  }
  stopifnot(is.null(group_sum))
  if (used) {
    sets <- add_sets(sets, row_extremes(buffer[, seq_len(used), drop = FALSE],
                                        job$keep), job$keep)
  }
  list(parts = parts, sets = sets)
}

# A block's sum: its `count` copies' mean from computeAverage() of their
# profile arrays `profiles`, times `count`; for one copy, its values `v`.
block_sum_of <- function(count, v, profiles) {
  if (count == 1L) {
    # What computeAverage() gives for one copy: 0 plus each value, divided
    # by 1 (a negative zero comes out as zero).
    return(v + 0)
  }
  block_mean <- .Call("computeAverage", profiles, count, PACKAGE = "quorvel")
  dim(block_mean) <- NULL
  count * block_mean
}

# A chunk of the null phase: its copies' statistics against the expected
# profile, and the number of its first block.
null_chunk <- function(x, job, progress) {
  cells <- lower_cells(nrow(x))
  L <- length(cells)
  dissimilarities <- dissimilarity_maker(job$measure, nrow(x))
  collect <- long_profiles(L)
  counts <- job$counts
  # A copy's profile array made afresh for each copy (array_per_copy()),
  # or one reused from copy to copy.
  fresh <- array_per_copy(L)
  profile <- if (!fresh) matrix(0, 2L, L)
  average <- if (is.null(job$average_file)) job$average else
    readRDS(job$average_file)
  stats <- numeric(sum(counts))
  done <- 0L
  seed <- job$seed
  for (k in seq_along(counts)) {
    seed <- start_block(seed, k)
    for (copy in seq_len(counts[k])) {
      v <- copy_values(x, dissimilarities, cells, collect)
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
    progress(amount = counts[k])
  }
  list(stats = stats, first = job$first)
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
