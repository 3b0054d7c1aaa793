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
  check_sample_names(x, caller)
  if (nrow(x) < 3) {
    stop_data(caller, "must", "have at least 3 samples (rows), not %d",
              nrow(x))
  }
  if (ncol(x) < 1) {
    stop_data(caller, "must", "have at least 1 variable (column)")
  }
  bad <- !is.finite(x)
  if (any(bad)) {
    # The first in reading order: sample by sample, variables left to right.
    where <- which(bad, arr.ind = TRUE)
    where <- where[order(where[, 1], where[, 2])[1], ]
    value <- x[where[1], where[2]]
    stop_data(caller, "must", "hold finite numbers, but sample %s, variable %s is %s",
              dim_label(rownames(x), where[1]),
              dim_label(colnames(x), where[2]), format(value))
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
    stop_data(caller, "must",
              paste("hold values whose sums stay finite, but sample %s,",
                    "variable %s is %s, and 100 x 2 x %s x %d variable%s",
                    "passes the largest double, %s"),
              dim_label(rownames(x), where[1]),
              dim_label(colnames(x), where[2]),
              format(x[where[1], where[2]], digits = 7),
              format(top, digits = 7), ncol(x),
              if (ncol(x) == 1) "" else "s",
              format(.Machine$double.xmax, digits = 7))
  }
  if (braycurtis && any(x < 0)) {
    warn_data(caller, "has",
              "negative values; Bray-Curtis dissimilarities may be meaningless")
  }
  empty <- which(rowSums(x != 0) == 0)
  if (length(empty)) {
    labels <- vapply(empty, dim_label, "", names = rownames(x))
    warn_for(caller, "%s empty (all zeros): %s; their dissimilarities may be meaningless",
             if (length(empty) == 1) "sample is" else
               sprintf("%d samples are", length(empty)),
             paste(labels, collapse = ", "))
  }
  if (ncol(x) == 1) {
    warn_data(caller, "has",
              paste("a single variable: every permutation gives the same",
                    "profile, so the test has no power"))
  }
  x
}
