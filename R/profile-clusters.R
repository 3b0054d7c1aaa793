#' Which samples belong together: profile tests down a hierarchical clustering
#'
#' Clusters the samples of `x` hierarchically on their Bray-Curtis
#' dissimilarities and runs the profile test of [profileTest()] at the
#' nodes of the tree, from the root down, splitting a node only where the
#' test finds structure among its samples. The result is a grouping of the
#' samples and the table of the tested nodes.
#'
#' The root is tested on all samples. A node whose (adjusted) p-value is at
#' most `alpha` splits into its two children, and each child with at least
#' `min.size` samples is tested in turn, on its own samples only: its
#' permuted copies are copies of that part of `x`. A node whose p-value is
#' above `alpha` keeps its samples together as one group, and a child with
#' fewer than `min.size` samples is a group without a test.
#'
#' @section Adjusting for the many tests:
#' A tree of tests gives many chances of a false split. With
#' `adjust = "hierarchical"` (the default) a node's p-value is multiplied by
#' n / (its number of samples), n being the number of all samples, and is
#' never smaller than its parent's adjusted p-value (capped at 1). This is
#' the hierarchical testing of Meinshausen (2008): the chance that any split
#' anywhere in the tree is false stays at most `alpha`, and small nodes,
#' where a split means least, need the strongest evidence. With
#' `adjust = "none"` every node is tested at level `alpha` on its own, which
#' finds more groups and more false ones.
#'
#' @section Reproducibility and workers:
#' The call draws one integer from R's generator, as [profileTest()] does;
#' the node with merge index i of the tree tests on the i-th L'Ecuyer-CMRG
#' stream after the one derived from it. So a seed fixes every number for
#' any plan and number of workers. The nodes of one level of the tree are
#' tested together on the current [future::plan()] and share its futures:
#' a level of small tests runs in one future (see [profileTest()] for
#' `workers` and how futures are sized).
#'
#' @references Meinshausen, N. (2008). Hierarchical testing of variable
#'   importance. Biometrika 95, 265-278.
#'
#' @inheritParams profileTest
#' @param method the linkage of [stats::hclust()].
#' @param alpha the level at which a node splits, between 0 and 1.
#' @param adjust `"hierarchical"` or `"none"`; see Adjusting for the many
#'   tests.
#' @param min.size the fewest samples a node must have to be tested (at
#'   least 3).
#' @param expected,null permuted copies per tested node, as in
#'   [profileTest()].
#' @param tree an [stats::hclust()] tree of the samples of `x` to use
#'   instead of the one made from `braycurtis(x, c)`.
#' @return An object of class `profileClusters`: a list with `groups` (the
#'   group of each sample, in the row order of `x` and named by its row
#'   names, numbered in order of first appearance as [stats::cutree()]
#'   numbers them), `nodes` (a data frame of the tested nodes: `node`, the
#'   merge index in the tree; `size`; `statistic`; `p.value`; `adjusted`,
#'   the adjusted p-value; `split`), `tree` (the [stats::hclust()] tree),
#'   the settings, `seed`, the number of workers, `plan` and `futures` (the
#'   plan's name and the futures made, as in [profileTest()]) and the
#'   elapsed time. It
#'   has `print()` and `plot()` methods.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   groups <- profileClusters(dune, expected = 99, null = 99)
#'   groups
#'   plot(groups)
#' }
#' @export
profileClusters <- function(x, c = 0, method = "average", alpha = 0.05,
                            adjust = c("hierarchical", "none"), min.size = 3,
                            expected = 1000, null = 999, workers = NULL,
                            progress = interactive(), tree = NULL) {
  started <- proc.time()[["elapsed"]]
  caller <- "profileClusters"
  x <- check_community(x, caller)
  c <- check_number(c, "c", caller)
  methods <- c("average", "single", "complete", "ward.D", "ward.D2",
               "mcquitty", "median", "centroid")
  method <- check_choice(method, methods, "method", caller)
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) ||
      alpha <= 0 || alpha >= 1) {
    stop(sprintf("%s(): 'alpha' must be a number between 0 and 1, not %s",
                 caller, format(alpha)), call. = FALSE)
  }
  adjust <- check_choice(adjust, c("hierarchical", "none"), "adjust", caller)
  min.size <- check_count(min.size, "min.size", caller, min = 3)
  expected <- check_count(expected, "expected", caller, min = 1)
  null <- check_count(null, "null", caller, min = 1)
  check_workers(workers, "streams", caller)
  n <- nrow(x)
  if (is.null(tree)) {
    tree <- stats::hclust(stats::as.dist(braycurtis(x, c)), method = method)
    tree$labels <- rownames(x)
  } else {
    check_tree(tree, n, caller)
  }
  members <- tree_members(tree$merge)
  progress <- isTRUE(progress)

  with_workers(workers, caller, {
    base <- call_stream()
    seeds <- vector("list", n - 1L)
    seed <- base
    for (i in seq_len(n - 1L)) {
      seed <- next_stream(seed)
      seeds[[i]] <- seed
    }
    nodes <- list()
    groups <- integer(n)
    group_of <- function(samples) {
      groups[samples] <<- max(groups) + 1L
    }
    # Nodes to test at this level, with their parents' adjusted p-values.
    level <- list(list(node = n - 1L, parent = 0))
    futures <- 0L
    plan <- "sequential"
    while (length(level)) {
      xs <- lapply(level, function(l) x[sort(members[[l$node]]), , drop = FALSE])
      results <- run_profile_tests(
        xs, c, expected, null,
        lapply(level, function(l) seeds[[l$node]]), progress,
        labels = vapply(level, function(l) sprintf("node %d", l$node), ""),
        caller = caller)
      futures <- futures + attr(results, "futures")
      plan <- attr(results, "plan")
      next_level <- list()
      for (k in seq_along(level)) {
        node <- level[[k]]$node
        size <- length(members[[node]])
        p <- results[[k]]$p.value
        adjusted <- if (adjust == "hierarchical") {
          min(1, max(p * n / size, level[[k]]$parent))
        } else {
          p
        }
        split <- adjusted <= alpha
        nodes[[length(nodes) + 1L]] <- data.frame(
          node = node, size = size, statistic = results[[k]]$statistic,
          p.value = p, adjusted = adjusted, split = split)
        if (!split) {
          group_of(members[[node]])
          next
        }
        for (child in tree$merge[node, ]) {
          samples <- if (child < 0) -child else members[[child]]
          if (child > 0 && length(samples) >= min.size) {
            next_level[[length(next_level) + 1L]] <-
              list(node = child, parent = adjusted)
          } else {
            group_of(samples)
          }
        }
      }
      level <- next_level
    }
    used <- workers_in_use()
  })
  # Groups numbered in order of first appearance, as cutree() numbers them.
  groups <- match(groups, unique(groups))
  names(groups) <- rownames(x)
  table <- do.call(rbind, nodes)
  rownames(table) <- NULL
  structure(list(
    groups = groups, nodes = table, tree = tree, c = c, method = tree$method,
    alpha = alpha, adjust = adjust, min.size = min.size,
    n.expected = expected, n.null = null, seed = base,
    samples = n, variables = ncol(x), workers = used, plan = plan,
    futures = futures,
    elapsed = proc.time()[["elapsed"]] - started
  ), class = "profileClusters")
}

check_tree <- function(tree, n, caller) {
  if (!inherits(tree, "hclust")) {
    stop(sprintf("%s(): 'tree' must be an hclust object, not %s", caller,
                 class(tree)[1]), call. = FALSE)
  }
  leaves <- nrow(tree$merge) + 1L
  if (!identical(leaves, as.integer(n))) {
    stop(sprintf("%s(): 'tree' clusters %d samples but 'x' has %d", caller,
                 leaves, n), call. = FALSE)
  }
}

# The samples under each merge of an hclust tree, in the tree's own order.
tree_members <- function(merge) {
  out <- vector("list", nrow(merge))
  for (i in seq_len(nrow(merge))) {
    out[[i]] <- unlist(lapply(merge[i, ], function(child) {
      if (child < 0) -child else out[[child]]
    }))
  }
  out
}

#' @export
print.profileClusters <- function(x, digits = 3, ...) {
  sizes <- tabulate(x$groups)
  cat(sprintf("Profile clusters (Bray-Curtis x 100, %s linkage%s)\n",
              x$method, if (x$c != 0) sprintf(", c = %s", format(x$c)) else ""))
  cat(sprintf("  data: %s x %s\n", count_of(x$samples, "sample"),
              count_of(x$variables, "variable")))
  cat(sprintf("  %s at alpha = %s (%s adjustment); sizes %s\n",
              count_of(length(sizes), "group"), format(x$alpha), x$adjust,
              paste(sizes, collapse = ", ")))
  cat(sprintf("  %s tested, %d + %d permutations each; time %.2f s %s\n\n",
              count_of(nrow(x$nodes), "node"), x$n.expected, x$n.null,
              x$elapsed, what_ran(x)))
  table <- x$nodes
  table$statistic <- format(table$statistic, digits = digits + 1)
  table$p.value <- format(table$p.value, digits = digits)
  table$adjusted <- format(table$adjusted, digits = digits)
  print(table, row.names = FALSE)
  invisible(x)
}
