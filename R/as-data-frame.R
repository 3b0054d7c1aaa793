#' Results as data frames
#'
#' The results of [profileTest()] and [profileClusters()] as plain data
#' frames, for a table or a plot of one's own.
#'
#' A profile test gives one row per rank of the profile: `rank` (1 for the
#' smallest dissimilarity), `observed` (the observed profile), `expected`
#' (the expected profile) and `lower` and `upper`, the 2.5% and 97.5% bounds
#' of the envelope. Every rank has a row; where a result holds its
#' envelope at some ranks only (its element `ranks`), the bounds are `NA`
#' at the other ranks.
#'
#' A clustering gives, with `what = "samples"`, one row per sample in the
#' row order of the data: `sample` (its row name, or its number) and
#' `group`; with `what = "nodes"` the table of the tested nodes (`node`,
#' `size`, `statistic`, `ses` (the standardised effect size), `p.value`,
#' `adjusted`, `split`; see [profileClusters()]). A test's effect size,
#' one number, is in its [summary()][summary.profileTest].
#'
#' @param x a result of [profileTest()] or [profileClusters()].
#' @param row.names,optional as for [base::as.data.frame()]: row names for
#'   the result (`NULL` for none), and ignored.
#' @param what for a clustering, `"samples"` (the default) or `"nodes"`.
#' @param ... not used.
#' @return A data frame.
#' @examples
#' x <- matrix(c(5, 0, 2, 1, 3, 4, 0, 6, 2, 2, 1, 0), 4, 3)
#' set.seed(1)
#' head(as.data.frame(profileTest(x, expected = 20, null = 19)))
#' set.seed(1)
#' groups <- profileClusters(x, expected = 20, null = 19)
#' as.data.frame(groups)
#' as.data.frame(groups, what = "nodes")
#' @name as.data.frame.profileTest
#' @export
as.data.frame.profileTest <- function(x, row.names = NULL, optional = FALSE,
                                      ...) {
  L <- length(x$observed)
  ranks <- as.integer(x$ranks)
  lower <- upper <- rep(NA_real_, L)
  lower[ranks] <- x$envelope[1, ]
  upper[ranks] <- x$envelope[2, ]
  data.frame(rank = seq_len(L), observed = x$observed,
             expected = x$expected, lower = lower, upper = upper,
             row.names = row.names)
}

#' @rdname as.data.frame.profileTest
#' @export
as.data.frame.profileClusters <- function(x, row.names = NULL,
                                          optional = FALSE,
                                          what = c("samples", "nodes"), ...) {
  what <- check_choice(what, c("samples", "nodes"), "what", "as.data.frame")
  if (what == "nodes") {
    out <- x$nodes
    rownames(out) <- row.names
    return(out)
  }
  samples <- names(x$groups)
  if (is.null(samples)) samples <- as.character(seq_along(x$groups))
  data.frame(sample = samples, group = unname(x$groups),
             row.names = row.names)
}
