#' Which samples belong together: profile tests down a hierarchical clustering
#'
#' Clusters the samples of `x` hierarchically on their dissimilarities
#' (Bray-Curtis by default, or the `dissimilarity` of the call; see
#' [profileTest()]) and runs the profile test of [profileTest()] at the
#' nodes of the tree, from the root down, splitting a node only where the
#' test finds structure among its samples. The result is a grouping of the
#' samples and the table of the tested nodes.
#'
#' The root is tested on all samples if they are at least `min.size`
#' (otherwise nothing is tested, all samples are one group, and a warning
#' says so). A node whose (adjusted) p-value is at most `alpha` splits into
#' its two children, and each child with at least `min.size` samples is tested
#' in turn, on its own samples only: its
#' permuted copies are copies of that part of `x`. A node whose p-value is
#' above `alpha` keeps its samples together as one group, and a child with
#' fewer than `min.size` samples is a group without a test.
#'
#' A node can split only if its smallest possible p-value, `1 / (null + 1)`
#' (times n / s for a node of s of the n samples under the hierarchical
#' adjustment), is at most `alpha`: with n = 30, `null = 99` and
#' `alpha = 0.05`, nodes of fewer than 6 samples never split. When not
#' even the root can split (`1 / (null + 1) > alpha`) the call warns.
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
#' The call draws one integer from R's generator and the root tests on
#' the L'Ecuyer-CMRG stream derived from it, exactly as [profileTest()] does: for the same seed and settings the root's
#' statistic and p-value are those of `profileTest()` on `x`. Any other
#' node, of merge index i in the tree, tests on the i-th stream after the
#' root's. So a seed fixes every number for any plan and number of
#' workers. The nodes of one level of the tree are
#' tested together on the current [future::plan()] and share its futures:
#' a level of small tests runs in one future, and a node whose whole
#' subtree (every node below it that could be tested) is less work than a
#' future carries is tested with that subtree in one future, so that
#' `profileClusters(dune)` on a job scheduler is one job (see
#' [profileTest()] for `workers` and how futures are sized). The results
#' are the same however the work is dealt out.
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
#'   least 3); the root too.
#' @param expected,null permuted copies per tested node, as in
#'   [profileTest()].
#' @param tree an [stats::hclust()] tree of the samples of `x` to use
#'   instead of the one made from the dissimilarities of `x`. Where its
#'   leaves have labels and `x` has row names, each leaf is the sample of
#'   its name (a leaf that names no sample is an error); otherwise leaves
#'   are taken in the row order of `x`. The returned tree is in the row
#'   order of `x`.
#' @return An object of class `profileClusters`: a list with `groups` (the
#'   group of each sample, in the row order of `x` and named by its row
#'   names, numbered from left to right in the dendrogram, the order of
#'   `tree$order`, as the plot shows them), `nodes` (a data frame of the
#'   tested nodes: `node`, the merge index in the tree; `size`;
#'   `statistic`; `ses`, the standardised effect size (see
#'   [profileTest()]); `p.value`; `adjusted`, the adjusted p-value;
#'   `split`), `tree` (the [stats::hclust()] tree), the settings (with
#'   `dissimilarity` and `dissimilarity.label` as in [profileTest()]),
#'   `seed`, the number of workers, `plan` and `futures` (the plan's name
#'   and the futures made, as in [profileTest()]) and the elapsed time. The
#'   node table is empty if the root has fewer than `min.size` samples. It
#'   has `print()`, [summary()][summary.profileClusters], `plot()` and
#'   [as.data.frame()][as.data.frame.profileClusters] methods (one row per
#'   sample, or the node table with `what = "nodes"`). `print(x, lines = 2)`
#'   lists each group's members from left to right in the dendrogram, at
#'   most `lines` lines a group, wrapped to the console's width; a longer
#'   group ends with how many members it has besides, and
#'   `as.data.frame()` or `summary()` gives them all.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) withAutoprint({
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   groups <- profileClusters(dune, expected = 99, null = 99)
#'   groups            # the groups, their members and the tested nodes
#'   summary(groups)   # the nodes' effect sizes too
#'   plot(groups)
#' })
#' @export
profileClusters <- function(x, c = 0, method = "average", alpha = 0.05,
                            adjust = c("hierarchical", "none"), min.size = 3,
                            expected = 1000, null = 999, workers = NULL,
                            progress = interactive(), tree = NULL,
                            dissimilarity = "braycurtis") {
  cluster_samples(x, c, method, alpha, adjust, min.size, expected, null,
                  workers, progress, tree, dissimilarity,
                  given = substitute(dissimilarity))
}

# profileClusters() itself. `given` is the expression the caller wrote for
# the dissimilarity (a function's name names it). `root` may be the
# profileTest() result of the same data and settings, drawn from the same
# seed (set again before this call): the root's test would repeat it
# exactly, so its statistic and p-value are taken as they are (the command
# does so with --groups, which runs both). A result that does not match
# (another seed, other copies) is not used, and the root is tested.
cluster_samples <- function(x, c, method, alpha, adjust, min.size, expected,
                            null, workers, progress, tree, dissimilarity,
                            given = NULL, root = NULL) {
  started <- proc.time()[["elapsed"]]
  caller <- "profileClusters"
  x <- check_community(x, caller, is_braycurtis(dissimilarity))
  c <- check_constant(c, x, caller)
  d <- resolve_dissimilarity(dissimilarity, x, c, caller, given)
  method <- check_choice(method, linkage_methods, "method", caller)
  alpha <- check_alpha(alpha, caller)
  adjust <- check_choice(adjust, adjust_methods, "adjust", caller)
  min.size <- check_count(min.size, "min.size", caller, min = 3)
  expected <- check_count(expected, "expected", caller, min = 1)
  null <- check_count(null, "null", caller, min = 1)
  check_workers(workers, "streams", caller)
  warn_no_split(nrow(x), null, alpha, min.size, caller)
  if (is.null(tree)) {
    tree <- stats::hclust(dissimilarity_dist(d, x, c), method = method)
    tree$labels <- rownames(x)
  } else {
    tree <- check_tree(tree, x, caller)
  }
  settings <- list(c = c, fun = d$fun, expected = expected, null = null,
                   progress = check_flag(progress, "progress", caller),
                   caller = caller, dissimilarity = d$name,
                   named = is.character(dissimilarity))
  rule <- list(alpha = alpha, adjust = adjust, min.size = min.size)
  with_workers(workers, caller, {
    walk <- test_down_tree(x, tree, settings, rule, root)
    used <- workers_in_use()
  })
  # Groups numbered from left to right as the dendrogram draws them (the
  # tree's order), so that the plot's bands read 1, 2, 3, ... and match the
  # printed table.
  groups <- match(walk$groups, unique(walk$groups[tree$order]))
  names(groups) <- rownames(x)
  structure(list(
    groups = groups, nodes = node_table(walk$nodes), tree = tree, c = c,
    dissimilarity = d$name, dissimilarity.label = d$label,
    method = tree$method,
    alpha = alpha, adjust = adjust, min.size = min.size,
    n.expected = expected, n.null = null, seed = walk$seed,
    samples = nrow(x), variables = ncol(x), workers = used, plan = walk$plan,
    futures = walk$futures,
    elapsed = proc.time()[["elapsed"]] - started
  ), class = "profileClusters")
}

# The linkages of stats::hclust() and the adjustments of the nodes'
# p-values, as the command offers them too.
linkage_methods <- c("average", "single", "complete", "ward.D", "ward.D2",
                     "mcquitty", "median", "centroid")
adjust_methods <- c("hierarchical", "none")

# The profile tests down the tree of the samples of `x`, level by level
# from the root, the nodes of a level tested together. `settings` holds how
# each node is tested (c, fun, expected, null, progress, caller), `rule`
# when a node splits and which children are tested (alpha, adjust,
# min.size). Returns the group of each sample (numbered as the groups were
# found), the rows of the tested nodes, the base seed, and the plan and
# the futures the tests ran on. The root's statistic and p-value are those
# of `root` where that is the profileTest() result the root's test would
# repeat (see cluster_samples()).
#
# With progress, each level's bar is headed by its stage, "clusters: level
# 2 of at most 6, 2 nodes" (levels_at_most() counts the levels).
test_down_tree <- function(x, tree, settings, rule, root = NULL) {
  n <- nrow(x)
  members <- tree_members(tree$merge)
  seeds <- node_seeds(call_stream(), n)
  walk <- list(groups = integer(n), nodes = list(), seed = seeds[[n - 1L]],
               futures = 0L, plan = "sequential")
  reuse <- root_matches(root, seeds[[n - 1L]], x, settings)
  depth <- if (settings$progress) levels_at_most(tree$merge, members, n, settings$null, rule)
  # On workers, a node whose whole subtree is less work than a future
  # carries is tested with every node below it in one future
  # (run_subtrees()): profileClusters(dune) on a job scheduler is one job,
  # not one a level. `known` holds what such futures found, by node.
  spread <- !plan_runs_here()
  least <- if (spread) least_work(plan_info(FALSE)) else 0
  known <- list()
  at <- 0L
  # Nodes to test at this level, with their parents' adjusted p-values.
  # The root too is tested only if it has min.size samples.
  level <- list()
  if (n >= rule$min.size) {
    level <- list(list(node = n - 1L, parent = 0))
  } else {
    walk$groups <- add_group(walk$groups, seq_len(n))
  }
  while (length(level)) {
    at <- at + 1L
    nodes <- vapply(level, function(l) as.integer(l$node), 0L)
    if (at == 1L && reuse) {
      results <- list(node_outcome(root))
      walk$plan <- root$plan
    } else {
      if (spread) {
        small <- vapply(nodes, function(i) {
          is.null(known[[as.character(i)]]) &&
            subtree_work(i, tree$merge, members, ncol(x), settings, rule) < least
        }, NA)
        if (any(small)) {
          got <- run_subtrees(x, level[small], tree$merge, members, n, seeds,
                              settings, rule, least)
          known <- c(known, got$found)
          walk$futures <- walk$futures + got$futures
          walk$plan <- got$plan
        }
      }
      have <- vapply(nodes, function(i) !is.null(known[[as.character(i)]]), NA)
      results <- vector("list", length(nodes))
      results[have] <- known[as.character(nodes[have])]
      if (!all(have)) {
        rest <- nodes[!have]
        tested <- run_profile_tests(
          lapply(rest, function(i) x[sort(members[[i]]), , drop = FALSE]),
          settings$c, settings$expected, settings$null, seeds[rest], settings$progress,
          dissimilarity = settings$fun, labels = sprintf("node %d", rest),
          caller = settings$caller,
          stage = if (settings$progress) {
            sprintf("clusters: level %d of at most %d, %s", at, depth,
                    count_of(length(rest), "node"))
          })
        results[!have] <- lapply(tested, node_outcome)
        walk$futures <- walk$futures + attr(tested, "futures")
        walk$plan <- attr(tested, "plan")
      }
    }
    next_level <- list()
    for (k in seq_along(level)) {
      judged <- judge_node(level[[k]], results[[k]], tree$merge, members, n,
                           rule)
      walk$nodes[[length(walk$nodes) + 1L]] <- judged$row
      for (samples in judged$groups) {
        walk$groups <- add_group(walk$groups, samples)
      }
      next_level <- c(next_level, judged$children)
    }
    level <- next_level
  }
  walk
}

# The nodes of the subtree under `node` that could be tested (those of
# min.size samples or more: the children of a smaller node are smaller
# still), `node` first if it is one of them.
testable_below <- function(node, merge, members, rule) {
  out <- integer(0)
  stack <- node
  while (length(stack)) {
    k <- stack[1L]
    stack <- stack[-1L]
    if (length(members[[k]]) < rule$min.size) next
    out <- c(out, k)
    kids <- merge[k, ]
    stack <- c(stack, kids[kids > 0])
  }
  out
}

# The work (estimated seconds, as futures are sized) of testing every node
# of the subtree under `node` that could be tested, on data of m variables.
subtree_work <- function(node, merge, members, m, settings, rule) {
  nodes <- testable_below(node, merge, members, rule)
  sizes <- vapply(nodes, function(k) length(members[[k]]), 0L)
  sum((settings$expected + settings$null) * work_of_copy(sizes, m))
}

# Tests the subtrees under the nodes of `level` (each with its parent's
# adjusted p-value) whole, in futures of at least `least` seconds of work
# each (the nodes taken in order), and returns the node_outcome() of
# every node tested in them (`found`, by node number), the futures made
# and the plan's name. Each future walks its subtrees level by level as
# test_down_tree() does, on the same seeds, so the results are those the
# walk would find. The futures go out through the engine's dispatcher
# (drive_round()): when one fails, or the call is interrupted, the others
# are cancelled, and a future lost with its worker runs again.
run_subtrees <- function(x, level, merge, members, n, seeds, settings, rule, least) {
  work <- vapply(level, function(l) {
    subtree_work(l$node, merge, members, ncol(x), settings, rule)
  }, 0)
  bins <- list()
  bin <- integer(0)
  for (k in seq_along(level)) {
    bin <- c(bin, k)
    if (sum(work[bin]) >= least) {
      bins[[length(bins) + 1L]] <- bin
      bin <- integer(0)
    }
  }
  if (length(bin)) bins[[length(bins) + 1L]] <- bin
  make <- function(i) {
    b <- bins[[i]]
    top <- vapply(level[b], function(l) as.integer(l$node), 0L)
    below <- unlist(lapply(top, function(i) testable_below(i, merge, members, rule)))
    # Only what the subtrees use goes to the worker: the members and seeds
    # of their nodes (and of the children they may close as groups).
    kids <- as.vector(merge[below, , drop = FALSE])
    used <- unique(c(below, kids[kids > 0]))
    some_members <- vector("list", length(members))
    some_members[used] <- members[used]
    some_seeds <- vector("list", length(seeds))
    some_seeds[below] <- seeds[below]
    list(call = list(test_subtrees, x, level[b], merge, some_members, n,
                     some_seeds, settings, rule),
         seed = seeds[[top[1L]]],
         label = sprintf("node%s %s and below", if (length(top) == 1L) "" else "s",
                         paste(top, collapse = ", ")))
  }
  # What the futures found, by bin, in the order of the bins.
  found <- new.env(parent = emptyenv())
  found$bins <- vector("list", length(bins))
  info <- plan_info(FALSE)
  round <- new_round(info, length(bins), settings$caller)
  made <- drive_round(round, length(bins), make, function(slot, value) {
    found$bins[[slot$index]] <- value
  })
  list(found = do.call(c, found$bins), futures = made, plan = info$name)
}

# The work of one future of run_subtrees(), in the worker: the subtrees
# under the nodes of `level` walked level by level, every test run in this
# process. Returns the node_outcome() of each node tested (statistic,
# p-value, effect size), by node number.
test_subtrees <- function(x, level, merge, members, n, seeds, settings, rule) {
  found <- list()
  while (length(level)) {
    nodes <- vapply(level, function(l) as.integer(l$node), 0L)
    results <- run_profile_tests(
      lapply(nodes, function(i) x[sort(members[[i]]), , drop = FALSE]),
      settings$c, settings$expected, settings$null, seeds[nodes], FALSE,
      dissimilarity = settings$fun, labels = sprintf("node %d", nodes),
      caller = settings$caller)
    next_level <- list()
    for (k in seq_along(level)) {
      outcome <- node_outcome(results[[k]])
      found[[as.character(nodes[k])]] <- outcome
      next_level <- c(next_level, judge_node(level[[k]], outcome, merge,
                                             members, n, rule)$children)
    }
    level <- next_level
  }
  found
}

# Whether `root` is the test the root of a tree of the samples of `x`
# would run: a profileTest() result from the root's seed, with the same
# copies, constant and named dissimilarity (a function is never taken as
# the same) on data of the same shape. The caller passes it for the same
# data.
root_matches <- function(root, seed, x, settings) {
  inherits(root, "profileTest") && settings$named &&
    identical(root$seed, seed) && identical(root$rng, "streams") &&
    identical(root$n.expected, settings$expected) &&
    identical(root$n.null, settings$null) && identical(root$c, settings$c) &&
    identical(root$dissimilarity, settings$dissimilarity) &&
    identical(as.integer(c(root$samples, root$variables)), dim(x))
}

# The most levels of the tree that can be tested: the root (if it has
# min.size samples) is level 1, and a child with min.size samples is
# tested on the level after its parent's where the parent can split, that
# is where its smallest possible p-value, 1 / (null + 1), adjusted as
# judge_node() adjusts it (times n / size, never below the parent's),
# is at most alpha. How many levels do run depends on the tests.
levels_at_most <- function(merge, members, n, null, rule) {
  least <- 1 / (null + 1)
  can_split <- function(node) {
    p <- if (rule$adjust == "hierarchical") {
      min(1, least * n / length(members[[node]]))
    } else least
    p <= rule$alpha
  }
  if (n < rule$min.size) return(0L)
  deepest <- 1L
  level <- n - 1L
  depth <- 1L
  while (length(level)) {
    deepest <- depth
    children <- unlist(lapply(level[vapply(level, can_split, NA)], function(node) {
      kids <- merge[node, ]
      kids <- kids[kids > 0]
      kids[vapply(kids, function(k) length(members[[k]]) >= rule$min.size, NA)]
    }))
    level <- as.integer(children)
    depth <- depth + 1L
  }
  deepest
}

# The seed of each merge of a tree of n samples. The root (merge n - 1)
# tests on the call's base stream, as profileTest() does, so that the two
# give the same result for the same seed; merge i of the others on the
# i-th stream after it.
node_seeds <- function(base, n) {
  seeds <- vector("list", n - 1L)
  seed <- base
  for (i in seq_len(n - 2L)) {
    seed <- parallel::nextRNGStream(seed)
    seeds[[i]] <- seed
  }
  seeds[[n - 1L]] <- base
  seeds
}

# What the node table keeps of a node's test: its statistic, p-value and
# standardised effect size (the null statistics themselves stay behind, on
# the worker where the test ran).
node_outcome <- function(result) {
  list(statistic = result$statistic, p.value = result$p.value,
       ses = effect_size(result$statistic, result$null))
}

# What the test of one node decides: its row of the node table, the groups
# it closes (its own samples when it does not split; otherwise each child
# too small to be tested, in the tree's order) and the children to test
# on the next level, each with the node's adjusted p-value.
judge_node <- function(level, result, merge, members, n, rule) {
  node <- level$node
  size <- length(members[[node]])
  p <- result$p.value
  adjusted <- if (rule$adjust == "hierarchical") {
    min(1, max(p * n / size, level$parent))
  } else {
    p
  }
  split <- adjusted <= rule$alpha
  judged <- list(row = data.frame(node = node, size = size,
                                  statistic = result$statistic,
                                  ses = result$ses, p.value = p,
                                  adjusted = adjusted, split = split),
                 groups = list(), children = list())
  if (!split) {
    judged$groups <- list(members[[node]])
    return(judged)
  }
  for (child in merge[node, ]) {
    samples <- if (child < 0) -child else members[[child]]
    if (child > 0 && length(samples) >= rule$min.size) {
      judged$children[[length(judged$children) + 1L]] <-
        list(node = child, parent = adjusted)
    } else {
      judged$groups[[length(judged$groups) + 1L]] <- samples
    }
  }
  judged
}

# The samples given a group number of their own, one past the largest.
add_group <- function(groups, samples) {
  groups[samples] <- max(groups) + 1L
  groups
}

# The rows of the tested nodes as one table (with its columns when no node
# was tested).
node_table <- function(rows) {
  table <- if (length(rows)) do.call(rbind, rows) else {
    data.frame(node = integer(0), size = integer(0), statistic = numeric(0),
               ses = numeric(0), p.value = numeric(0), adjusted = numeric(0),
               split = logical(0))
  }
  rownames(table) <- NULL
  table
}

# Warns, before any test runs, when no node can split: a node's p-value is
# at least 1 / (null + 1), and its adjusted one at least as large (the root's
# is its p-value), so with 1 / (null + 1) > alpha no node ever splits; nor
# is any node tested when the root has fewer than min.size samples.
warn_no_split <- function(n, null, alpha, min.size, caller) {
  if (n < min.size) {
    warn_data(caller, "has",
              paste("%d samples, fewer than min.size = %d: no node is tested",
                    "and all samples are one group"), n, min.size)
  } else if (1 / (null + 1) > alpha) {
    warn_for(caller, paste("with null = %d no node can split at alpha = %s:",
                           "the smallest p-value is 1/(null + 1) = %s;",
                           "give null >= %d"),
             null, format(alpha), format(1 / (null + 1)),
             as.integer(ceiling(1 / alpha - 1 - 1e-9)))
  }
}

check_tree <- function(tree, x, caller) {
  if (!inherits(tree, "hclust")) {
    stop_argument(caller, "tree", "must be an hclust object, not %s",
          class(tree)[1])
  }
  merge <- tree$merge
  n <- nrow(x)
  if (!is.matrix(merge) || ncol(merge) != 2L || !is.numeric(merge) ||
      anyNA(merge)) {
    stop_argument(caller, "tree", "must have a merge matrix of two columns of whole numbers")
  }
  leaves <- nrow(merge) + 1L
  if (!identical(leaves, as.integer(n))) {
    stop_argument(caller, "tree", "clusters %d samples but 'x' has %d",
          leaves, n)
  }
  check_merges(merge, caller)
  match_leaves(tree, rownames(x), caller)
}

# Each merge joins two of: a sample (-k) not joined before, or an earlier
# merge (k) not joined before, as hclust() makes them.
check_merges <- function(merge, caller) {
  n <- nrow(merge) + 1L
  sample_seen <- logical(n)
  merge_seen <- logical(n - 1L)
  for (i in seq_len(n - 1L)) {
    for (e in merge[i, ]) {
      if (e != round(e) || e == 0 || e < -n || e >= i) {
        stop_argument(caller, "tree", "merge %d joins %s, which is neither one of its %d samples nor an earlier merge",
              i, format(e), n)
      }
      if (e < 0) {
        if (sample_seen[-e]) {
          stop_argument(caller, "tree", "merge %d joins sample %d, which an earlier merge joined already",
                i, -e)
        }
        sample_seen[-e] <- TRUE
      } else {
        if (merge_seen[e]) {
          stop_argument(caller, "tree", "merge %d joins merge %d, which another merge joined already",
                i, e)
        }
        merge_seen[e] <- TRUE
      }
    }
  }
  invisible()
}

# The tree in the samples' own numbering: where both the tree's leaves and
# the rows of 'x' are named, each leaf is the sample of its name (a tree
# made from the rows in another order is read as it was made), and a leaf
# that names no sample is refused. Unnamed leaves or rows are taken in
# order.
match_leaves <- function(tree, samples, caller) {
  labels <- tree$labels
  if (is.null(labels) || is.null(samples) || anyDuplicated(samples)) {
    return(tree)
  }
  labels <- as.character(labels)
  if (anyDuplicated(labels)) {
    stop_argument(caller, "tree", "has the label '%s' twice",
          labels[anyDuplicated(labels)])
  }
  k <- match(labels, samples)
  if (anyNA(k)) {
    stop_argument(caller, "tree", "has a leaf '%s', which is no sample (row name) of 'x'",
          labels[which(is.na(k))[1]])
  }
  if (identical(k, seq_along(samples))) return(tree)
  merge <- tree$merge
  leaf <- merge < 0
  merge[leaf] <- -k[-merge[leaf]]
  tree$merge <- merge
  if (!is.null(tree$order)) tree$order <- k[tree$order]
  tree$labels <- samples
  tree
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
print.profileClusters <- function(x, digits = 3, lines = 2, ...) {
  writeLines(c(clusters_title(x), clusters_size_lines(x, tabulate(x$groups))))
  cat(sprintf("  %s tested, %d + %d permutations each; time %.2f s %s\n\n",
              count_of(nrow(x$nodes), "node"), x$n.expected, x$n.null,
              x$elapsed, what_ran(x)))
  print_groups(group_members(x), lines)
  cat("\n")
  print(node_rows(x$nodes, digits, ses = FALSE), row.names = FALSE)
  invisible(x)
}
