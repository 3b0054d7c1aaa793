# Three samples (0.5, 1.5), (0.2, 0.4), (2.7, 0.0), stored column by column.
three <- c(0.5, 0.2, 2.7, 1.5, 0.4, 0.0)

test_that("the three-sample example gives the documented cells", {
  lower <- function(d) d[lower.tri(d)]
  d0 <- bc(three, 3L, 2L, 0)
  d1 <- bc(three, 3L, 2L, 1)
  expect_equal(lower(d0), c(53.846153846153847, 78.723404255319153,
                            87.878787878787875), tolerance = 1e-14)
  expect_equal(lower(d1), c(30.434782608695656, 55.223880597014926,
                            54.716981132075475), tolerance = 1e-14)
  expect_same_bits(d0, bc_reference(three, 3, 2, 0))
  expect_same_bits(d1, bc_reference(three, 3, 2, 1))
  # Only the cells below the diagonal carry results; the rest are cleared.
  expect_identical(d0[upper.tri(d0, diag = TRUE)], rep(0, 6))
})

test_that("small pairs give the values the measure defines", {
  pair <- function(a, b, c = 0) bc(rbind(a, b), c = c)[2, 1]
  cases <- list(
    # a, b, c, cell
    list(c(2, 0), c(0, 3), 0, 100),                 # nothing shared
    list(c(1, 0), c(0, 1), 0, 100),
    list(c(1, 0), c(0, 1), 1, 50),                  # c lowers it
    list(0.5, 0.25, 0, 100 * 0.25 / 0.75),
    list(c(3, 1, 4), c(3, 1, 4), 0, 0),             # identical samples
    list(c(0, 0), c(0, 0), 0, 0),                   # zero total
    list(c(0, 0), c(0, 0), 2, 0),                   # zero numerator
    # Values are used as they are: negatives and missing values included.
    list(c(-1, 2), c(1, 2), 0, 2 * 100 / 4),
    list(c(NA, 1), c(1, 1), 0, NA_real_)
  )
  for (case in cases) {
    label <- sprintf("pair(%s; %s; c = %s)", toString(case[[1]]),
                     toString(case[[2]]), case[[3]])
    expect_identical(pair(case[[1]], case[[2]], case[[3]]), case[[4]],
                     label = label)
  }
})

test_that("degenerate shapes give empty, cleared or zero results", {
  expect_identical(dim(bc(numeric(0), 0L, 3L)), c(0L, 0L))
  expect_identical(bc(c(1, 2, 3), 1L, 3L), matrix(0, 1, 1))
  # No variables: every computed cell is zero; -0 when c < 0 (0 / 2c).
  for (m in list(0L, -2L)) {
    expect_same_bits(bc(numeric(0), 3L, m, 0), matrix(0, 3, 3))
    expect_same_bits(bc(numeric(0), 3L, m, 5), matrix(0, 3, 3))
    neg <- bc(numeric(0), 3L, m, -1)
    expect_identical(bits(neg[lower.tri(neg)]), bits(rep(-0, 3)))
  }
})

test_that("the array's own shape is ignored: n and m alone give it", {
  x <- matrix(as.double(1:12), 3, 4)
  expect_identical(bc(as.vector(x), 3L, 4L), bc(x))
  # A longer array is read for its first n * m elements only.
  expect_identical(bc(c(as.vector(x), 99, 98), 3L, 4L), bc(x))
  expect_identical(bc(x, 4L, 3L), bc(matrix(x, 4, 3)))
})

test_that("every cell is bit-identical to the ordered reference loop", {
  set.seed(20261222)
  # Finite values at the edges of the doubles: every cell stays a number.
  finite <- c(0, -0, 1e-310, -1e-310, .Machine$double.xmin, 1e-300, -1e-300,
              1e300, -1e300, 0.1, 1 / 3, 7, -2.5)
  special <- c(NaN, NA, Inf, -Inf)
  # Row counts around blocks of 8 and bands of 256 rows (48 rows and
  # partner tiles of 8 where the AVX2 path uses FMA), variable counts
  # around chunks of 128, both parities of the column count.
  shapes <- list(c(2, 1), c(2, 9), c(3, 2), c(5, 7), c(17, 3), c(33, 16),
                 c(40, 41), c(11, 128), c(10, 129), c(9, 300), c(258, 5),
                 c(300, 130), c(47, 6), c(49, 130), c(96, 129), c(97, 7),
                 c(145, 257))
  for (shape in shapes) {
    n <- shape[1]; m <- shape[2]
    edges <- matrix(sample(finite, n * m, replace = TRUE), n, m)
    # A few NaN, NA and infinities, in at most one row in eight, so that
    # most cells still compare as numbers.
    sparse <- matrix(rnorm(n * m), n, m)
    rows <- sample(n, n %/% 8)
    sparse[cbind(rows, sample(m, length(rows), replace = TRUE))] <-
      sample(special, length(rows), replace = TRUE)
    counts <- matrix(rpois(n * m, 2) * (runif(n * m) < 0.6), n, m)
    data <- list(edges = edges, sparse = sparse, counts = counts,
                 real = counts + runif(n * m))
    constants <- c(0, 1, -0.5)
    if (n * m > 5000) {   # the large shapes: fewer, to keep it quick
      data <- data[c("edges", "sparse", "real")]
      constants <- constants[2]
    }
    for (name in names(data)) {
      x <- data[[name]]
      for (c in constants) {
        ours <- bc(x, c = c)
        label <- sprintf("%s %d x %d, c = %s", name, n, m, c)
        expect_same_cells(ours, bc_reference(x, c = c))
        low <- ours[lower.tri(ours)]
        if (name == "sparse") {
          expect_lt(mean(is.na(low)), 0.5, label = label)
        } else {
          expect_false(anyNA(low), label = label)
        }
      }
    }
  }
})

test_that("a missing value stays NA when it meets no other NaN", {
  x <- matrix(c(1, 2, 3, 4, 5, NA, 7, 8, 9, 10, 11, 12), 6, 2)
  d <- bc(x, c = 1)
  low <- lower.tri(d)
  touched <- row(d) == 6 | col(d) == 6
  expect_true(all(is.na(d[low & touched]) & !is.nan(d[low & touched])))
  expect_false(anyNA(d[low & !touched]))
})

test_that("integer storage gives the same cells as double storage", {
  x <- matrix(c(0L, 3L, 5L, 2L, 0L, 7L, 1L, 1L, 9L, 0L, 0L, 4L), 4, 3)
  expect_identical(bc(x, c = 0.5), bc(x + 0, c = 0.5))
  expect_identical(bc((x > 2), c = 0), bc((x > 2) + 0, c = 0))
})

test_that("vegan's community datasets agree with vegdist to a few ulps", {
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data(list = c("dune", "varespec", "mite", "BCI"), package = "vegan",
              envir = env)
  for (name in c("dune", "varespec", "mite", "BCI")) {
    x <- as.matrix(env[[name]])
    ours <- bc(x)
    theirs <- as.matrix(vegan::vegdist(x, "bray")) * 100
    low <- lower.tri(ours)
    rel <- abs(ours[low] - theirs[low]) / pmax(abs(theirs[low]), 1e-300)
    expect_lt(max(rel), 8 * .Machine$double.eps, label = name)
    expect_same_bits(ours, bc_reference(x))
  }
})
