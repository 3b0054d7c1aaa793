# profileClusters(): profile tests down a hierarchical clustering.

# Three groups of ten samples, each dominated by three species of its own.
planted <- function(seed = 1, size = 10) {
  set.seed(seed)
  rates <- rbind(rep(c(20, 0.5, 0.5), each = 3),
                 rep(c(0.5, 20, 0.5), each = 3),
                 rep(c(0.5, 0.5, 20), each = 3))
  x <- do.call(rbind, lapply(1:3, function(g) {
    matrix(rpois(size * 9, rep(rates[g, ], each = size)), size, 9)
  }))
  dimnames(x) <- list(sprintf("s%02d", seq_len(nrow(x))), paste0("sp", 1:9))
  x
}

same_partition <- function(a, b) {
  expect_identical(unname(match(a, unique(a))), unname(match(b, unique(b))))
}

test_that("planted groups are recovered exactly", {
  x <- planted()
  set.seed(2)
  r <- profileClusters(x, expected = 99, null = 99, progress = FALSE)
  expect_s3_class(r, "profileClusters")
  same_partition(r$groups, rep(1:3, each = 10))
  expect_identical(names(r$groups), rownames(x))
  # Numbered from left to right as the dendrogram draws the samples.
  expect_identical(unique(unname(r$groups[r$tree$order])), 1:3)
  # The root and the node holding two of the groups split; each group's
  # own node was tested and did not.
  expect_identical(r$nodes$size[r$nodes$split], c(30L, 20L))
  expect_true(all(r$nodes$size[!r$nodes$split] == 10L))
  expect_identical(names(r$nodes),
                   c("node", "size", "statistic", "ses", "p.value", "adjusted", "split"))
  expect_output(print(r), "3 groups at alpha = 0.05 \\(hierarchical adjustment\\); sizes 10, 10, 10")
  # The plot shows the three groups in their order and every tested node.
  grDevices::pdf(NULL, width = 7, height = 5)
  plot(r)
  grDevices::dev.off()
  lay <- quorvel:::plot_layout()
  expect_identical(lay$text$label[lay$text$role == "group number"], c("1", "2", "3"))
  expect_setequal(lay$marks$node[lay$marks$role == "node"], r$nodes$node)
})

test_that("a node splits exactly when its adjusted p-value is at most alpha", {
  # Two groups that differ only a little.
  set.seed(6)
  a <- matrix(rpois(8 * 6, rep(c(8, 4), each = 3)), 8, 6, byrow = TRUE)
  b <- matrix(rpois(8 * 6, rep(c(4, 8), each = 3)), 8, 6, byrow = TRUE)
  x <- rbind(a, b)
  run <- function(alpha) {
    set.seed(9)
    profileClusters(x, alpha = alpha, expected = 50, null = 199,
                    progress = FALSE)
  }
  p <- run(0.5)$nodes$adjusted[1]
  expect_lt(p, 0.5)
  above <- run(min(0.99, p + 1e-4))
  expect_true(above$nodes$split[1])
  expect_gt(max(above$groups), 1L)
  below <- run(max(1e-4, p - 1e-4))
  expect_false(below$nodes$split[1])
  expect_identical(unname(below$groups), rep(1L, 16))
  expect_identical(nrow(below$nodes), 1L)
})

test_that("the adjustment is hierarchical by default and can be turned off", {
  x <- planted(3)
  set.seed(4)
  h <- profileClusters(x, expected = 40, null = 39, progress = FALSE)
  set.seed(4)
  none <- profileClusters(x, expected = 40, null = 39, adjust = "none",
                          progress = FALSE)
  # Each node's adjusted p-value: p * n / size, never below its parent's.
  parent_of <- function(tree, node) which(tree$merge == node, arr.ind = TRUE)[1, 1]
  nodes <- h$nodes
  for (i in seq_len(nrow(nodes))) {
    want <- nodes$p.value[i] * 30 / nodes$size[i]
    if (nodes$node[i] != 29) {
      up <- nodes$adjusted[nodes$node == parent_of(h$tree, nodes$node[i])]
      want <- max(want, up)
    }
    expect_identical(nodes$adjusted[i], min(1, want))
  }
  expect_identical(none$nodes$adjusted, none$nodes$p.value)
  # The same node gets the same test either way.
  common <- intersect(h$nodes$node, none$nodes$node)
  expect_identical(h$nodes$p.value[match(common, h$nodes$node)],
                   none$nodes$p.value[match(common, none$nodes$node)])
})

test_that("without structure, more than one group is rare", {
  set.seed(2027)
  many <- vapply(1:200, function(i) {
    x <- matrix(rpois(10 * 6, 3), 10, 6)
    r <- profileClusters(x, expected = 10, null = 39, progress = FALSE)
    max(r$groups) > 1
  }, TRUE)
  # The root splits with probability 2/40 = 0.05 under the null.
  expect_lte(sum(many), qbinom(0.9995, 200, 0.05))
})

test_that("min.size, a tree of one's own and the workers are honoured", {
  x <- planted(7)
  set.seed(3)
  big <- profileClusters(x, min.size = 11, expected = 30, null = 29,
                         progress = FALSE)
  expect_true(all(big$nodes$size >= 11))
  same_partition(big$groups, rep(1:3, each = 10))
  # A tree made another way is used as it is.
  tree <- stats::hclust(stats::dist(x), method = "complete")
  set.seed(3)
  own <- profileClusters(x, tree = tree, expected = 30, null = 29,
                         progress = FALSE)
  expect_identical(own$tree, tree)
  expect_true(all(own$nodes$node %in% seq_len(29)))
  # A tree made from the rows in another order is matched by its labels:
  # the same samples tested and grouped.
  turned <- stats::hclust(stats::dist(x[30:1, ]), method = "complete")
  set.seed(3)
  back <- profileClusters(x, tree = turned, expected = 30, null = 29,
                          progress = FALSE)
  expect_identical(back$groups, own$groups)
  expect_identical(back$nodes$p.value, own$nodes$p.value)
  expect_identical(back$tree$labels, rownames(x))
  # The same seed gives the same result on workers.
  set.seed(3)
  one <- profileClusters(x, expected = 30, null = 29, progress = FALSE)
  set.seed(3)
  two <- profileClusters(x, expected = 30, null = 29, workers = 2,
                         progress = FALSE)
  expect_identical(two$groups, one$groups)
  expect_identical(two$nodes, one$nodes)
  expect_identical(two$workers, 2L)
})

test_that("small subtrees run whole in one future, with the same results", {
  # How much work a future carries decides which subtrees go whole to one
  # future: all of them (the whole tree in one), none, or those of the
  # local plan's own sizing; the groups and every node's numbers stay the
  # same, and so do a failed future's words.
  x <- planted(2)
  set.seed(4)
  here <- profileClusters(x, expected = 40, null = 39, progress = FALSE)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(list(work = 1e6, futures = 1L), list(work = 1e-9, futures = NA),
                list(work = NULL, futures = NA))
  for (case in cases) {
    kept <- options(quorvel.future.work = case$work)
    set.seed(4)
    there <- profileClusters(x, expected = 40, null = 39, progress = FALSE)
    options(kept)
    label <- format(case$work)
    expect_identical(there$groups, here$groups, label = label)
    expect_identical(there$nodes, here$nodes, label = label)
    expect_identical(there$seed, here$seed, label = label)
    if (!is.na(case$futures)) expect_identical(there$futures, case$futures, label = label)
  }
  # Every node of the tree at once in one future, against one per level
  # and test when no subtree is small enough.
  options(quorvel.future.work = 1e-9)
  set.seed(4)
  many <- profileClusters(x, expected = 40, null = 39, progress = FALSE)
  options(quorvel.future.work = NULL)
  expect_gt(many$futures, nrow(many$nodes))
})

test_that("bad arguments get clear errors", {
  x <- planted()
  tree <- stats::hclust(stats::dist(x))
  relabel <- function(tree, k, label) {
    tree$labels[k] <- label
    tree
  }
  remerge <- function(tree, i, j, value) {
    tree$merge[i, j] <- value
    tree
  }
  cases <- list(
    list(quote(profileClusters(x[1:2, ])),
         "profileClusters(): 'x' must have at least 3 samples (rows), not 2"),
    list(quote(profileClusters(x, alpha = 0)),
         "profileClusters(): 'alpha' must be a number between 0 and 1, not 0"),
    list(quote(profileClusters(x, alpha = 1.5)),
         "profileClusters(): 'alpha' must be a number between 0 and 1, not 1.5"),
    list(quote(profileClusters(x, tree = list(merge = 1))),
         "profileClusters(): 'tree' must be an hclust object, not list"),
    list(quote(profileClusters(x, tree = stats::hclust(stats::dist(x[1:5, ])))),
         "profileClusters(): 'tree' clusters 5 samples but 'x' has 30"),
    list(quote(profileClusters(x, tree = relabel(tree, 4, "elsewhere"))),
         "profileClusters(): 'tree' has a leaf 'elsewhere', which is no sample (row name) of 'x'"),
    list(quote(profileClusters(x, tree = remerge(tree, 2, 1, tree$merge[1, 1]))),
         sprintf("profileClusters(): 'tree' merge 2 joins sample %d, which an earlier merge joined already",
                 -tree$merge[1, 1])),
    list(quote(profileClusters(x, tree = remerge(tree, 1, 2, 5))),
         "profileClusters(): 'tree' merge 1 joins 5, which is neither one of its 30 samples nor an earlier merge"),
    list(quote(profileClusters(x, tree = remerge(tree, 2, 1, -31))),
         "profileClusters(): 'tree' merge 2 joins -31, which is neither one of its 30 samples nor an earlier merge"),
    list(quote(profileClusters(x, min.size = 2)),
         "profileClusters(): 'min.size' must be a whole number of at least 3"),
    list(quote(profileClusters(x, method = "nearest")),
         "profileClusters(): 'method' must be one of \"average\""),
    list(quote(profileClusters(x, adjust = "bonferroni")),
         "profileClusters(): 'adjust' must be one of \"hierarchical\", \"none\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("the root node is profileTest() for the same seed and settings", {
  x <- planted(11)
  for (settings in list(list(expected = 30, null = 29),
                        list(expected = 7, null = 40, c = 1.5))) {
    set.seed(17)
    groups <- do.call(profileClusters, c(list(x, progress = FALSE), settings))
    set.seed(17)
    alone <- do.call(profileTest, c(list(x, progress = FALSE), settings))
    expect_identical(groups$nodes$node[1], 29L)
    expect_identical(groups$nodes$statistic[1], alone$statistic)
    expect_identical(groups$nodes$p.value[1], alone$p.value)
    expect_identical(groups$seed, alone$seed)
    # Printed alike: the root's row shows the statistic as print() of the
    # test does.
    shown <- format(alone$statistic, digits = 4)
    expect_output(print(alone), paste0("statistic = ", shown), fixed = TRUE)
    expect_output(print(groups), paste0("   29   30 ", formatC(shown, width = 9)),
                  fixed = TRUE)
  }
  # The other nodes test on streams of their own, each different from the
  # root's.
  set.seed(17)
  groups <- profileClusters(x, expected = 30, null = 29, progress = FALSE)
  expect_gt(nrow(groups$nodes), 1L)
})

test_that("a clustering given the root's profile test takes it only where it matches", {
  x <- planted(11)
  set.seed(17)
  alone <- profileTest(x, expected = 30, null = 29, progress = FALSE)
  set.seed(17)
  fresh <- profileClusters(x, expected = 30, null = 29, progress = FALSE)
  cluster <- function(root, seed = 17, null = 29) {
    set.seed(seed)
    quorvel:::cluster_samples(x, 0, "average", 0.05, "hierarchical", 3, 30,
                              null, NULL, FALSE, NULL, "braycurtis",
                              root = root)
  }
  same <- function(a, b) {
    keep <- setdiff(names(a), c("elapsed", "futures"))
    expect_identical(a[keep], b[keep])
  }
  # The same seed and settings: every node as profileClusters() gives it.
  same(cluster(alone), fresh)
  # A test that the root would not repeat is not taken: a root tested on
  # another seed, or with other copies, is its own.
  set.seed(18)
  other <- profileTest(x, expected = 30, null = 29, progress = FALSE)
  forged <- alone
  forged$statistic <- -1
  expect_false(identical(other$statistic, alone$statistic))
  same(cluster(other), fresh)
  expect_identical(cluster(forged)$nodes$statistic[1], -1)
  set.seed(17)
  more <- profileClusters(x, expected = 30, null = 39, progress = FALSE)
  same(cluster(alone, null = 39), more)
})

test_that("with progress each level of the tree says which it is", {
  x <- planted(11)
  bar <- file(tempfile(), "w")
  handler <- progressr::handler_txtprogressbar(file = bar, enable = TRUE)
  old <- options(progressr.enable = TRUE, progressr.handlers = list(handler))
  on.exit({
    options(old)
    close(bar)
  })
  # A text bar prints each stage above itself, as a message.
  stages <- function(code) {
    said <- character(0)
    value <- withCallingHandlers(code, message = function(m) {
      said <<- c(said, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
    list(value = value, said = said)
  }
  set.seed(2)
  run <- stages(profileClusters(x, expected = 20, null = 29, adjust = "none",
                                progress = TRUE))
  # Unadjusted at 1/30 every node of 3 samples or more can split: the most
  # levels are the deepest such node's depth in the tree.
  merge <- run$value$tree$merge
  depth <- integer(nrow(merge))
  size <- integer(nrow(merge))
  for (i in rev(seq_len(nrow(merge)))) {
    parent <- which(merge == i, arr.ind = TRUE)[, 1]
    depth[i] <- if (length(parent)) depth[parent] + 1L else 1L
  }
  for (i in seq_len(nrow(merge))) {
    size[i] <- sum(vapply(merge[i, ], function(k) if (k < 0) 1L else size[k], 0L))
  }
  most <- max(depth[size >= 3])
  levels <- regmatches(run$said, regexec("^clusters: level ([0-9]+) of at most ([0-9]+), ([0-9]+) nodes?$",
                                         run$said))
  expect_true(all(lengths(levels) == 4L))
  levels <- do.call(rbind, lapply(levels, function(l) as.integer(l[-1])))
  expect_identical(levels[, 1], seq_len(nrow(levels)))
  expect_identical(unique(levels[, 2]), most)
  expect_gt(nrow(levels), 2L)
  expect_identical(sum(levels[, 3]), nrow(run$value$nodes))
  expect_identical(levels[1, 3], 1L)
  # Where no node can split (1/10 > alpha) only the root can run.
  set.seed(2)
  run <- stages(suppressWarnings(profileClusters(x, expected = 20, null = 9,
                                                 progress = TRUE)))
  expect_identical(run$said, "clusters: level 1 of at most 1, 1 node")
  expect_identical(stages(profileTest(x, expected = 20, null = 9,
                                      progress = TRUE))$said, "profile test")
  # Without progress nothing is said.
  expect_identical(stages(profileTest(x, expected = 20, null = 9,
                                      progress = FALSE))$said, character(0))
})
