# Checks of a community matrix given to a test procedure: what R users
# bring (data frames, count tables with gaps, all-zero samples) is refused
# or warned about here, in their terms, before any permutation runs.

# How a sample or variable is named in messages: its name, or its number.
dim_label <- function(names, i) {
  if (is.null(names) || is.na(names[i]) || !nzchar(names[i])) {
    as.character(i)
  } else {
    sprintf("'%s'", names[i])
  }
}

# `braycurtis` is FALSE for the other dissimilarities, for which negative
# values (of environmental variables, say) are in order.
check_community <- function(x, caller, braycurtis = TRUE) {
  x <- as_data_matrix(x, caller)
  if (nrow(x) < 3) {
    stop(sprintf("%s(): 'x' must have at least 3 samples (rows), not %d",
                 caller, nrow(x)), call. = FALSE)
  }
  if (ncol(x) < 1) {
    stop(sprintf("%s(): 'x' must have at least 1 variable (column)", caller),
         call. = FALSE)
  }
  bad <- !is.finite(x)
  if (any(bad)) {
    # The first in reading order: sample by sample, variables left to right.
    where <- which(bad, arr.ind = TRUE)
    where <- where[order(where[, 1], where[, 2])[1], ]
    value <- x[where[1], where[2]]
    stop(sprintf(paste("%s(): 'x' must hold finite numbers, but sample %s,",
                       "variable %s is %s"),
                 caller, dim_label(rownames(x), where[1]),
                 dim_label(colnames(x), where[2]), format(value)),
         call. = FALSE)
  }
  # Every Bray-Curtis sum over a pair of samples is at most 2 x the largest
  # value x the number of variables, and the difference is scaled by 100
  # before it is divided (plus the rounding of as many additions); past
  # the largest double it becomes Inf and the dissimilarities NaN.
  top <- if (braycurtis) max(abs(x)) else 0
  terms <- 2 * ncol(x)
  if (top > .Machine$double.xmax / (100 * terms * (1 + terms * .Machine$double.eps))) {
    where <- which(abs(x) == top, arr.ind = TRUE)
    where <- where[order(where[, 1], where[, 2])[1], ]
    stop(sprintf(paste("%s(): 'x' must hold values whose sums stay finite,",
                       "but sample %s, variable %s is %s, and 100 x 2 x %s x %d",
                       "variable%s passes the largest double, %s"),
                 caller, dim_label(rownames(x), where[1]),
                 dim_label(colnames(x), where[2]),
                 format(x[where[1], where[2]], digits = 7),
                 format(top, digits = 7), ncol(x),
                 if (ncol(x) == 1) "" else "s",
                 format(.Machine$double.xmax, digits = 7)),
         call. = FALSE)
  }
  if (braycurtis && any(x < 0)) {
    warning(sprintf(paste("%s(): 'x' has negative values;",
                          "Bray-Curtis dissimilarities may be meaningless"),
                    caller), call. = FALSE)
  }
  empty <- which(rowSums(x != 0) == 0)
  if (length(empty)) {
    labels <- vapply(empty, dim_label, "", names = rownames(x))
    warning(sprintf(paste("%s(): %s empty (all zeros): %s;",
                          "their dissimilarities may be meaningless"),
                    caller,
                    if (length(empty) == 1) "sample is" else
                      sprintf("%d samples are", length(empty)),
                    paste(labels, collapse = ", ")), call. = FALSE)
  }
  if (ncol(x) == 1) {
    warning(sprintf(paste("%s(): 'x' has a single variable: every permutation",
                          "gives the same profile, so the test has no power"),
                    caller), call. = FALSE)
  }
  x
}
