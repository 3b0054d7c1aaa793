# profileTest(): the kernels put together, its streams, its workers and
# the data it accepts.

# The profile array of a data matrix, as the test forms it.
profile_array <- function(y, c = 0) {
  d <- braycurtis(y, c)
  v <- sort(d[lower.tri(d)])
  rbind(v, seq_along(v))
}

# The sum of B values as documented: groups of ceiling(B / 64) consecutive
# values, each group added in order, then the groups' sums in order.
grouped_sum <- function(block_sums) {
  B <- length(block_sums)
  g <- ceiling(B / 64)
  groups <- lapply(seq(1, B, by = g), function(s) {
    Reduce(`+`, block_sums[s:min(B, s + g - 1)])
  })
  Reduce(`+`, groups)
}

# The whole test recomputed from the kernels, the way it is documented:
# copies in blocks of `size`, block b drawn from substream b of the base
# seed (expected blocks first, then null blocks), each block averaged by
# computeAverage() and the block means, weighted by their sizes, summed
# in groups of blocks (grouped_sum()); the envelope from quantile() over
# every expected copy.
reference_test <- function(x, c, expected, null, seed, size = 10) {
  old <- get0(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  counts <- function(total) {
    c(rep(size, total %/% size), if (total %% size) total %% size)
  }
  stream <- seed
  draw <- function(count) {
    stream <<- parallel::nextRNGSubStream(stream)
    assign(".Random.seed", stream, envir = globalenv())
    lapply(seq_len(count), function(i) profile_array(columnPermuter(x), c))
  }
  blocks <- lapply(counts(expected), draw)
  block_sums <- lapply(blocks, function(b) {
    k <- length(b)
    k * as.vector(computeAverage(if (k == 1) c(b, b) else b, k))
  })
  avg <- matrix(grouped_sum(block_sums) / expected, 1)
  copies <- do.call(rbind, lapply(unlist(blocks, recursive = FALSE),
                                  function(p) p[1, ]))
  observed <- profile_array(x, c)
  stat <- computeTestStatistic(observed, avg)
  nulls <- unlist(lapply(counts(null), function(count) {
    vapply(draw(count), computeTestStatistic, 0, average = avg)
  }))
  list(statistic = stat, p.value = (1 + sum(nulls >= stat)) / (null + 1),
       observed = observed[1, ], expected = as.vector(avg),
       envelope = apply(copies, 2, stats::quantile, probs = c(0.025, 0.975),
                        names = FALSE),
       null = nulls)
}

test_that("profileTest puts the kernels together as documented", {
  set.seed(10)
  x <- matrix(rpois(8 * 5, 4), 8, 5)
  # Block remainders, a single copy, and tiny data whose profiles are full
  # of ties (integers over few pairs), where the envelope's order
  # statistics are easiest to get wrong.
  tiny <- matrix(c(1, 0, 2, 1, 0, 1, 1, 0, 0, 1, 1, 1), 4, 3)
  cases <- list(list(x, 0.5, 27, 13), list(x, 0, 1, 1), list(x, 0, 2, 10),
                list(tiny, 0, 41, 9), list(tiny, 1, 7, 3))
  for (case in cases) {
    set.seed(3)
    r <- profileTest(case[[1]], c = case[[2]], expected = case[[3]],
                     null = case[[4]], progress = FALSE)
    want <- reference_test(case[[1]], case[[2]], case[[3]], case[[4]], r$seed)
    expect_identical(result_numbers(r), want)
  }
  expect_identical(dimnames(r$envelope), list(c("2.5%", "97.5%"), NULL))
  expect_output(print(r), "4 samples x 3 variables; 6 pairs")
  # The plot draws the observed profile and labels the statistic with its
  # p-value.
  grDevices::pdf(NULL, width = 7, height = 5)
  plot(r)
  grDevices::dev.off()
  lay <- quorvel:::plot_layout()
  expect_identical(sum(lay$lines$role == "observed"), length(r$observed) - 1L)
  expect_match(lay$text$label[lay$text$role == "statistic"],
               sprintf("p = %s", format(r$p.value, digits = 3)), fixed = TRUE)
})

test_that("the envelope is exact for many copies and for long profiles", {
  # Many copies with few distinct values; and 110 samples, whose 5,995
  # pairs are sorted column by column: with 41 copies all their profiles
  # are held and their extremes taken at once, with 700 (more values than
  # a chunk holds) the extremes are kept copy by copy.
  set.seed(21)
  long <- matrix(rpois(110 * 3, 2), 110, 3)
  cases <- list(list(matrix(rpois(6 * 4, 1), 6, 4), 999),
                list(long, 41), list(long, 700))
  for (case in cases) {
    set.seed(4)
    r <- profileTest(case[[1]], expected = case[[2]], null = 1,
                     progress = FALSE)
    expect_identical(result_numbers(r), reference_test(case[[1]], 0, case[[2]], 1,
                                                r$seed))
  }
})

test_that("a seed fixes every number; the session's stream moves by one draw", {
  set.seed(7)
  x <- matrix(rpois(9 * 6, 3), 9, 6)
  set.seed(42)
  invisible(sample.int(.Machine$integer.max, 1L))
  after <- .Random.seed
  set.seed(42)
  a <- profileTest(x, expected = 30, null = 29, progress = FALSE)
  expect_identical(.Random.seed, after)
  set.seed(42)
  b <- profileTest(x, expected = 30, null = 29, progress = FALSE)
  expect_identical(result_numbers(a), result_numbers(b))
  expect_identical(a$seed, b$seed)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
})

test_that("the session's generator is restored after an error mid-run", {
  x <- matrix(rpois(12 * 8, 3), 12, 8)
  # A limit that leaves the call ample time to start (it draws its stream
  # first) on this machine, whatever its speed: many times a short call.
  short <- system.time(profileTest(x, expected = 9, null = 1,
                                   progress = FALSE))[["elapsed"]]
  for (kind in c("Mersenne-Twister", "Wichmann-Hill")) {
    old <- RNGkind()
    set.seed(5, kind = kind)
    invisible(sample.int(.Machine$integer.max, 1L))
    after <- .Random.seed
    set.seed(5, kind = kind)
    # Far more copies than can be made before the limit, on any machine.
    setTimeLimit(elapsed = 0.5 + 10 * short, transient = TRUE)
    expect_error(profileTest(x, expected = 1e7, null = 1, progress = FALSE),
                 "time limit")
    setTimeLimit(elapsed = Inf)
    expect_identical(.Random.seed, after)
    expect_identical(RNGkind()[1], kind)
    RNGkind(old[1], old[2], old[3])
  }
})

test_that("results do not depend on the workers or the plan", {
  set.seed(11)
  x <- matrix(rpois(10 * 7, 2), 10, 7)
  run <- function(workers = NULL) {
    set.seed(99)
    profileTest(x, expected = 25, null = 24, workers = workers,
                progress = FALSE)
  }
  one <- run()
  expect_identical(one$workers, 1L)
  # Three workers on any machine, two cores or more: the cap on workers is
  # for users, and this test asks for what it means to test.
  cores <- options(quorvel.cores = 3)
  on.exit(options(cores), add = TRUE)
  for (w in 2:3) {
    r <- run(w)
    expect_identical(result_numbers(r), result_numbers(one))
    expect_identical(r$workers, w)
  }
  # The user's own plan is honoured, and restored after workers = N.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  mine <- future::plan()
  r <- run()
  expect_identical(result_numbers(r), result_numbers(one))
  expect_identical(r$workers, 2L)
  # Long profiles, whose chunks send their kept extremes to be merged.
  long <- matrix(rpois(110 * 3, 2), 110, 3)
  set.seed(6)
  r <- profileTest(long, expected = 41, null = 3, progress = FALSE)
  expect_identical(result_numbers(r), reference_test(long, 0, 41, 3, r$seed))
  run(3)
  expect_identical(future::plan(), mine)
  # A cluster of the parallel package is used and left running.
  # (On a port that is free: suites that run side by side would otherwise
  # meet on the port parallel picks from the clock.)
  cl <- parallel::makePSOCKcluster(2, port = parallelly::freePort())
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(result_numbers(run(cl)), result_numbers(one))
  expect_identical(parallel::clusterEvalQ(cl, 1L), list(1L, 1L))
  expect_identical(future::plan(), mine)
})

test_that("rng = \"session\" draws every copy from the session's stream", {
  set.seed(12)
  x <- matrix(rpois(7 * 4, 3), 7, 4)
  set.seed(8)
  r <- profileTest(x, expected = 12, null = 5, progress = FALSE,
                   rng = "session")
  expect_null(r$seed)
  set.seed(8)
  copies <- lapply(1:17, function(i) profile_array(columnPermuter(x)))
  expect_identical(.Random.seed, local({
    set.seed(8)
    invisible(runif(17 * 7 * 4))
    .Random.seed
  }))
  blocks <- list(copies[1:10], copies[11:12])
  total <- 10 * as.vector(computeAverage(blocks[[1]], 10)) +
    2 * as.vector(computeAverage(blocks[[2]], 2))
  avg <- matrix(total / 12, 1)
  expect_identical(r$expected, as.vector(avg))
  expect_identical(r$null, vapply(copies[13:17], computeTestStatistic, 0,
                                  average = avg))
  expect_error(profileTest(x, workers = 2, rng = "session"),
               "profileTest(): rng = \"session\" runs in this R session only; give no 'workers'",
               fixed = TRUE)
})

test_that("p-values are roughly uniform when the columns are independent", {
  set.seed(2026)
  p <- vapply(1:200, function(i) {
    x <- matrix(rpois(10 * 6, 3), 10, 6)
    profileTest(x, expected = 10, null = 39, progress = FALSE)$p.value
  }, 0)
  # P(p <= 0.05) is 2/40 under the null; 200 runs give a binomial count.
  band <- qbinom(c(0.0005, 0.9995), 200, 2 / 40)
  expect_gte(sum(p <= 0.05), band[1])
  expect_lte(sum(p <= 0.05), band[2])
  band <- qbinom(c(0.0005, 0.9995), 200, 20 / 40)
  expect_gte(sum(p <= 0.5), band[1])
  expect_lte(sum(p <= 0.5), band[2])
})

test_that("two well-separated groups of samples are detected", {
  set.seed(8)
  a <- matrix(rpois(10 * 6, c(20, 20, 20, 1, 1, 1)), 10, 6, byrow = TRUE)
  b <- matrix(rpois(10 * 6, c(1, 1, 1, 20, 20, 20)), 10, 6, byrow = TRUE)
  r <- profileTest(rbind(a, b), expected = 50, null = 199, progress = FALSE)
  expect_lt(r$p.value, 0.01)
})

test_that("data a user brings are refused or warned about in their terms", {
  x <- matrix(1:12, 4, 3, dimnames = list(paste0("s", 1:4), c("a", "b", "c")))
  with_value <- function(i, j, value, names = TRUE) {
    y <- x + 0
    if (!names) dimnames(y) <- NULL
    y[i, j] <- value
    y
  }
  finite <- "profileTest(): 'x' must hold finite numbers, but "
  refusals <- list(
    list(with_value(3, 2, NA), paste0(finite, "sample 's3', variable 'b' is NA")),
    list(with_value(2, 3, NaN), paste0(finite, "sample 's2', variable 'c' is NaN")),
    list(with_value(4, 1, Inf), paste0(finite, "sample 's4', variable 'a' is Inf")),
    list(with_value(1, 2, -Inf, names = FALSE),
         paste0(finite, "sample 1, variable 2 is -Inf")),
    # The first in reading order: sample 2 comes before sample 3.
    list(local({ y <- with_value(3, 1, NA); y[2, 3] <- NA; y }),
         paste0(finite, "sample 's2', variable 'c' is NA")),
    list(x[1:2, ], "profileTest(): 'x' must have at least 3 samples (rows), not 2")
  )
  for (case in refusals) {
    expect_error(profileTest(case[[1]], expected = 2, null = 2,
                             progress = FALSE), case[[2]], fixed = TRUE)
  }
  warnings <- list(
    list(with_value(2, 2, -1), "'x' has negative values; Bray-Curtis dissimilarities may be meaningless"),
    list(rbind(x, s5 = 0), "sample is empty (all zeros): 's5'; their dissimilarities may be meaningless"),
    list(rbind(0, x, 0), "2 samples are empty (all zeros): 1, 6;"),
    list(x[, 1, drop = FALSE], "'x' has a single variable: every permutation gives the same profile, so the test has no power")
  )
  for (case in warnings) {
    expect_warning(profileTest(case[[1]], expected = 2, null = 2,
                               progress = FALSE),
                   case[[2]], fixed = TRUE)
  }
  expect_error(profileTest(x, rng = "other"),
               "profileTest(): 'rng' must be one of \"streams\", \"session\"",
               fixed = TRUE)
  expect_error(profileTest(x, workers = 0),
               "profileTest(): 'workers' must be a whole number of at least 1",
               fixed = TRUE)
})
