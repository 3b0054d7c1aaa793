#' Profile permutation test of a community matrix
#'
#' Tests whether the sorted Bray-Curtis dissimilarities between the samples
#' of `x` (the observed profile) depart from what independent columns would
#' give. Every permuted copy of `x` has each column put into an independent
#' random order, which keeps each variable's values and breaks any
#' association between variables.
#'
#' 1. The observed profile: the cells below the diagonal of
#'    `braycurtis(x, c)`, sorted ascending, as a 2 by L profile array whose
#'    first row holds the values and second row their ranks.
#' 2. The expected profile: the mean of the profiles of `expected` permuted
#'    copies. The copies come in blocks; [computeAverage()] averages each
#'    block, and the block means are combined weighted by their sizes, in
#'    block order.
#' 3. The observed statistic: [computeTestStatistic()] of the observed
#'    profile against the expected one.
#' 4. The null distribution: the statistic of each of `null` further
#'    permuted copies against the expected profile. The p-value is
#'    `(1 + sum(null statistics >= observed)) / (null + 1)`.
#'
#' The 95% envelope holds, position by position, the 2.5% and 97.5%
#' quantiles of the expected copies' profiles, exactly as [stats::quantile()]
#' gives them, found from the few smallest and largest values at each
#' position rather than from all of them.
#'
#' @section Reproducibility:
#' With the default `rng = "streams"` the call draws one integer from R's
#' random number generator and derives from it a base L'Ecuyer-CMRG stream
#' (see [parallel::nextRNGStream()]). The permuted copies come in blocks of
#' a fixed size (10 copies, fewer for very large data), each drawn from its
#' own substream. So `set.seed()` before the call fixes every number, the
#' same seed gives the same result on any number of workers and any future
#' backend, and R's own stream advances by that one draw; its kind and state
#' are otherwise left as they were, also when the call fails or is
#' interrupted. The base seed is returned as `seed`.
#'
#' `rng = "session"` draws every copy from R's own stream instead, one after
#' another in this R session (it cannot run on workers): the result then
#' depends on the session's generator, as for any other function that draws
#' random numbers. It is the slower choice: under R's default Mersenne-Twister
#' generator each draw saves and restores a 625-integer state, which makes
#' the permutations 5 to 10 times slower than on the L'Ecuyer-CMRG streams.
#'
#' @section Parallel workers:
#' The blocks run on the futures of the `future` package, so the test
#' honours your [future::plan()]: `plan(multisession)` for the cores of this
#' machine, `plan(cluster, workers = c("node1", "node2"))` for several
#' machines (each with R and quorvel installed), or a scheduler backend such
#' as those of `future.batchtools`. Under the default sequential plan the
#' blocks run in this R session. `workers = N` is a shortcut for N local
#' worker processes for this call only (starting them takes a fraction of a
#' second; set a plan once to reuse workers across calls), and a cluster of
#' the `parallel` package can be passed as `workers`; either way your plan
#' is put back afterwards, and a cluster you pass in is left running. Local
#' clusters started here set TCP no-delay on both ends of their sockets;
#' for a plan of your own, `options(socketOptions = "no-delay")` before
#' [future::plan()] does the same for the main session's ends.
#'
#' The data go to each worker once per phase (with its share of the
#' blocks), the expected profile once per worker for the null phase, and
#' the null copies send back only their statistics.
#'
#' @section Memory:
#' No copy's profile is kept once it has been counted. The main R session
#' holds the observed and expected profiles, the envelope's partial order
#' statistics (`ceiling(1 + 0.025 (expected - 1))` values per position on
#' each side, 26 for `expected = 1000`) and at most one finished chunk per
#' worker, of at most 32 MB each (without workers, the one chunk being
#' worked on, as large). For 2000 samples (about 2 million pairs)
#' and `expected = 999` that is under 1 GB plus the chunks.
#'
#' @inheritParams braycurtis
#' @param x a numeric matrix (or data frame of numeric columns), samples in
#'   rows and variables in columns, with at least 3 samples. Missing and
#'   infinite values are refused; negative values and empty samples (all
#'   zeros) give a warning.
#' @param expected number of permuted copies averaged into the expected
#'   profile (at least 1).
#' @param null number of further permuted copies in the null distribution
#'   (at least 1).
#' @param workers `NULL` to run on the current [future::plan()], a number
#'   of local worker processes for this call (1 runs in this session), or a
#'   cluster made by [parallel::makeCluster()].
#' @param progress show progress, through the `progressr` package (its
#'   [progressr::handlers()] choose how; a text bar by default).
#' @param rng `"streams"` (the default) for streams that give the same
#'   result on any number of workers, or `"session"` for draws from R's
#'   own stream in this session; see Reproducibility.
#' @return An object of class `profileTest`: a list with `statistic`,
#'   `p.value`, `observed` and `expected` (the profiles' values),
#'   `envelope` (2.5% and 97.5% quantiles of the expected copies' profiles,
#'   position by position), `null` (the null statistics), the settings,
#'   `seed` (the base L'Ecuyer-CMRG seed, `NULL` for `rng = "session"`),
#'   the number of workers and the elapsed time. It has `print()` and
#'   `plot()` methods.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   result <- profileTest(dune, expected = 99, null = 99)
#'   print(result)
#'   plot(result)
#' }
#' @export
profileTest <- function(x, c = 0, expected = 1000, null = 999, workers = NULL,
                        progress = interactive(),
                        rng = c("streams", "session")) {
  started <- proc.time()[["elapsed"]]
  x <- check_community(x, "profileTest")
  c <- check_number(c, "c", "profileTest")
  expected <- check_count(expected, "expected", "profileTest", min = 1)
  null <- check_count(null, "null", "profileTest", min = 1)
  rng <- check_choice(rng, c("streams", "session"), "rng", "profileTest")
  check_workers(workers, rng, "profileTest")
  progress <- isTRUE(progress)
  with_workers(workers, "profileTest", {
    seed <- if (rng == "streams") call_stream()
    results <- run_profile_tests(list(x), c, expected, null, list(seed),
                                 progress)
    used <- if (rng == "session") 1L else workers_in_use()
  })
  structure(c(results[[1]], list(
    c = c, n.expected = expected, n.null = null,
    samples = nrow(x), variables = ncol(x), rng = rng, workers = used,
    plan = attr(results, "plan"), futures = attr(results, "futures"),
    elapsed = proc.time()[["elapsed"]] - started
  )), class = "profileTest")
}

# One of a few strings, as match.arg() takes it, with an error of ours.
check_choice <- function(value, choices, name, caller) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    stop(sprintf("%s(): '%s' must be one of %s", caller, name,
                 paste(sprintf("\"%s\"", choices), collapse = ", ")),
         call. = FALSE)
  }
  value
}

# rng = "session" draws from this session's stream, so it cannot use
# workers.
check_workers <- function(workers, rng, caller) {
  if (is.null(workers)) return(invisible())
  several <- inherits(workers, "cluster") ||
    check_count(workers, "workers", caller, min = 1) > 1
  if (rng == "session" && several) {
    stop(sprintf("%s(): rng = \"session\" runs in this R session only; give no 'workers'",
                 caller), call. = FALSE)
  }
  invisible()
}

# Where a result was computed: "in this session", "on 4 workers
# (multisession), 8 futures", "on batchtools_slurm, 2 jobs".
what_ran <- function(x) {
  futures <- if (is.null(x$futures)) 0L else x$futures
  if (!futures) {
    return(if (x$workers > 1) count_of(x$workers, "worker") else "in this session")
  }
  plan <- if (is.null(x$plan)) "future" else x$plan
  if (startsWith(plan, "batchtools")) {
    return(sprintf("on %s, %s", plan, count_of(futures, "job")))
  }
  sprintf("on %s (%s), %s", count_of(x$workers, "worker"), plan,
          count_of(futures, "future"))
}

# "1 sample", "2 samples".
count_of <- function(n, word) {
  sprintf("%d %s%s", as.integer(n), word, if (n == 1) "" else "s")
}

#' @export
print.profileTest <- function(x, digits = 4, ...) {
  cat("Profile permutation test (Bray-Curtis x 100",
      if (x$c != 0) sprintf(", c = %s", format(x$c)), ")\n", sep = "")
  cat(sprintf("  data: %s x %s; %s\n", count_of(x$samples, "sample"),
              count_of(x$variables, "variable"),
              count_of(length(x$observed), "pair")))
  cat(sprintf("  permutations: %d for the expected profile, %d in the null distribution\n",
              x$n.expected, x$n.null))
  cat(sprintf("  statistic = %s, p-value = %s\n",
              format(x$statistic, digits = digits),
              format(x$p.value, digits = digits)))
  cat(sprintf("  time: %.2f s %s%s\n", x$elapsed, what_ran(x),
              if (identical(x$rng, "session")) ", drawing from the session's stream" else ""))
  invisible(x)
}
