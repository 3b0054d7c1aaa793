#' Summaries of a profile test and of a clustering
#'
#' What a report needs of the results of [profileTest()] and
#' [profileClusters()]: the test's statistic, p-value and effect size, and
#' the clustering's groups with their members and its tested nodes.
#'
#' The standardised effect size (SES) of a test says how far the observed
#' statistic lies above what independent variables give, in standard
#' deviations of the null distribution:
#' `SES = (statistic - mean(null)) / sd(null)`, from the `null` permuted
#' copies' statistics that the result holds. A SES near 0 means no more
#' structure than chance; unlike the p-value, which cannot fall below
#' `1 / (null + 1)`, it goes on growing with the structure, so it ranks
#' data sets that all reach the smallest p-value. Like the statistic it
#' depends on the dissimilarity, so compare SES between data sets tested
#' with the same one. It is `NA` with a single null copy, and infinite (or
#' `NaN`) when every null statistic is the same.
#'
#' @param object a result of [profileTest()] or [profileClusters()].
#' @param x a summary, for its print method.
#' @param digits significant digits of the statistics and p-values printed.
#' @param lines the most lines of members printed for a group; a longer
#'   group shows as many members as fit, then how many more it has.
#' @param ... not used.
#' @return `summary()` of a test: an object of class
#'   `summary.profileTest`, a list with `statistic`, `p.value`, `ses`, the
#'   null statistics' mean and standard deviation (`null.mean`, `null.sd`),
#'   the copies (`n.expected`, `n.null`) and the data's size (`samples`,
#'   `variables`, `pairs`).
#'
#'   `summary()` of a clustering: an object of class
#'   `summary.profileClusters`, a list with `groups` (a data frame of one
#'   row per group: `group`, `size` and `members`, a list of each group's
#'   sample names from left to right in the dendrogram), `nodes` (the
#'   tested nodes as in [profileClusters()], `ses` each node's effect
#'   size) and the settings.
#'
#'   Their print methods show them and return them invisibly.
#' @seealso [as.data.frame()][as.data.frame.profileTest] for the profiles,
#'   each sample's group and the node table as data frames.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) withAutoprint({
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   result <- profileTest(dune, expected = 99, null = 99)
#'   summary(result)
#'   # The effect size from its definition:
#'   (result$statistic - mean(result$null)) / sd(result$null)
#'   set.seed(1)
#'   groups <- profileClusters(dune, expected = 99, null = 99)
#'   summary(groups)
#'   summary(groups)$groups$members[[1]]
#' })
#' @name summary.profileTest
#' @export
summary.profileTest <- function(object, ...) {
  moments <- null_moments(object$null)
  structure(list(
    statistic = object$statistic, p.value = object$p.value,
    ses = effect_size(object$statistic, object$null),
    null.mean = moments$mean, null.sd = moments$sd,
    n.expected = object$n.expected, n.null = object$n.null,
    samples = object$samples, variables = object$variables,
    pairs = length(object$observed), c = object$c,
    dissimilarity.label = object$dissimilarity.label
  ), class = "summary.profileTest")
}

#' @rdname summary.profileTest
#' @export
print.summary.profileTest <- function(x, digits = 4, ...) {
  writeLines(c(test_title(x), test_size_lines(x, x$pairs), ""))
  row <- data.frame(
    statistic = format_statistic(x$statistic, digits),
    "null mean" = format_statistic(x$null.mean, digits),
    "null sd" = format_statistic(x$null.sd, digits),
    SES = format(round(x$ses, 2), nsmall = 2),
    "p-value" = format(x$p.value, digits = digits),
    check.names = FALSE)
  print(row, row.names = FALSE)
  cat("\n  SES = (statistic - null mean) / null sd\n")
  invisible(x)
}

#' @rdname summary.profileTest
#' @export
summary.profileClusters <- function(object, ...) {
  members <- group_members(object)
  groups <- data.frame(group = seq_along(members), size = lengths(members))
  groups$members <- members
  structure(list(
    groups = groups, nodes = object$nodes, c = object$c,
    dissimilarity.label = object$dissimilarity.label,
    method = object$method, alpha = object$alpha, adjust = object$adjust,
    min.size = object$min.size, n.expected = object$n.expected,
    n.null = object$n.null, samples = object$samples,
    variables = object$variables
  ), class = "summary.profileClusters")
}

#' @rdname summary.profileTest
#' @export
print.summary.profileClusters <- function(x, digits = 3, lines = 6, ...) {
  writeLines(c(clusters_title(x), clusters_size_lines(x, x$groups$size)))
  cat(sprintf("  %s tested, %d + %d permutations each\n\n",
              count_of(nrow(x$nodes), "node"), x$n.expected, x$n.null))
  print_groups(x$groups$members, lines)
  cat("\nTested nodes (SES = (statistic - null mean) / null sd):\n")
  print(node_rows(x$nodes, digits), row.names = FALSE)
  invisible(x)
}
