# The permutation engine behind the profile tests.
#
# A test has two phases. The expected phase permutes `expected` copies of
# the data and keeps what the expected profile (its mean, at every rank)
# and its 95% envelope (at a fixed set of ranks) need; the null phase
# permutes `null` further copies and keeps only their statistics against
# the expected profile. The files engine-*.R hold the parts: the streams,
# the profiles, the envelope, the chunk a worker runs, and the scheduling
# of futures.
#
# One mechanism serves every length and both ways of running. In this
# process (a sequential plan, or rng = "session") each test runs whole, as
# a future runs a small test. On workers a test's phase is dealt into
# chunks of consecutive blocks; what a chunk sends back (a few tree nodes
# of the expected profile's sum and the kept extremes at the envelope's
# ranks, or its copies' statistics) does not grow with its copies, so the
# main session's work per chunk stays small.

# --- one test's state ------------------------------------------------------

new_test <- function(x, c, dissimilarity, expected, null, seed, label) {
  test <- new.env(parent = emptyenv())
  test$x <- x
  test$label <- label
  test$c <- c
  test$dissimilarity <- dissimilarity
  test$observed <- profile_of(x, pair_maker(c, dissimilarity, nrow(x)))
  L <- ncol(test$observed)
  test$L <- L
  test$ranks <- envelope_ranks(L)
  size <- block_size(L)
  test$counts <- list(expected = split_count(expected, size),
                      null = split_count(null, size))
  test$seed <- seed
  test$cursor <- new_cursor(seed)
  test$expected <- expected
  test$null <- null
  test$keep <- kept_counts(expected)
  test$copy_work <- work_of_copy(nrow(x), ncol(x))
  test$pool <- list()
  # The sum's profiles the main session may hold while chunks come in out
  # of order: one a level of the tree (what it holds when they come in
  # order), or 64 MB of them where that is more.
  B <- length(test$counts$expected)
  test$pool_cap <- max(root_level(B) + 1, floor(64e6 / (8 * max(L, 1))))
  test$sets <- no_sets(length(test$ranks))
  # Chunks' kept extremes wait here to be merged while the main session
  # has nothing else to do in the null phase (the envelope is needed only
  # at the end), up to held_cap bytes of them.
  test$held <- list()
  test$held_cap <- held_bytes
  test$stats <- list()
  test
}

# Bytes of chunks' kept extremes a test holds unmerged: a merge costs the
# main session about as long as reading the chunk's result (40-80 ms at
# 16,384 ranks and 999 copies), so the expected phase's results are only
# read, and merged while the null phase runs. 128 MB holds the kept
# extremes of 18 chunks at 16,384 ranks and 999 copies.
held_bytes <- 128e6

# Takes a chunk's result into its test. Chunks may finish in any order:
# the tree's nodes combine as siblings meet, kept sets merge exactly in any
# order, and the statistics go in their place by the chunk's first block.
take_result <- function(test, phase, result) {
  if (phase == "expected") {
    B <- length(test$counts$expected)
    for (node in result$nodes) test$pool <- pool_node(test$pool, node, B)
    test$held[[length(test$held) + 1L]] <- result$sets
    while (length(test$held) &&
           8 * sum(vapply(test$held, function(h) length(h$low) + length(h$high),
                          0)) > test$held_cap) {
      merge_held(test)
    }
  } else {
    test$stats[[result$first]] <- result$stats
  }
}

take_whole <- function(test, result) {
  for (name in c("average", "envelope", "statistic", "stats")) {
    assign(name, result[[name]], envir = test)
  }
  test$pool <- test$sets <- test$held <- NULL
}

# Whether the main session can take in the result of a chunk of `blocks`
# of the expected phase now, before the chunks ahead of it, and still hold
# no more of the sum's profiles than test$pool_cap.
pool_has_room <- function(test, blocks) {
  B <- length(test$counts$expected)
  pool <- lapply(test$pool, function(node) {
    node$sum <- 0
    node
  })
  for (node in chunk_nodes(blocks, B)) pool <- pool_node(pool, node, B)
  length(pool) <= test$pool_cap
}

# Merges the first of the test's held kept extremes into its sets; FALSE
# where none are held.
merge_held <- function(test) {
  if (!length(test$held)) return(FALSE)
  test$sets <- add_sets(test$sets, test$held[[1L]], test$keep)
  test$held[[1L]] <- NULL
  TRUE
}

# The expected profile and the statistic, once every expected copy is in.
finish_expected <- function(test) {
  stopifnot(length(test$pool) == 1L)
  test$average <- matrix(test$pool[[1]]$sum / test$expected, 1L, test$L)
  test$statistic <- computeTestStatistic(test$observed, test$average)
  test$pool <- NULL
}

# The envelope, from every expected copy's kept extremes.
finish_envelope <- function(test) {
  while (merge_held(test)) NULL
  test$envelope <- envelope_of(test$sets$low, test$sets$high, test$expected)
  test$sets <- test$held <- NULL
}

test_result <- function(test) {
  stats <- unlist(test$stats, use.names = FALSE)
  list(statistic = test$statistic,
       p.value = (1 + sum(stats >= test$statistic)) / (test$null + 1),
       observed = test$observed[1, ], expected = as.vector(test$average),
       envelope = test$envelope, ranks = test$ranks, null = stats,
       seed = test$seed)
}

# --- the interface ---------------------------------------------------------

# Runs the profile tests of `xs` (a list of data matrices) to the end:
# observed profile, expected profile and envelope, statistic, null
# distribution and p-value of each. `seeds` holds one base seed per test,
# or NULL for draws from the session's stream. `dissimilarity` is NULL for
# the braycurtis kernel with constant `c`, or a function of one data
# matrix that returns its n(n - 1)/2 dissimilarities below the diagonal in
# dist order (column by column, as lower_cells()); it makes the observed
# profile and every permuted copy's. `labels` name the tests in messages
# and futures ("node 7"), `caller` the function that errors name.
#
# Returns a list with one result per test (statistic, p.value, observed,
# expected, envelope, ranks, null, seed) and attributes "plan" (the plan's
# name, "sequential" in this process) and "futures" (the futures made).
run_profile_tests <- function(xs, c, expected, null, seeds, progress,
                              dissimilarity = NULL, labels = NULL,
                              caller = "profileTest") {
  in_process <- is.null(seeds[[1]]) || plan_runs_here()
  info <- plan_info(in_process)
  if (is.null(labels)) {
    labels <- if (length(xs) == 1L) "the test" else sprintf("test %d", seq_along(xs))
  }
  check_memory(xs, expected, null, info, caller)
  tests <- lapply(seq_along(xs), function(i) {
    new_test(xs[[i]], c, dissimilarity, expected, null, seeds[[i]],
             labels[[i]])
  })
  futures <- 0L
  run <- function(tick) {
    if (in_process) {
      for (test in tests) take_whole(test, run_whole_test(as.list(test), tick))
      return(invisible())
    }
    least <- least_work(info)
    forced <- !is.null(quorvel_option("quorvel.chunk.blocks"))
    whole <- vapply(tests, function(t) {
      !forced && (t$expected + t$null) * t$copy_work < least
    }, NA)
    for (phase in c("expected", "null")) {
      tasks <- round_tasks(tests, whole, phase, info)
      futures <<- futures + run_futures(tasks, tests, phase, info, tick,
                                        caller)
      if (phase == "expected") {
        for (t in which(!whole)) finish_expected(tests[[t]])
      }
    }
    for (t in which(!whole)) finish_envelope(tests[[t]])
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
  structure(lapply(tests, test_result), plan = info$name, futures = futures,
            workers = if (in_process) 1L else info$workers)
}
