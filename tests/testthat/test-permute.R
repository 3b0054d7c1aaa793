test_that("documented draws produce the documented columns", {
  cases <- list(
    list(x = c(10, 20, 30), n = 3L, m = 1L, u = c(0.9, 0.1, 0.5),
         want = c(30, 10, 20)),
    list(x = c(10, 20, 30, 40, 50, 60), n = 3L, m = 2L,
         u = c(0.9, 0.1, 0.5, 0.5, 0.5, 0.5),
         want = c(30, 10, 20, 50, 60, 40)),
    list(x = 1:5, n = 5L, m = 1L, u = 0.1, want = c(1, 5, 4, 3, 2)),
    list(x = 1:5, n = 5L, m = 1L, u = 0.999, want = c(5, 4, 3, 2, 1))
  )
  for (case in cases) {
    got <- with_draws(case$u, permute(case$x, case$n, case$m))
    expect_identical(got$value, matrix(case$want, case$n, case$m))
    expect_identical(got$draws, case$n * case$m)
  }
})

test_that("draws outside [0, 1) from a user generator stay inside the pool", {
  # R passes a user-supplied generator's values through unchanged.
  for (u in list(1, 2.5, -0.5, NaN, Inf, -Inf)) {
    got <- with_draws(u, permute(as.double(1:20), 20L, 1L))
    expect_setequal(got$value, 1:20)
  }
  got <- with_draws(1, permute(c(10, 20, 30), 3L, 1L))
  expect_identical(got$value, matrix(c(30, 20, 10), 3, 1))
})

test_that("n = 1 copies every value and still draws once per column", {
  got <- with_draws(0.7, permute(c(4, 5, 6), 1L, 3L))
  expect_identical(got$value, matrix(c(4, 5, 6), 1, 3))
  expect_identical(got$draws, 3L)
})

test_that("empty shapes draw nothing and leave the generator state alone", {
  for (shape in list(c(4L, 0L), c(0L, 4L), c(0L, 0L))) {
    got <- with_draws(0.5, permute(numeric(0), shape[1], shape[2]))
    expect_identical(dim(got$value), shape)
    expect_identical(got$draws, 0L)
  }
  # Without a saved seed, a load or a store would create .Random.seed.
  if (exists(".Random.seed", globalenv())) {
    saved <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", saved, globalenv()))
  }
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  permute(numeric(0), 5L, 0L)
  permute(numeric(0), 0L, 5L)
  expect_false(exists(".Random.seed", globalenv()))
})

test_that("a seed fixes the result and the stream advances by n * m draws", {
  x <- matrix(as.double(1:60), 12, 5)
  set.seed(7)
  first <- permute(x)
  after <- .Random.seed
  set.seed(7)
  expect_identical(permute(x), first)
  set.seed(7)
  runif(60)
  expect_identical(.Random.seed, after)
  set.seed(7)
  expect_identical(first, permute_reference(x))
  expect_identical(.Random.seed, after)
  # Draws continue the stream: a second call follows on from the first.
  set.seed(7)
  permute(x)
  second <- permute(x)
  set.seed(7)
  permute_reference(x)
  expect_identical(second, permute_reference(x))
})

test_that("each column keeps its own values, bit for bit", {
  odd <- c(NA, NaN, nan_with_payload(0x5a), -0, 0, Inf, -Inf, 1e-310, 2.5)
  x <- cbind(odd, rev(odd), c(1, -0, 3, -0, 5, 6, 7, 8, 9))
  before <- bits(x)
  set.seed(3)
  y <- permute(x)
  expect_identical(bits(x), before)
  for (v in seq_len(ncol(x))) {
    expect_identical(sort(bits(y[, v])), sort(bits(x[, v])))
  }
  # Integer and logical data give the same values as double data.
  set.seed(3)
  a <- permute(matrix(1:20, 5, 4))
  set.seed(3)
  expect_identical(a, permute(matrix(as.double(1:20), 5, 4)))
})

test_that("shuffle fills only its column, with a 64-bit column offset", {
  dll <- scripted()
  shuffle <- getNativeSymbolInfo("shuffle", "quorvel")$address
  got <- with_draws(c(0.9, 0.1, 0.5),
                    .Call(dll$call_shuffle, shuffle, c(10, 20, 30), 2L))
  expect_identical(got$value, c(30, 10, 20))
  # 65536 * 65536 is 2^32: a 32-bit product would wrap to 0.
  n <- 65536L
  got <- with_draws(0.999999, .Call(dll$call_shuffle, shuffle,
                                    as.double(seq_len(n)), 65536L))
  expect_identical(got$value, as.double(rev(seq_len(n))))
  expect_identical(got$draws, n)
})
