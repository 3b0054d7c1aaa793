# The R front ends of the entry points (R/kernels.R): their results and
# their refusals.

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
         "profileTest(): 'expected' must be a whole number of at least 1"),
    list(quote(profileTest(diag(3), null = 1e12)),
         "profileTest(): 'null' must be a whole number of at most 2,147,483,647, not 1e+12"),
    list(quote(profileTest(diag(3) + 1, progress = "5")),
         "profileTest(): 'progress' must be TRUE or FALSE, not 5"),
    list(quote(profileTest(diag(3) + 1, progress = c(TRUE, FALSE))),
         "profileTest(): 'progress' must be TRUE or FALSE, not logical of length 2"),
    list(quote(profileClusters(diag(3) + 1, progress = NA)),
         "profileClusters(): 'progress' must be TRUE or FALSE, not NA"),
    list(quote(braycurtis(diag(3), c = NA)),
         "braycurtis(): 'c' must be a finite number, not NA"),
    list(quote(braycurtis(diag(3), c = NaN)),
         "braycurtis(): 'c' must be a finite number, not NaN"),
    list(quote(braycurtis(diag(3), c = -Inf)),
         "braycurtis(): 'c' must be a finite number, not -Inf")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
