# The permutation engine behind the profile tests.
#
# A test has two phases. The expected phase permutes `expected` copies of
# the data and keeps, per profile position, what the expected profile and
# its 95% envelope need; the null phase permutes `null` further copies and
# keeps only their statistics against the expected profile.
#
# Randomness. The copies of a phase are split into blocks of a size that
# depends on the data's shape only. Each block draws from its own
# L'Ecuyer-CMRG substream of one base stream, which the call derives from a
# single integer drawn from the R session's generator. So a seed fixes every
# number, whatever runs the blocks and in whatever order they finish, and
# the session's stream advances by that one draw. With rng = "session" the
# blocks draw from the session's own stream instead, one after another in
# this process.
#
# Work. Blocks are dealt out in chunks, one future each, on the user's
# future::plan(); under a sequential plan they run here without futures.
# Chunks are collected in the order they were made, so the results are
# combined in block order. The master keeps the running expected profile
# and the partial order statistics of the envelope; finished results wait
# on their workers until they are read, one at a time.

# --- streams ----------------------------------------------------------------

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

# The seed of the stream after `stream` (node k of a tree gets stream k).
next_stream <- function(seed) parallel::nextRNGStream(seed)

# `count` consecutive substreams of `seed`: the seeds of a test's blocks.
substreams <- function(seed, count) {
  out <- vector("list", count)
  for (i in seq_len(count)) {
    seed <- parallel::nextRNGSubStream(seed)
    out[[i]] <- seed
  }
  out
}

# --- profiles ---------------------------------------------------------------

# Positions of the cells below the diagonal of an n x n matrix, column by
# column: where braycurtis() puts its results.
lower_cells <- function(n) {
  if (n < 2) return(integer(0))
  j <- seq_len(n - 1)
  start <- (j - 1) * as.double(n) + j + 1
  if (as.double(n) * n <= .Machine$integer.max) start <- as.integer(start)
  sequence(n - j, from = start)
}

# The dissimilarities of the samples of y, unsorted, in the order of the
# cells below the diagonal: from the Bray-Curtis kernel with c, or from
# `dissimilarity`, a function of the data matrix that returns them so.
pair_values <- function(y, c, cells, dissimilarity = NULL) {
  if (!is.null(dissimilarity)) return(dissimilarity(y))
  .Call("braycurtis", y, nrow(y), ncol(y), c, PACKAGE = "quorvel")[cells]
}

# Sorts every column of a matrix of profile values. Short columns are
# sorted together by one radix ordering keyed by column, which costs less
# than a call of sort() per column; long ones one by one. Both are exact.
sort_columns <- function(values) {
  L <- nrow(values)
  if (L < 4096) {
    key <- rep(seq_len(ncol(values)), each = L)
    values <- matrix(values[order(key, values, method = "radix")], L)
  } else {
    for (j in seq_len(ncol(values))) {
      values[, j] <- sort.int(values[, j], method = "radix")
    }
  }
  values
}

# The sorted dissimilarities as a 2 x L profile array: values in the first
# row, their ranks in the second.
profile_of <- function(x, c, dissimilarity = NULL) {
  v <- sort_columns(matrix(pair_values(x, c, lower_cells(nrow(x)),
                                       dissimilarity)))
  rbind(as.vector(v), seq_along(v), deparse.level = 0)
}

# The profile values in 32 MB: the bound on a block's profiles, and on
# the profiles a chunk holds at a time.
values_32mb <- 4e6

# Copies per block: a fixed number, fewer where profiles are long so that a
# block's profiles stay within 32 MB. It depends on the data's shape only,
# never on the workers, because the blocks fix the streams.
block_size <- function(L) {
  as.integer(max(1, min(10, floor(values_32mb / max(L, 1)))))
}

# --- what a worker runs ----------------------------------------------------

# What a chunk calls for progress when nobody listens. A function of the
# namespace, so that sending it to a worker sends no environment with it.
no_progress <- function(...) invisible()

# One chunk: consecutive blocks of one test, each from its own seed (or the
# session's stream when the seed is NULL). The null phase returns the
# copies' statistics against `average`. The expected phase returns the
# mean of each block and what the envelope needs: with sets = TRUE the
# chunk's keep[1] smallest and keep[2] largest values at each position
# (the largest negated), each row sorted; otherwise every copy's profile.
run_chunk <- function(x, c, phase, counts, seeds, average, keep, sets,
                      progress, dissimilarity = NULL) {
  cells <- lower_cells(nrow(x))
  if (phase == "null") {
    # Consecutive blocks, up to 32 MB of profiles at a time.
    per <- max(1, floor(values_32mb / (counts[1] * max(length(cells), 1))))
    batches <- split(seq_along(counts), (seq_along(counts) - 1) %/% per)
    stats <- lapply(batches, function(g) {
      values <- permuted_profiles(x, c, counts[g], seeds[g], cells, progress,
                                  dissimilarity)
      null_statistics(values, average)
    })
    return(unlist(stats, use.names = FALSE))
  }
  values <- permuted_profiles(x, c, counts, seeds, cells, progress,
                              dissimilarity)
  means <- block_means(values, counts)
  if (!sets) return(list(means = means, values = values))
  c(list(means = means), row_extremes(values, keep))
}

# The sorted profiles of the copies of consecutive blocks, one per column.
# All the blocks' copies are permuted into one matrix and sorted together,
# which on small data costs much less than a sort per block. (This loop is
# most of a test's time on small data: the entry points are called
# directly.)
permuted_profiles <- function(x, c, counts, seeds, cells, progress,
                              dissimilarity = NULL) {
  n <- nrow(x)
  m <- ncol(x)
  values <- matrix(0, length(cells), sum(counts))
  i <- 0L
  for (b in seq_along(counts)) {
    if (!is.null(seeds[[b]])) {
      assign(".Random.seed", seeds[[b]], envir = globalenv())
    }
    for (copy in seq_len(counts[b])) {
      permuted <- .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
      i <- i + 1L
      values[, i] <- if (is.null(dissimilarity)) {
        .Call("braycurtis", permuted, n, m, c, PACKAGE = "quorvel")[cells]
      } else {
        dissimilarity(permuted)
      }
    }
    progress(amount = counts[b])
  }
  sort_columns(values)
}

# The keep[1] smallest and keep[2] largest values of each row (the largest
# negated), each in ascending order, from one radix ordering of the whole
# matrix keyed by row.
row_extremes <- function(values, keep) {
  L <- nrow(values)
  k <- ncol(values)
  key <- rep(seq_len(L), k)
  sorted <- matrix(values[order(key, values, method = "radix")], k)
  list(low = t(sorted[seq_len(min(keep[1], k)), , drop = FALSE]),
       high = t(-sorted[k + 1 - seq_len(min(keep[2], k)), , drop = FALSE]))
}

# The mean profile of each block of copies (consecutive columns of
# `values`, counts[b] of them), from computeAverage().
block_means <- function(values, counts) {
  ends <- cumsum(counts)
  lapply(seq_along(counts), function(b) {
    columns <- seq_len(counts[b]) + (ends[b] - counts[b])
    profiles <- lapply(columns, function(i) {
      rbind(values[, i], 0, deparse.level = 0)
    })
    if (counts[b] == 1L) profiles <- c(profiles, profiles)
    .Call("computeAverage", profiles, counts[b], PACKAGE = "quorvel")
  })
}

# Each copy's statistic against the expected profile, from
# computeTestStatistic().
null_statistics <- function(values, average) {
  L <- nrow(values)
  profile <- matrix(0, 2L, L)
  stats <- numeric(ncol(values))
  for (i in seq_along(stats)) {
    profile[1L, ] <- values[, i]
    stats[i] <- .Call("computeTestStatistic", profile, average, L,
                      PACKAGE = "quorvel")
  }
  stats
}

# --- the envelope's order statistics --------------------------------------

# R's quantile() of type 7 at probability p of K values needs the order
# statistics floor(h) and ceiling(h), h = 1 + (K - 1) p. The lower quantile
# needs the ceiling(h) smallest values at each position, the upper one the
# K - floor(h) + 1 largest. They are kept as a positions x q matrix whose
# rows hold the q smallest values seen so far (the upper side keeps the q
# smallest of the negated values), with each row's largest entry and its
# column: a new value enters a row only where it is below that entry.
quantile_index <- function(K, p) 1 + (K - 1) * p

# The positions of cells (row i, column j) of a matrix with `nrow` rows,
# for indexing it as a vector: much faster than indexing by a two-column
# matrix.
cell <- function(i, j, nrow) i + (j - 1) * as.double(nrow)

new_extremes <- function(L, q) {
  state <- new.env(parent = emptyenv())
  state$q <- q
  state$kept <- matrix(0, L, q)
  state$seen <- 0L
  state$top <- NULL   # largest kept value per row
  state$where <- NULL # its column
  state
}

# Adds a block of copies (one per column of `values`) to the kept values.
#
# The kept values are taken out of `state` while they are updated and put
# back on the way out: an object that an environment still holds is copied
# whole by every assignment into it, and a function that took it as an
# argument would copy it too, so all the updating happens here.
add_extremes <- function(state, values) {
  q <- state$q
  kept <- state$kept
  top <- state$top
  where <- state$where
  state$kept <- state$top <- state$where <- NULL
  on.exit({
    state$kept <- kept
    state$top <- top
    state$where <- where
  })
  L <- nrow(kept)
  if (state$seen < q) {
    take <- seq_len(min(q - state$seen, ncol(values)))
    kept[, state$seen + take] <- values[, take]
    state$seen <- state$seen + length(take)
    values <- values[, -take, drop = FALSE]
    if (state$seen < q) return(invisible())
    where <- max.col(kept, ties.method = "first")
    top <- kept[cell(seq_len(L), where, L)]
  }
  if (!ncol(values)) return(invisible())
  # One copy at a time (this is reached for long profiles only; short ones
  # take their extremes by sorting): each value that enters a row replaces
  # the row's largest, whose successor is then looked up in those rows
  # only, 2^16 rows at a time so that the rows copied out stay few.
  for (j in seq_len(ncol(values))) {
    v <- values[, j]
    entering <- which(v < top)
    for (start in seq_len(ceiling(length(entering) / 65536))) {
      rows <- entering[((start - 1) * 65536 + 1):min(length(entering),
                                                     start * 65536)]
      kept[cell(rows, where[rows], L)] <- v[rows]
      sub <- kept[rows, , drop = FALSE]
      at <- max.col(sub, ties.method = "first")
      where[rows] <- at
      top[rows] <- sub[cell(seq_along(rows), at, length(rows))]
    }
  }
  invisible()
}

# Merges the sorted set `set` into the sorted set `kept`, keeping the q
# smallest of each row in order: a two-way merge run over all rows at once,
# on the rows where the set has a value below the row's largest kept one
# (all rows while fewer than q are kept).
merge_sets <- function(kept, set, q) {
  have <- ncol(kept)
  add <- ncol(set)
  if (!have) return(set[, seq_len(min(add, q)), drop = FALSE])
  size <- min(have + add, q)
  rows <- if (have == q) which(set[, 1] < kept[, q]) else seq_len(nrow(kept))
  if (size > have) kept <- cbind(kept, matrix(0, nrow(kept), size - have))
  if (!length(rows)) return(kept)
  a <- kept[rows, seq_len(have), drop = FALSE]
  b <- set[rows, , drop = FALSE]
  r <- seq_along(rows)
  ia <- rep(1L, length(rows))
  ib <- ia
  for (j in seq_len(size)) {
    va <- a[cell(r, pmin(ia, have), length(r))]
    va[ia > have] <- Inf
    vb <- b[cell(r, pmin(ib, add), length(r))]
    vb[ib > add] <- Inf
    from_b <- vb < va
    va[from_b] <- vb[from_b]
    kept[rows, j] <- va
    ib <- ib + from_b
    ia <- ia + !from_b
  }
  kept
}

# The largest and (when there are two) second largest kept values per row:
# the q-th and (q - 1)-th smallest of all values seen.
kept_order_stats <- function(state) {
  if (is.matrix(state)) {
    q <- ncol(state)
    return(list(first = state[, q], second = state[, max(q - 1, 1)]))
  }
  kept <- state$kept
  state$kept <- NULL   # so that marking the largest below does not copy it
  first <- state$top
  if (ncol(kept) < 2) return(list(first = first, second = first))
  rows <- seq_len(nrow(kept))
  L <- length(rows)
  kept[cell(rows, state$where, L)] <- -Inf
  second <- kept[cell(rows, max.col(kept, ties.method = "first"), L)]
  list(first = first, second = second)
}

# type 7's interpolation, as quantile() does it, between the order
# statistics lo = floor(h) and hi = ceiling(h).
interpolate <- function(h, at_lo, at_hi) {
  lo <- floor(h)
  out <- at_lo
  if (h > lo) {
    i <- which(at_hi != at_lo)
    out[i] <- (1 - (h - lo)) * at_lo[i] + (h - lo) * at_hi[i]
  }
  out
}

# --- one test's state on the master ---------------------------------------

new_test <- function(x, c, expected, null, seed, in_process,
                     dissimilarity = NULL) {
  test <- new.env(parent = emptyenv())
  test$x <- x
  test$c <- c
  test$dissimilarity <- dissimilarity
  test$observed <- profile_of(x, c, dissimilarity)
  L <- ncol(test$observed)
  test$L <- L
  size <- block_size(L)
  test$counts <- list(expected = split_count(expected, size),
                      null = split_count(null, size))
  blocks <- length(test$counts$expected) + length(test$counts$null)
  test$seeds <- if (is.null(seed)) {
    vector("list", blocks)
  } else {
    substreams(seed, blocks)
  }
  test$seed <- seed
  test$expected <- expected
  test$null <- null
  test$total <- numeric(L)
  test$low_p <- quantile_index(expected, 0.025)
  test$high_p <- quantile_index(expected, 0.975)
  test$keep <- c(ceiling(test$low_p), expected - floor(test$high_p) + 1)
  # On workers, each chunk finds its own extremes and sends them sorted,
  # unless those sets would be larger than the profiles themselves are
  # worth sending (very long profiles, where a chunk holds few copies);
  # then every copy's profile comes to the one set kept here. In this
  # process, the extremes are taken the same way where the whole phase is
  # one chunk (short profiles); otherwise chunk by chunk into the one set.
  test$sets <- if (in_process) {
    expected * as.double(L) <= values_32mb
  } else {
    2 * max(test$keep) * as.double(L) <= 2 * values_32mb
  }
  if (test$sets) {
    test$low <- test$high <- matrix(0, L, 0)
  } else {
    test$low <- new_extremes(L, test$keep[1])
    test$high <- new_extremes(L, test$keep[2])
  }
  test$stats <- list()
  test
}

split_count <- function(total, size) {
  full <- total %/% size
  c(rep(size, full), if (total > full * size) total - full * size)
}

take_expected <- function(test, chunk, counts) {
  for (b in seq_along(counts)) {
    test$total <- test$total + counts[b] * as.vector(chunk$means[[b]])
  }
  if (test$sets) {
    test$low <- merge_sets(test$low, chunk$low, test$keep[1])
    test$high <- merge_sets(test$high, chunk$high, test$keep[2])
  } else {
    add_extremes(test$low, chunk$values)
    add_extremes(test$high, -chunk$values)
  }
}

finish_expected <- function(test) {
  test$average <- matrix(test$total / test$expected, 1L, test$L)
  low <- kept_order_stats(test$low)
  high <- kept_order_stats(test$high)
  # The lower quantile lies between the order statistics floor(h) and
  # ceiling(h) = q of the kept smallest values; the upper one between the
  # q-th and (q - 1)-th largest, held negated.
  h <- test$low_p
  at_lo <- if (floor(h) < ceiling(h)) low$second else low$first
  lower <- interpolate(h, at_lo, low$first)
  h <- test$high_p
  at_hi <- if (floor(h) < ceiling(h)) -high$second else -high$first
  upper <- interpolate(h, -high$first, at_hi)
  test$envelope <- rbind(`2.5%` = lower, `97.5%` = upper)
  test$statistic <- computeTestStatistic(test$observed, test$average)
  rm(list = c("low", "high", "total"), envir = test)
}

# --- running the blocks -----------------------------------------------------

# Runs the blocks of one phase of every test. Each test's blocks are
# dealt into chunks of consecutive blocks, one per worker (as even as the
# blocks allow), more where an expected chunk's profiles would pass 64 MB
# on the worker (32 MB when they all come back). In this process a chunk
# holds as many blocks as fit in 32 MB of profiles.
run_phase <- function(tests, phase, progress, in_process) {
  workers <- if (in_process) 1 else future::nbrOfWorkers()
  tasks <- list()
  for (t in seq_along(tests)) {
    test <- tests[[t]]
    counts <- test$counts[[phase]]
    if (!length(counts)) next
    offset <- if (phase == "null") length(test$counts$expected) else 0L
    chunks <- min(length(counts), workers)
    limit <- if (!in_process && test$sets) 2 * values_32mb else values_32mb
    if (in_process || phase == "expected") {
      per <- max(1, floor(limit / (counts[1] * max(test$L, 1))))
      chunks <- max(chunks, ceiling(length(counts) / per))
    }
    groups <- split(seq_along(counts),
                    ceiling(seq_along(counts) * chunks / length(counts)))
    for (g in groups) {
      tasks[[length(tasks) + 1L]] <- list(test = t, blocks = g,
                                          seeds = test$seeds[offset + g])
    }
  }
  take <- function(task, value) {
    test <- tests[[task$test]]
    counts <- test$counts[[phase]][task$blocks]
    if (phase == "expected") {
      take_expected(test, value, counts)
    } else {
      test$stats <- c(test$stats, list(value))
    }
  }
  args <- function(task) {
    test <- tests[[task$test]]
    list(x = test$x, c = test$c, phase = phase,
         counts = test$counts[[phase]][task$blocks], seeds = task$seeds,
         average = if (phase == "null") test$average,
         keep = test$keep, sets = test$sets,
         progress = progress, dissimilarity = test$dissimilarity)
  }
  if (in_process) {
    for (task in tasks) take(task, do.call(run_chunk, args(task)))
  } else {
    run_futures(tasks, args, take)
  }
}

# One future per task, made in order; results are taken in the same order.
# Once every worker has a task, the oldest result is awaited before the next
# task is handed out: the chunks are of equal work, so the oldest is
# usually the first done, and no finished result waits on the master for
# long. (Polling for finished futures costs about 10 ms a look, which would
# delay the hand-out of the first tasks.)
run_futures <- function(tasks, args, take) {
  workers <- future::nbrOfWorkers()
  pending <- list()
  take_oldest <- function() {
    oldest <- pending[[1]]
    pending[[1]] <<- NULL
    take(oldest$task, future::value(oldest$future))
  }
  for (task in tasks) {
    if (length(pending) >= workers) take_oldest()
    a <- args(task)
    seed <- task$seeds[[1]]
    # One global: the cluster backends send each global in a round trip
    # of its own.
    f <- future::future(quote(do.call(job$run, job$args)), substitute = FALSE,
                        globals = list(job = list(run = run_chunk, args = a)),
                        packages = "quorvel",
                        seed = if (is.null(seed)) FALSE else seed)
    pending[[length(pending) + 1L]] <- list(task = task, future = f)
  }
  while (length(pending)) take_oldest()
}

# Runs the profile tests of `xs` (a list of data matrices) to the end:
# observed profile, expected profile and envelope, statistic, null
# distribution and p-value of each. `seeds` holds one base seed per test,
# or NULL for draws from the session's stream. `dissimilarity` is NULL for
# the Bray-Curtis kernel with c, or a function of one data matrix that
# returns its n (n - 1) / 2 dissimilarities in the order of a dist object;
# it is used for the observed data and every permuted copy.
run_profile_tests <- function(xs, c, expected, null, seeds, progress,
                              dissimilarity = NULL) {
  in_process <- is.null(seeds[[1]]) || plan_runs_here()
  tests <- lapply(seq_along(xs), function(i) {
    new_test(xs[[i]], c, expected, null, seeds[[i]], in_process,
             dissimilarity)
  })
  run <- function(tick) {
    run_phase(tests, "expected", tick, in_process)
    for (test in tests) finish_expected(test)
    run_phase(tests, "null", tick, in_process)
  }
  with_progress_bar <- function() {
    run(progressr::progressor(steps = length(xs) * (expected + null)))
  }
  go <- if (progress) {
    function() progressr::with_progress(with_progress_bar())
  } else {
    function() run(no_progress)
  }
  if (in_process && !is.null(seeds[[1]])) with_session_seed(go()) else go()
  lapply(tests, function(test) {
    stats <- unlist(test$stats, use.names = FALSE)
    list(statistic = test$statistic,
         p.value = (1 + sum(stats >= test$statistic)) / (null + 1),
         observed = test$observed[1, ], expected = as.vector(test$average),
         envelope = test$envelope, null = stats, seed = test$seed)
  })
}
