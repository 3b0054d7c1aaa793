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
#'    copies, at every rank. The copies come in blocks; [computeAverage()]
#'    averages each block, and the block means, weighted by their sizes,
#'    are summed in an order that depends only on the number of blocks B
#'    (so the sum has the same bits however the blocks are shared among
#'    workers): in groups of `ceiling(B / 64)` consecutive blocks, each
#'    group added in block order, then the groups' sums in group order;
#'    the total is divided by `expected`.
#' 3. The observed statistic: [computeTestStatistic()] of the observed
#'    profile against the expected one.
#' 4. The null distribution: the statistic of each of `null` further
#'    permuted copies against the expected profile. The p-value is
#'    `(1 + sum(null statistics >= observed)) / (null + 1)`.
#'
#' The 95% envelope holds, rank by rank, the 2.5% and 97.5% quantiles of
#' the expected copies' profiles, exactly as [stats::quantile()] gives them,
#' found from the few smallest and largest values at each rank rather than
#' from all of them. It is given at every rank of profiles of up to 16,384
#' pairs, and otherwise at 16,384 ranks spread evenly from the first to the
#' last (the result's `ranks`), which is what a plot can show and keeps the
#' work of merging the workers' shares small.
#'
#' @section Effect size:
#' The standardised effect size, which [summary()][summary.profileTest]
#' gives with the statistic and p-value, is
#' `SES = (statistic - mean(null)) / sd(null)`: how many standard
#' deviations of the null statistics the observed statistic lies above
#' their mean. Near 0 the data hold no more structure than independent
#' variables give. It keeps growing where the p-value has reached its
#' floor of `1 / (null + 1)`, so it tells apart data sets that all reach
#' it; like the statistic it depends on the dissimilarity and is compared
#' between data sets tested with the same one.
#'
#' @section Dissimilarities:
#' `dissimilarity = "braycurtis"` (the default) runs on the library's own
#' Bray-Curtis kernel, [braycurtis()], with the constant `c`; its values
#' are multiplied by 100. Any other dissimilarity runs in R, once for the
#' data and once for each permuted copy, and costs accordingly more (see
#' the package's benchmarks):
#'
#' * a method name of [vegan::vegdist()], such as `"jaccard"`, `"gower"`,
#'   `"euclidean"`, `"chord"` or `"hellinger"` (the package vegan must be
#'   installed, on the workers too). vegdist()'s other arguments keep their
#'   defaults; for presence-absence Jaccard give a function,
#'   `function(x) vegan::vegdist(x, "jaccard", binary = TRUE)`;
#' * a function of the data matrix (samples in rows) that returns a `dist`
#'   object or a square matrix of its samples' dissimilarities, as
#'   [stats::dist()] does. It is run once on `x` first, and a result of the
#'   wrong size, with `NA` or with negative values is refused. It runs on
#'   the workers as well: the variables and the functions of attached
#'   packages that a function defined at top level uses are sent with it.
#'   It should not draw random numbers.
#'
#' The constant `c` belongs to the Bray-Curtis kernel: with another
#' dissimilarity it must be 0. A `c` that is not a finite number is
#' refused; a negative `c` that makes some pair's denominator (the sum of
#' both samples' totals plus `2c`) negative gives a warning.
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
#' is put back afterwards, and a cluster you pass in is left running. More
#' workers than `parallelly::availableCores()` counts (or
#' `options(quorvel.cores = N)` where set) are capped at that number,
#' with a warning. A worker of your plan that does not answer in time when
#' it is first asked for its process (see [quorvel-options]) stops the call
#' with an error that says what to do. Local clusters started here set TCP
#' no-delay on both ends of their sockets;
#' for a plan of your own, `options(socketOptions = "no-delay")` before
#' [future::plan()] does the same for the main session's ends.
#'
#' Futures are sized by work, not by the number of workers a plan
#' reports: each carries work, estimated from the data's shape, worth many
#' times what a future costs on the plan: at least 0.1 s on local workers
#' (a future costs a few milliseconds there), and on a job scheduler such
#' as `future.batchtools`' plans ten times what the session spends on a
#' job (the plan's `scheduler.latency`, 1 s unless the plan sets it, plus
#' about 0.15 s) and at least 10 s; the option `quorvel.future.work` sets
#' it in place of that (see [quorvel-options]). A phase gets at most two
#' futures per worker (one, unless each would carry more than 10 seconds;
#' a worker that comes free takes the next, so that a slow one holds the
#' others up less), shared by all the tests that run together (a level of
#' [profileClusters()]' tree), and a test whose whole work is small runs in
#' one future, both phases. So `profileTest(dune)` under a scheduler plan
#' that reports 100 workers submits one job. Each future is labelled with
#' its test, phase and blocks, and a future that fails (a worker that dies,
#' a job that is cancelled) ends the call with an error that names them.
#' Before that error, or an interrupt, ends the call, its other futures
#' are cancelled where the future package can cancel them (1.40 and
#' later): future ends the local workers they run on and starts new ones,
#' and `future.batchtools` kills their jobs (and removes their folders
#' where the plan says `delete = "always"`). With an older future they run
#' to their end. The results are the same for any plan and number of
#' workers.
#'
#' A worker gets the data and its blocks' seeds, in the null phase the
#' expected profile too (inside the future's call, not as a global, so
#' `future.globals.maxSize` does not limit it; on a job scheduler from files
#' written once a round under `future.batchtools`' folder, option
#' `future.cache.path`, and removed afterwards), and sends back a few
#' profiles (its share of the expected profile's sum) and its copies'
#' extremes at the envelope's ranks, or its copies' statistics: never a
#' profile per copy. On local workers the futures of a phase start one
#' after another, a few milliseconds apart (more for a large expected
#' profile), so the ones that start later get a little less work. The
#' printed result says where it ran: "in this session", "on 4 workers
#' (multisession), 4 futures", or "on batchtools_slurm, 1 job".
#'
#' @section Memory:
#' No copy's profile is kept once it has been counted, and no process
#' holds more than a few profiles at a time. With n samples, m variables,
#' L = n (n - 1) / 2 pairs (a profile is 8 L bytes), G = min(L, 16384)
#' envelope ranks and q = `ceiling(1 + 0.025 (expected - 1))` values kept
#' a rank on each side (26 for `expected = 1000`), a run needs about, in
#' bytes:
#'
#' - each worker (or this session without workers):
#'   8 (n^2 + 2 n m + 2.5 L + h + g) + 4 * 8 G (b + q): one copy's n x n
#'   result of [braycurtis()] with its pairs, or the pairs and their sorted
#'   copy; h what is held from copy to copy, in the expected phase the
#'   sums of a chunk's groups of blocks and the one it adds to, (r + 1) L
#'   with r at most 256 MB / (8 L) and at least 1 (and 2 s L for the
#'   profile arrays of blocks of s > 1 copies, under 400,000 pairs), in the
#'   null phase the expected profile and, under 32 MB, a profile array,
#'   3 L; g = n^2 + L for what R has not yet collected where profiles are
#'   under 128 MB (past that a worker collects after each copy), else 0;
#'   b = min(q, 256) values a rank in the envelope's buffer;
#' - this session: 8 (L + max(n^2 + L, (4 + e) L) + 3 null + g) + 6 * 8 G q
#'   and up to 128 MB of chunks' extremes waiting to be merged (32 w G q
#'   for w workers where that is less): the observed profile, the total
#'   of the expected copies, e = max(1, 256 MB / (8 L)) groups' sums that
#'   came early, the result being taken in, the total it adds to and the
#'   new total; g = 2 L under
#'   128 MB, else 0.
#'
#' Local workers share the machine: the call adds one worker's need per
#' worker, and refuses a run that would pass the machine's memory before it
#' starts, with the estimate and what would fit (fewer workers, fewer
#' samples or fewer copies). For 999 + 999 copies of n x 100 data, 24 GB
#' hold about n = 22,700 in this session alone, 10,800 on 8 workers and
#' 8,350 on 14 (10,000 x 100 on 8 workers: 20.4 GB estimated; measured,
#' 2.7 GB in the session and 2.2 GB a worker, 20.4 GB in all).
#'
#' @param c a finite number added twice to every Bray-Curtis denominator
#'   (see [braycurtis()]); only for `dissimilarity = "braycurtis"`.
#' @param dissimilarity `"braycurtis"` (the default, on the library's
#'   kernel), a method name of [vegan::vegdist()], or a function of the
#'   data matrix returning a `dist` object or a square matrix; see
#'   Dissimilarities.
#' @param x a numeric matrix (or data frame of numeric columns), samples in
#'   rows and variables in columns, with at least 3 samples. Missing and
#'   infinite values are refused, and so are row names that name two
#'   samples alike; negative values and empty samples (all zeros) give a
#'   warning.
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
#'   one column for each of `ranks`), `ranks` (the ranks of the envelope's
#'   columns), `null` (the null statistics), the settings, `seed` (the base
#'   L'Ecuyer-CMRG seed, `NULL` for `rng = "session"`), `dissimilarity`
#'   (its name: `"braycurtis"`, the vegdist() method, or the name of the
#'   function given, `"function"` for an anonymous one) and
#'   `dissimilarity.label` (how print() names it), the number of workers,
#'   `plan` (the plan's name, "sequential" in this session), `futures` (the
#'   futures made, 0 in this session) and the elapsed time. It has
#'   `print()`, [summary()][summary.profileTest] (with the effect size),
#'   `plot()` and [as.data.frame()][as.data.frame.profileTest] methods. The statistic is printed to `digits` (4) significant digits,
#'   as [profileClusters()] prints it.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) withAutoprint({
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   result <- profileTest(dune, expected = 99, null = 99)
#'   result
#'   summary(result)   # with the effect size
#'   plot(result)
#'   head(as.data.frame(result))
#'   # Other dissimilarities: a method of vegan::vegdist(), or a function.
#'   profileTest(dune, expected = 99, null = 99, dissimilarity = "jaccard")
#'   profileTest(sqrt(dune), expected = 99, null = 99,
#'               dissimilarity = function(x) stats::dist(x))
#' })
#' @export
profileTest <- function(x, c = 0, expected = 1000, null = 999, workers = NULL,
                        progress = interactive(),
                        rng = c("streams", "session"),
                        dissimilarity = "braycurtis") {
  started <- proc.time()[["elapsed"]]
  x <- check_community(x, "profileTest", is_braycurtis(dissimilarity))
  c <- check_constant(c, x, "profileTest")
  d <- resolve_dissimilarity(dissimilarity, x, c, "profileTest",
                             substitute(dissimilarity))
  expected <- check_count(expected, "expected", "profileTest", min = 1)
  null <- check_count(null, "null", "profileTest", min = 1)
  rng <- check_choice(rng, c("streams", "session"), "rng", "profileTest")
  check_workers(workers, rng, "profileTest")
  progress <- check_flag(progress, "progress", "profileTest")
  with_workers(workers, "profileTest", {
    seed <- if (rng == "streams") call_stream()
    results <- run_profile_tests(list(x), c, expected, null, list(seed),
                                 progress, dissimilarity = d$fun,
                                 stage = "profile test")
    used <- if (rng == "session") 1L else workers_in_use()
  })
  structure(c(results[[1]], list(
    c = c, dissimilarity = d$name, dissimilarity.label = d$label,
    n.expected = expected, n.null = null,
    samples = nrow(x), variables = ncol(x), rng = rng, workers = used,
    plan = attr(results, "plan"), futures = attr(results, "futures"),
    elapsed = proc.time()[["elapsed"]] - started
  )), class = "profileTest")
}

# rng = "session" draws from this session's stream, so it cannot use
# workers.
check_workers <- function(workers, rng, caller) {
  if (is.null(workers)) return(invisible())
  several <- inherits(workers, "cluster") ||
    check_count(workers, "workers", caller, min = 1) > 1
  if (rng == "session" && several) {
    stop_argument(caller, NULL, "rng = \"session\" runs in this R session only; give no 'workers'")
  }
  invisible()
}

# The mean and standard deviation of the null statistics (sd NA for a
# single one). They are summed in order in plain double arithmetic, not
# with mean() and sd(), which sum in long double: where that is wider
# than double, it is not the same on every machine (it is double on some,
# and valgrind emulates it), and a clustering's nodes, tested in workers
# or in the session, must give the same bits everywhere.
null_moments <- function(null) {
  n <- length(null)
  mean <- Reduce(`+`, null, 0) / n
  sd <- if (n < 2L) NA_real_ else sqrt(Reduce(`+`, (null - mean)^2, 0) / (n - 1L))
  list(mean = mean, sd = sd)
}

# The standardised effect size of a test: how many standard deviations of
# the null statistics the observed statistic lies above their mean (NA
# with a single null copy, Inf or NaN where every null statistic is the
# same).
effect_size <- function(statistic, null) {
  moments <- null_moments(null)
  (statistic - moments$mean) / moments$sd
}

#' @export
print.profileTest <- function(x, digits = 4, ...) {
  writeLines(c(test_title(x), test_size_lines(x, length(x$observed))))
  cat(sprintf("  statistic = %s, p-value = %s\n",
              format_statistic(x$statistic, digits),
              format(x$p.value, digits = digits)))
  cat(sprintf("  time: %.2f s %s%s\n", x$elapsed, what_ran(x),
              if (identical(x$rng, "session")) ", drawing from the session's stream" else ""))
  invisible(x)
}
