# as.data.frame() of the results of profileTest() and profileClusters().

test_that("a profile test gives one row per rank", {
  set.seed(2)
  x <- matrix(rpois(7 * 4, 3), 7, 4)
  r <- profileTest(x, expected = 19, null = 9, progress = FALSE)
  d <- as.data.frame(r)
  expect_identical(names(d), c("rank", "observed", "expected", "lower", "upper"))
  expect_identical(d$rank, 1:21)
  expect_identical(d$observed, r$observed)
  expect_identical(d$expected, r$expected)
  expect_identical(d$lower, unname(r$envelope[1, ]))
  expect_identical(d$upper, unname(r$envelope[2, ]))
  expect_identical(rownames(as.data.frame(r, row.names = letters[1:21])),
                   letters[1:21])
  # An envelope held at some ranks only: the bounds are NA at the others.
  part <- r
  part$ranks <- c(1L, 5L, 21L)
  part$envelope <- r$envelope[, part$ranks]
  d <- as.data.frame(part)
  expect_identical(nrow(d), 21L)
  expect_identical(which(!is.na(d$lower)), c(1L, 5L, 21L))
  expect_identical(d$upper[c(1, 5, 21)], unname(r$envelope[2, c(1, 5, 21)]))
  expect_identical(d$observed, r$observed)
})

test_that("a clustering gives one row per sample, or its node table", {
  set.seed(1)
  x <- rbind(matrix(rpois(6 * 6, rep(c(15, 1), each = 18)), 6, 6),
             matrix(rpois(6 * 6, rep(c(1, 15), each = 18)), 6, 6))
  rownames(x) <- sprintf("plot%02d", 1:12)
  set.seed(5)
  r <- profileClusters(x, expected = 19, null = 39, progress = FALSE)
  d <- as.data.frame(r)
  expect_identical(d, data.frame(sample = rownames(x),
                                 group = unname(r$groups)))
  nodes <- as.data.frame(r, what = "nodes")
  expect_identical(nodes, r$nodes)
  expect_identical(names(nodes), c("node", "size", "statistic", "ses",
                                   "p.value", "adjusted", "split"))
  # Without row names the samples are numbered.
  rownames(x) <- NULL
  set.seed(5)
  unnamed <- profileClusters(x, expected = 19, null = 39, progress = FALSE)
  expect_identical(as.data.frame(unnamed)$sample, as.character(1:12))
  expect_error(as.data.frame(r, what = "groups"),
               "as.data.frame(): 'what' must be one of \"samples\", \"nodes\"",
               fixed = TRUE)
})
