# The permutation engine behind the profile tests: run_profile_tests(),
# what profileTest() and profileClusters() call.
#
# A test has two phases. The expected phase permutes `expected` copies of
# the data and keeps what the expected profile (its mean, at every rank)
# and its 95% envelope (at a fixed set of ranks) need; the null phase
# permutes `null` further copies and keeps only their statistics against
# the expected profile.
#
# One mechanism serves every length and both ways of running. In this
# process (a sequential plan, or rng = "session") each test runs whole, as
# a future runs a small test. On workers a test's phase is dealt into
# chunks of consecutive blocks; what a chunk sends back (a few groups'
# sums of the expected profile and the kept extremes at the envelope's
# ranks, or its copies' statistics) does not grow with its copies, so the
# main session's work per chunk stays small.
#
# The engine's files, each calling only the ones after it (DEVELOPING.md,
# "The engine", has the call path and the words they use):
#   engine.R           the run (this file)
#   engine-dispatch.R  the futures of a round, handed out and taken in
#   engine-memory.R    the up-front memory estimate
#   engine-chunk.R     what a worker runs: a chunk, or a whole small test
#   engine-test.R      a test's state, and taking results into it
#   engine-sizing.R    the plan's costs, and futures and chunks sized by work
#   engine-groups.R    the order that sums the expected profile
#   engine-envelope.R  the envelope and its kept extremes
#   engine-profiles.R  the sorted dissimilarities of a data matrix
#   engine-streams.R   the random streams of the blocks

# Runs the profile tests of `xs` (a list of data matrices) to the end:
# observed profile, expected profile and envelope, statistic, null
# distribution and p-value of each. `seeds` holds one base seed per test,
# or NULL for draws from the session's stream. `dissimilarity` is NULL for
# the braycurtis kernel with constant `c`, or a function of one data
# matrix that returns its n(n - 1)/2 dissimilarities below the diagonal in
# dist order (column by column, as lower_cells()); it makes the observed
# profile and every permuted copy's. `labels` name the tests in messages
# and futures ("node 7"), `caller` the function that errors name. With
# progress, `stage` (if given) says what the bar counts: it goes to the
# progress handlers as a sticky message, which a text bar prints on a line
# above itself ("profile test", "clusters: level 2 of at most 6, 2 nodes").
#
# Returns a list with one result per test (statistic, p.value, observed,
# expected, envelope, ranks, null, seed) and attributes "plan" (the plan's
# name, "sequential" in this process) and "futures" (the futures made).
run_profile_tests <- function(xs, c, expected, null, seeds, progress,
                              dissimilarity = NULL, labels = NULL,
                              caller = "profileTest", stage = NULL) {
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
  # Runs the tests and returns the futures made.
  run <- function(tick) {
    if (in_process) {
      for (test in tests) take_whole(test, run_whole_test(as.list(test), tick))
      return(0L)
    }
    least <- least_work(info)
    forced <- !is.null(quorvel_option("quorvel.chunk.blocks"))
    whole <- vapply(tests, function(t) {
      !forced && (t$expected + t$null) * t$copy_work < least
    }, NA)
    futures <- 0L
    for (phase in c("expected", "null")) {
      tasks <- round_tasks(tests, whole, phase, info)
      futures <- futures + run_futures(tasks, tests, phase, info, tick,
                                       caller)
      if (phase == "expected") {
        for (t in which(!whole)) finish_expected(tests[[t]])
      }
    }
    for (t in which(!whole)) finish_envelope(tests[[t]])
    futures
  }
  with_progress_bar <- function() {
    tick <- progressr::progressor(steps = length(xs) * (expected + null))
    if (!is.null(stage)) tick(stage, class = "sticky", amount = 0)
    run(tick)
  }
  go <- if (progress) {
    function() progressr::with_progress(with_progress_bar())
  } else {
    function() run(no_progress)
  }
  futures <- if (in_process && !is.null(seeds[[1]])) with_session_seed(go()) else go()
  structure(lapply(tests, test_result), plan = info$name, futures = futures)
}
