# The entry points computeAverage and computeTestStatistic
# (src/kernels/average.cpp and statistic.cpp), called directly.

# Profile arrays are 2 x L matrices whose first row carries the values.
profile <- function(values, other = 1000 + seq_along(values)) {
  rbind(values, other, deparse.level = 0)
}

# The statistic added up position by position in order, in doubles (sum()
# would add in long double).
statistic_reference <- function(profile, avg, L) {
  profile <- as.double(profile)
  avg <- as.double(avg)
  total <- 0
  for (i in seq_len(max(L, 0))) total <- total + abs(profile[2 * i - 1] - avg[i])
  total
}

average_reference <- function(profiles, k) {
  L <- length(profiles[[2]]) %/% 2
  sum <- numeric(L)
  for (j in seq_len(max(k, 0))) {
    sum <- sum + as.double(profiles[[j]])[2 * seq_len(L) - 1]
  }
  matrix(sum / k, 1, L)
}

test_that("the average is the mean of the even elements, in list order", {
  set.seed(11)
  profiles <- lapply(1:7, function(i) profile(runif(9) * 10^i, rnorm(9)))
  got <- average(profiles, 7L)
  expect_identical(dim(got), c(1L, 9L))
  expect_identical(got, average_reference(profiles, 7L))
  # Odd elements have no influence; the list may hold more than k.
  scrambled <- lapply(profiles, function(p) { p[2, ] <- NaN; p })
  expect_identical(average(c(scrambled, list("unused")), 7L), got)
  # Integer profiles give the same values as double ones.
  ints <- lapply(1:5, function(i) profile(sample(100L, 6), sample(9L, 6)))
  expect_identical(average(ints, 5L),
                   average(lapply(ints, function(p) p + 0), 5L))
})

test_that("k = 1 and k <= 0 behave as the arithmetic says", {
  first <- profile(c(-0, 2, 5))
  second <- profile(c(7, 8, 9))
  one <- average(list(first, second), 1L)
  expect_identical(one, matrix(c(0, 2, 5), 1, 3))
  expect_identical(bits(one), bits(c(0, 2, 5)))        # -0 + 0 is +0
  expect_true(all(is.nan(average(list(first, second), 0L))))
  neg <- average(list(first, second), -3L)
  expect_identical(bits(neg), bits(rep(-0, 3)))
  expect_identical(dim(neg), c(1L, 3L))
})

test_that("the length comes from the second element alone", {
  long <- profile(1:6)
  short <- c(4, 0, 6)           # 3 elements: L = 1, last element unread
  expect_identical(average(list(long, short), 2L), matrix((1 + 4) / 2, 1, 1))
  # An element 1 of fewer than 2 elements: a 1 x 0 result, nothing read,
  # so not even a profile that could not be coerced is refused.
  for (tiny in list(5, numeric(0), NULL)) {
    for (first in list(c(NaN, 1), new.env(), sum)) {
      got <- average(list(first, tiny), 1L)
      expect_identical(got, matrix(0, 1, 0))
    }
  }
})

test_that("an element 2 that has no length is refused, as R's LENGTH refuses it", {
  cases <- list(list(new.env(), "environment"), list(sum, "builtin"),
                list(function(x) x, "closure"), list(as.name("p"), "symbol"))
  for (case in cases) {
    expect_error(average(list(1:4, case[[1]]), 1L),
                 paste0("computeAverage: 'profiles[[2]]' must be a vector, not ",
                        case[[2]]), fixed = TRUE)
  }
  # Any vector has a length: a list or a character vector sets L too.
  expect_identical(average(list(1:4, list(1, 2, 3, 4)), 1L), matrix(c(1, 3), 1))
  expect_identical(average(list(1:4, letters[1:5]), 1L), matrix(c(1, 3), 1))
})

test_that("the statistic sums absolute differences over L positions", {
  expect_identical(statistic(c(1, 99, 4, -99), c(2, 2), 2L), 3)
  expect_identical(statistic(c(1, 99, 4, -99), matrix(c(2, 2), 1), 2L), 3)
  expect_null(dim(statistic(c(1, 0, 4), c(2, 2), 2L)))
  set.seed(5)
  profiles <- lapply(1:4, function(i) profile(runif(8)))
  avg <- average(profiles, 4L)
  for (p in profiles) {
    expect_identical(statistic(p, avg, 8L), statistic_reference(p, avg, 8L))
  }
  # A profile equal to the average gives 0 whatever its odd elements hold.
  expect_identical(statistic(profile(avg[1, ], NaN), avg, 8L), 0)
  # L <= 0 gives 0 without reading either array.
  expect_identical(statistic(numeric(0), NULL, 0L), 0)
  expect_identical(statistic(1:3, 1:3, -4L), 0)
  # Integer storage reads as doubles.
  expect_identical(statistic(c(1L, 0L, 4L), c(2L, 2L), 2L), 3)
})

test_that("the statistic adds the positions in order", {
  # 1e16 + 1 rounds back to 1e16, twice; added the other way round the two
  # ones make 2 first, and 1e16 + 2 is a double.
  profile <- c(1e16, 0, 1, 0, 1)
  expect_identical(statistic(profile, c(0, 0, 0), 3L), 1e16)
  expect_identical(statistic_reference(profile, c(0, 0, 0), 3L), 1e16)
  expect_identical(statistic(rev(profile), c(0, 0, 0), 3L), 1e16 + 2)
  # Values of very different sizes, where every order rounds differently.
  set.seed(9)
  values <- rnorm(200) * 10^sample(-8:16, 200, replace = TRUE)
  avg <- rnorm(200)
  expect_identical(statistic(profile(values), avg, 200L),
                   statistic_reference(profile(values), avg, 200L))
})

test_that("non-finite values make the statistic not a number", {
  cases <- list(
    list(c(NaN, 0, 1), c(1, 1)),
    list(c(1, 0, 1), c(1, NA)),
    list(c(Inf, 0, 1), c(Inf, 1)),
    list(c(1, 0, -Inf), c(1, -Inf))
  )
  for (case in cases) {
    expect_true(is.nan(statistic(case[[1]], case[[2]], 2L)) ||
                  is.na(statistic(case[[1]], case[[2]], 2L)))
  }
})
