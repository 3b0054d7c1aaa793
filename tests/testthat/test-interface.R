test_that("the R functions return exactly what their entry points return", {
  x <- matrix(c(0.5, 0.2, 2.7, 1.5, 0.4, 0.0), 3, 2,
              dimnames = list(letters[1:3], c("u", "v")))
  expect_identical(braycurtis(x, c = 1), bc(x, c = 1))
  expect_identical(braycurtis(as.data.frame(x)), bc(unname(x)))
  set.seed(4)
  a <- columnPermuter(x)
  set.seed(4)
  expect_identical(a, permute(x))
  p <- list(rbind(c(1, 2, 3), 0), rbind(c(3, 4, 5), 9), rbind(1:3, 0))
  expect_identical(computeAverage(p), average(p, 3L))
  expect_identical(computeAverage(p, 2), average(p, 2L))
  avg <- computeAverage(p)
  expect_identical(computeTestStatistic(p[[1]], avg), statistic(p[[1]], avg, 3L))
  # Elements after the first k (other than element 2) are not read.
  extra <- c(p[1:2], list("unused", new.env()))
  expect_identical(computeAverage(extra, 2), average(p, 2L))
  expect_identical(computeAverage(extra, 1), average(p, 1L))
  expect_error(computeAverage(extra, 3), "'profiles[[3]]' is not numeric",
               fixed = TRUE)
  expect_error(computeAverage(p[1:2], 3), "'profiles' has 2 elements but k is 3",
               fixed = TRUE)
})

test_that("the R functions refuse what is not numeric, with clear errors", {
  cases <- list(
    list(quote(braycurtis(matrix(letters[1:4], 2))),
         "braycurtis(): 'x' must be a numeric matrix, not character matrix"),
    list(quote(braycurtis(1:4)),
         "braycurtis(): 'x' must be a numeric matrix, not integer"),
    list(quote(braycurtis(data.frame(a = 1:2, b = c("x", "y")))),
         "braycurtis(): 'x' must be numeric; column 'b' is character"),
    list(quote(braycurtis(diag(2), c = "1")),
         "braycurtis(): 'c' must be a single number"),
    list(quote(columnPermuter(list(1, 2))),
         "columnPermuter(): 'x' must be a numeric matrix, not list"),
    list(quote(computeAverage(1:4)),
         "computeAverage(): 'profiles' must be a list of profile arrays"),
    list(quote(computeAverage(list(1:4, "a"))),
         "computeAverage(): 'profiles[[2]]' is not numeric"),
    list(quote(computeAverage(list(1:4, "a"), k = 1)),
         "computeAverage(): 'profiles[[2]]' is not numeric"),
    list(quote(computeAverage(list(1:4, 1:4, new.env()), k = 3)),
         "computeAverage(): 'profiles[[3]]' is not numeric"),
    list(quote(computeAverage(list(1:4, 1:4), k = 0)),
         "computeAverage(): 'k' must be a whole number of at least 1"),
    list(quote(computeTestStatistic("a", 1)),
         "computeTestStatistic(): 'profile' and 'average' must be numeric"),
    list(quote(profileTest(diag(2))),
         "profileTest(): 'x' must have at least 3 samples (rows), not 2"),
    list(quote(profileTest(diag(3), expected = -1)),
         "profileTest(): 'expected' must be a whole number of at least 1")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("profileTest puts the kernels together as documented", {
  set.seed(10)
  x <- matrix(rpois(8 * 5, 4), 8, 5)
  set.seed(3)
  r <- profileTest(x, c = 0.5, expected = 7, null = 9, progress = FALSE)
  # Recompute every step from the kernels with the same stream.
  set.seed(3)
  profile <- function(y) {
    d <- braycurtis(y, 0.5)
    v <- sort(d[lower.tri(d)])
    rbind(v, seq_along(v))
  }
  copies <- lapply(1:16, function(i) profile(columnPermuter(x)))
  avg <- computeAverage(copies[1:7])
  obs <- computeTestStatistic(profile(x), avg)
  nulls <- vapply(copies[8:16], computeTestStatistic, 0, average = avg)
  expect_identical(r$expected, as.vector(avg))
  expect_identical(r$observed, profile(x)[1, ])
  expect_identical(r$statistic, obs)
  expect_identical(r$null, nulls)
  expect_identical(r$p.value, (1 + sum(nulls >= obs)) / 10)
  expect_identical(dim(r$envelope), c(2L, 28L))
  expect_output(print(r), "p-value")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  plot(r)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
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

test_that("a seed fixes the result, with one worker and with two", {
  data <- matrix(rpois(12 * 7, 2), 12, 7)
  run <- function(workers) {
    set.seed(42)
    r <- profileTest(data, expected = 30, null = 29, workers = workers,
                     progress = FALSE)
    r[c("statistic", "p.value", "expected", "null")]
  }
  expect_identical(run(1), run(1))
  expect_identical(run(2), run(2))
})
