# R front ends over the native entry points: they check what R code should
# check, pass the counts from the object's own dimensions and return exactly
# what the entry point returns.

#' Bray-Curtis dissimilarities between the samples of a matrix
#'
#' The Bray-Curtis dissimilarity, multiplied by 100, between every pair of
#' rows (samples) of `x`, with `c` added twice to every pair's denominator:
#' for rows \eqn{a} and \eqn{b},
#' \deqn{100 \sum_v |a_v - b_v| / (\sum_v (a_v + b_v) + 2c),}
#' and 0 where the denominator is 0. The constant acts like one extra
#' variable that holds `c` in both samples of every pair.
#'
#' @param x a numeric matrix (or data frame of numeric columns), samples in
#'   rows and variables in columns. Integer and logical data are read as
#'   doubles.
#' @param c a single number added twice to every denominator.
#' @return An `nrow(x)` by `nrow(x)` double matrix whose cell `[i, j]`, for
#'   `i > j`, holds the dissimilarity of samples `i` and `j`. The diagonal
#'   and the cells above it are 0; the matrix carries no dimnames.
#' @examples
#' x <- rbind(c(0.5, 1.5), c(0.2, 0.4), c(2.7, 0.0))
#' braycurtis(x)
#' braycurtis(x, c = 1)
#' @family low-level kernels
#' @export
braycurtis <- function(x, c = 0) {
  x <- as_data_matrix(x, "braycurtis")
  c <- check_finite(c, "c", "braycurtis")
  .Call("braycurtis", x, nrow(x), ncol(x), c, PACKAGE = "quorvel")
}

#' Permute every column of a matrix independently
#'
#' A copy of `x` in which the values of every column are put into an
#' independent random order, drawn from R's random number generator with one
#' draw per value, so `set.seed()` fixes the result. A call on an `n` by
#' `m` matrix advances R's stream by exactly `n * m` draws.
#'
#' @inheritParams braycurtis
#' @return An `nrow(x)` by `ncol(x)` double matrix without dimnames; every
#'   column holds the values of the same column of `x`, bit for bit.
#' @examples
#' set.seed(1)
#' columnPermuter(matrix(1:12, 4, 3))
#' @family low-level kernels
#' @export
columnPermuter <- function(x) {
  x <- as_data_matrix(x, "columnPermuter")
  .Call("columnPermuter", x, nrow(x), ncol(x), PACKAGE = "quorvel")
}

#' Average of profile arrays
#'
#' The position-by-position mean of the first `k` profile arrays of a list.
#' A profile array holds its `L` values at its odd positions (1, 3, ...,
#' `2L - 1`, counting from 1): a 2 by `L` matrix whose first row holds the
#' values has this layout. `L` is taken from the second element of the list.
#' Only the first `k` elements and the second are read; the list may hold
#' anything after them.
#'
#' @param profiles a list of at least two numeric profile arrays.
#' @param k how many of them, from the first, to average.
#' @return A 1 by `L` double matrix, the layout `computeTestStatistic()`
#'   takes as its average.
#' @examples
#' p <- list(rbind(c(1, 2, 3), 0), rbind(c(3, 4, 5), 0))
#' computeAverage(p)
#' @family low-level kernels
#' @export
computeAverage <- function(profiles, k = length(profiles)) {
  if (!is.list(profiles) || is.data.frame(profiles)) {
    stop_argument("computeAverage", "profiles", "must be a list of profile arrays")
  }
  k <- check_count(k, "k", "computeAverage", min = 1)
  # Only the elements that are read: the first k, and element 2 for L.
  read <- sort(unique(c(seq_len(min(k, length(profiles))),
                        if (length(profiles) >= 2) 2L)))
  for (i in read) {
    if (!(is.numeric(profiles[[i]]) || is.logical(profiles[[i]]))) {
      stop_argument("computeAverage", sprintf("profiles[[%d]]", i), "is not numeric")
    }
  }
  .Call("computeAverage", profiles, k, PACKAGE = "quorvel")
}

#' Distance of a profile from the average profile
#'
#' The sum over the `L` profile positions of the absolute difference between
#' the profile's value and the average's value.
#'
#' @param profile a numeric profile array (for example a 2 by `L` matrix
#'   whose first row holds the values).
#' @param average the averaged profile: `computeAverage()`'s 1 by `L`
#'   matrix, or any numeric vector of the `L` values.
#' @return A single double (a plain vector, not a matrix).
#' @examples
#' computeTestStatistic(rbind(c(1, 4), 0), c(2, 2))
#' @family low-level kernels
#' @export
computeTestStatistic <- function(profile, average) {
  if (!(is.numeric(profile) || is.logical(profile)) ||
      !(is.numeric(average) || is.logical(average))) {
    stop_argument("computeTestStatistic", NULL, "'profile' and 'average' must be numeric")
  }
  .Call("computeTestStatistic", profile, average, length(average),
        PACKAGE = "quorvel")
}
