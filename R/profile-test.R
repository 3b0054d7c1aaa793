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
#' 2. The expected profile: `computeAverage()` over the profiles of
#'    `expected` permuted copies.
#' 3. The observed statistic: `computeTestStatistic()` of the observed
#'    profile against the expected one.
#' 4. The null distribution: the statistic of each of `null` further
#'    permuted copies against the expected profile. The p-value is
#'    `(1 + sum(null statistics >= observed)) / (null + 1)`.
#'
#' @section Reproducibility and parallel workers:
#' With `workers = 1`, `set.seed()` before the call fixes every number.
#' With `workers > 1` the permutations run on a PSOCK cluster of R's
#' `parallel` package, each worker with its own stream from
#' [parallel::clusterSetRNGStream()] seeded from R's current stream, so a
#' seed and a worker count fix the result. The work is dealt to the workers
#' in a fixed order.
#'
#' To use several machines, make the cluster yourself and pass it as
#' `workers`: for example
#' `cl <- parallel::makePSOCKcluster(c("node1", "node1", "node2", "node2"))`
#' starts two workers on each of two hosts (reached through `ssh`, each with
#' R and quorvel installed), then `profileTest(x, workers = cl)`. A cluster
#' you pass in is left running; stop it with [parallel::stopCluster()].
#'
#' @inheritParams braycurtis
#' @param expected number of permuted copies averaged into the expected
#'   profile (at least 1).
#' @param null number of further permuted copies in the null distribution
#'   (at least 1).
#' @param workers number of worker processes (1 runs in this process), or a
#'   cluster made by [parallel::makeCluster()].
#' @param progress show a text progress bar.
#' @return An object of class `profileTest`: a list with `statistic`,
#'   `p.value`, `observed` and `expected` (the profiles' values),
#'   `envelope` (2.5% and 97.5% quantiles of the expected copies' profiles,
#'   position by position), `null` (the null statistics), the settings and
#'   the elapsed time. It has `print()` and `plot()` methods.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   result <- profileTest(dune, expected = 99, null = 99)
#'   print(result)
#'   plot(result)
#' }
#' @export
profileTest <- function(x, c = 0, expected = 1000, null = 999, workers = 1,
                        progress = interactive()) {
  started <- proc.time()[["elapsed"]]
  x <- as_data_matrix(x, "profileTest")
  if (nrow(x) < 3) {
    stop(sprintf("profileTest(): 'x' must have at least 3 samples (rows), not %d",
                 nrow(x)), call. = FALSE)
  }
  c <- check_number(c, "c", "profileTest")
  expected <- check_count(expected, "expected", "profileTest", min = 1)
  null <- check_count(null, "null", "profileTest", min = 1)
  if (!inherits(workers, "cluster")) {
    workers <- check_count(workers, "workers", "profileTest", min = 1)
  }
  progress <- isTRUE(progress)

  observed <- profile_of(x, c)
  L <- ncol(observed)

  # Every permuted copy's profile values, one row per copy: the first
  # `expected` rows form the expected profile, the rest the null copies.
  values <- run_permutations(x, c, expected + null, workers, progress)

  expected_rows <- values[seq_len(expected), , drop = FALSE]
  profiles <- lapply(seq_len(expected),
                     function(i) rbind(expected_rows[i, ], seq_len(L)))
  if (expected == 1L) profiles <- c(profiles, profiles)
  average <- computeAverage(profiles, expected)
  statistic <- computeTestStatistic(observed, average)
  null_rows <- values[expected + seq_len(null), , drop = FALSE]
  null_stats <- vapply(seq_len(null), function(i) {
    computeTestStatistic(rbind(null_rows[i, ], 0), average)
  }, 0)

  envelope <- apply(expected_rows, 2, stats::quantile,
                    probs = c(0.025, 0.975), names = FALSE)
  structure(list(
    statistic = statistic,
    p.value = (1 + sum(null_stats >= statistic)) / (null + 1),
    observed = observed[1, ],
    expected = as.vector(average),
    envelope = matrix(envelope, 2, L, dimnames = list(c("2.5%", "97.5%"), NULL)),
    null = null_stats,
    c = c, n.expected = expected, n.null = null,
    samples = nrow(x), variables = ncol(x),
    workers = if (inherits(workers, "cluster")) length(workers) else workers,
    elapsed = proc.time()[["elapsed"]] - started
  ), class = "profileTest")
}

# The sorted dissimilarities below the diagonal as a 2 x L profile array:
# values in the first row, their ranks in the second.
profile_of <- function(x, c) {
  d <- .Call("braycurtis", x, nrow(x), ncol(x), c, PACKAGE = "quorvel")
  v <- sort(d[lower.tri(d)])
  rbind(v, seq_along(v), deparse.level = 0)
}

# Profile values of `count` permuted copies of x, one row per copy.
permuted_profiles <- function(x, c, count) {
  n <- nrow(x)
  m <- ncol(x)
  out <- matrix(0, count, n * (n - 1) / 2)
  for (i in seq_len(count)) {
    p <- .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
    out[i, ] <- profile_of(p, c)[1, ]
  }
  out
}

# One worker's share: `count` permuted copies, in the worker's own stream.
permuted_chunk <- function(count, data, constant) {
  permuted_profiles(data, constant, count)
}

run_permutations <- function(x, c, total, workers, progress) {
  if (!inherits(workers, "cluster") && workers == 1L) {
    return(run_serial(x, c, total, progress))
  }
  cluster <- workers
  if (!inherits(workers, "cluster")) {
    cluster <- parallel::makePSOCKcluster(workers)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
  }
  size <- length(cluster)
  parallel::clusterSetRNGStream(cluster, sample.int(.Machine$integer.max, 1))
  parallel::clusterCall(cluster, function() {
    loadNamespace("quorvel")
    NULL
  })
  # Rounds of one chunk per worker: worker w always gets the w-th chunk of
  # a round, so its stream and the order of the results are fixed.
  chunk <- max(1L, min(100L, ceiling(total / (size * 10))))
  counts <- diff(unique(c(seq(0, total, by = chunk), total)))
  rounds <- split(counts, ceiling(seq_along(counts) / size))
  bar <- if (progress) utils::txtProgressBar(0, total, style = 3) else NULL
  done <- 0
  results <- vector("list", length(rounds))
  for (r in seq_along(rounds)) {
    nodes <- structure(unclass(cluster)[seq_along(rounds[[r]])],
                       class = class(cluster))
    results[[r]] <- parallel::clusterApply(
      cl = nodes, x = rounds[[r]], fun = permuted_chunk, data = x,
      constant = c)
    done <- done + sum(rounds[[r]])
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
  }
  if (!is.null(bar)) close(bar)
  do.call(rbind, unlist(results, recursive = FALSE))
}

run_serial <- function(x, c, total, progress) {
  n <- nrow(x)
  out <- matrix(0, total, n * (n - 1) / 2)
  bar <- if (progress) utils::txtProgressBar(0, total, style = 3) else NULL
  step <- max(1L, total %/% 100L)
  for (start in seq(1, total, by = step)) {
    rows <- start:min(total, start + step - 1)
    out[rows, ] <- permuted_profiles(x, c, length(rows))
    if (!is.null(bar)) utils::setTxtProgressBar(bar, max(rows))
  }
  if (!is.null(bar)) close(bar)
  out
}

#' @export
print.profileTest <- function(x, digits = 4, ...) {
  cat("Profile permutation test (Bray-Curtis x 100",
      if (x$c != 0) sprintf(", c = %s", format(x$c)), ")\n", sep = "")
  cat(sprintf("  data: %d samples x %d variable%s; %d pairs\n", x$samples,
              x$variables, if (x$variables == 1) "" else "s",
              length(x$observed)))
  cat(sprintf("  permutations: %d for the expected profile, %d in the null distribution\n",
              x$n.expected, x$n.null))
  cat(sprintf("  statistic = %s, p-value = %s\n",
              format(x$statistic, digits = digits),
              format(x$p.value, digits = digits)))
  cat(sprintf("  time: %.2f s on %d worker%s\n", x$elapsed, x$workers,
              if (x$workers == 1) "" else "s"))
  invisible(x)
}

#' @export
plot.profileTest <- function(x, ...) {
  old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
  on.exit(graphics::par(old))
  L <- length(x$observed)
  rank <- seq_len(L)
  graphics::plot(rank, x$observed, type = "n",
                 ylim = range(x$observed, x$envelope, finite = TRUE),
                 xlab = "rank of the pair", ylab = "Bray-Curtis dissimilarity x 100",
                 main = "Dissimilarity profile")
  graphics::polygon(c(rank, rev(rank)), c(x$envelope[1, ], rev(x$envelope[2, ])),
                    col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
  graphics::lines(rank, x$expected, col = "steelblue", lwd = 2)
  graphics::lines(rank, x$observed, col = "firebrick", lwd = 2)
  graphics::legend("topleft", bty = "n",
                   legend = c("observed", "expected", "95% envelope"),
                   col = c("firebrick", "steelblue", NA), lwd = c(2, 2, NA),
                   fill = c(NA, NA, grDevices::adjustcolor("steelblue", 0.25)),
                   border = NA)
  graphics::hist(x$null, breaks = 30, col = "grey85", border = "white",
                 xlim = range(x$null, x$statistic),
                 xlab = "statistic", main = sprintf("Null distribution (p = %s)",
                                                    format(x$p.value, digits = 3)))
  graphics::abline(v = x$statistic, col = "firebrick", lwd = 2)
  invisible(x)
}
