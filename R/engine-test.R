# A profile test's state, and what takes results into it.
#
# A test is an environment, made by new_test() in the main session. Its
# fields, set there unless said otherwise:
#
#   x, label          the data matrix; how messages and futures name it
#   measure           its dissimilarity (dissimilarity_measure())
#   observed, L       the observed profile's sorted values; L pairs
#   ranks, keep       the envelope's ranks; the extremes kept at each
#   counts            the copies of each block, list(expected =, null =)
#   expected, null    the numbers of copies of each phase
#   seed, cursor      the test's base stream (NULL: the session's stream);
#                     the position in its substreams as blocks go out
#   copy_work         estimated seconds of one copy (for sizing futures)
#   pool, pool_cap    the expected copies' sum so far (empty_pool()); how
#                     many groups' sums that come early it may hold
#   sets              the kept extremes merged so far
#   held, held_cap    chunks' kept extremes waiting to be merged; the
#                     bytes of them that may wait
#   stats             the null statistics, a list by each chunk's first
#                     block
#
# and later:
#
#   average, statistic  the expected profile and the observed statistic,
#                       by finish_expected() once every expected copy is
#                       in (pool is then NULL)
#   envelope            by finish_envelope() at the end (sets and held are
#                       then NULL)
#
# A test that runs whole (in this process, or in one future) goes as a
# list (as.list()) and comes back as average, envelope, statistic and
# stats (take_whole()). test_result() makes the result from the fields.

new_test <- function(x, c, dissimilarity, expected, null, seed, label) {
  test <- new.env(parent = emptyenv())
  test$x <- x
  test$label <- label
  test$measure <- dissimilarity_measure(c, dissimilarity)
  test$observed <- profile_of(x, dissimilarity_maker(test$measure, nrow(x)))
  L <- length(test$observed)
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
  test$pool <- empty_pool()
  # The groups' sums the main session may hold while chunks come in out
  # of order: 256 MB of them, and at least one.
  test$pool_cap <- held_sums(L)
  test$sets <- no_sets(length(test$ranks))
  # Chunks' kept extremes wait here to be merged while the main session
  # has nothing else to do in the null phase (the envelope is needed only
  # at the end), up to held_cap bytes of them.
  test$held <- list()
  test$held_cap <- held_bytes
  test$stats <- list()
  test
}

# Takes a chunk's result into its test. Chunks may finish in any order:
# the parts of the expected copies' total go into the pool in group order
# (add_part()), kept sets merge exactly in any order, and the statistics
# go in their place by the chunk's first block.
take_result <- function(test, phase, result) {
  if (phase == "expected") {
    long <- long_profiles(test$L)
    for (part in result$parts) test$pool <- add_part(test$pool, part, long)
    part <- NULL
    if (long) gc()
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
# no more than test$pool_cap groups' sums that came early.
pool_has_room <- function(test, blocks) {
  B <- length(test$counts$expected)
  groups <- chunk_groups(blocks, B)
  !length(groups) || groups[1] == test$pool$done + 1 ||
    length(test$pool$early) + length(groups) <= test$pool_cap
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
  stopifnot(pool_done(test$pool, length(test$counts$expected)))
  average <- test$pool$total / test$expected
  test$pool <- NULL
  dim(average) <- c(1L, test$L)
  test$average <- average
  average <- NULL
  if (long_profiles(test$L)) gc()
  test$statistic <- computeTestStatistic(rbind(test$observed, 0), test$average)
  if (long_profiles(test$L)) gc()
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
       observed = test$observed, expected = as.vector(test$average),
       envelope = test$envelope, ranks = test$ranks, null = stats,
       seed = test$seed)
}
