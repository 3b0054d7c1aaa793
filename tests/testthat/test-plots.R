# The plot methods draw the cases that strain a layout, without a warning
# and with all their text inside the device, at a readable size, over
# nothing else; and the helpers that place labels, colours and ticks keep
# their promises.

# Draws `expr` on a fresh off-screen PDF device of the given size, expects
# no output, message or warning and a layout without faults (names forced
# onto a device too small for them may be smaller than 7 pt and crowd
# each other), and returns the layout.
expect_draws <- function(expr, width = 7, height = 7, forced_names = FALSE) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  expect_silent(expr)
  lay <- quorvel:::plot_layout()
  where <- sprintf("%g x %g in", width, height)
  expect_identical(lay$din, c(width, height), label = where)
  faults <- layout_faults(lay)
  if (forced_names) {
    faults <- faults[!grepl("^[0-9.]+ pt: name |^text over text: name .* [|] name ", faults)]
  }
  expect_identical(faults, character(0), label = where)
  invisible(lay)
}

test_that("a profile test draws on devices of any shape, its statistic on or off the scale", {
  cases <- list(
    "on the scale" = fake_test(statistic = 110),
    "far beyond the null" = fake_test(statistic = 12599),
    "far below the null" = fake_test(statistic = 0, null = 1000 + 1:199),
    "null of one value" = fake_test(statistic = 5, null = rep(3, 99)),
    "envelope at a subset of ranks" = fake_test(L = 2415, ranks = c(1L, seq(50L, 2415L, 50L), 2415L)),
    "very long profile" = fake_test(L = 200000, ranks = unique(round(seq(1, 200000, length.out = 500))))
  )
  # Profiles that leave no room in the upper left corner for the legend:
  # most pairs share no variable (100), or all are alike but a few.
  full <- fake_test()
  full$observed <- sort(c(seq(20, 95, length.out = 30), rep(100, 160)))
  cases[["saturated"]] <- full
  flat <- fake_test()
  flat$observed <- flat$expected <- c(rep(20, 5), seq(80, 100, length.out = 185))
  flat$envelope <- rbind(flat$expected - 3, flat$expected + 3)
  cases[["flat but for a few"]] <- flat
  for (name in names(cases)) {
    x <- cases[[name]]
    # The statistic is said to be off the scale where the scale leaves it out.
    off <- quorvel:::null_scale(x$null, x$statistic)$side != 0
    for (size in list(c(7, 7), c(4, 3), c(10, 4))) {
      lay <- expect_draws(plot(x), width = size[1], height = size[2])
      statistic <- lay$text$label[lay$text$role == "statistic"]
      expect_length(statistic, 1)
      expect_identical(grepl("off the scale", statistic, fixed = TRUE), off, label = name)
      expect_true(all(c("observed", "expected", "envelope", "bounds") %in% lay$lines$role))
    }
  }
  data(dune, package = "vegan")
  set.seed(1)
  r <- profileTest(dune, expected = 19, null = 19, progress = FALSE)
  lay <- expect_draws(expect_identical(plot(r), r))
  expect_identical(lay$kind, "profileTest")
  statistic <- strsplit(lay$text$label[lay$text$role == "statistic"], "\n")[[1]]
  expect_identical(statistic[c(1, 2, length(statistic))],
                   c("observed", format(r$statistic, digits = 4),
                     sprintf("p = %s", format(r$p.value, digits = 3))))
  expect_identical(sum(lay$marks$role == "bar"),
                   sum(quorvel:::null_histogram(r)$counts > 0))
})

# The labels of a layout's text of one role.
label_of <- function(lay, role) lay$text$label[lay$text$role == role]

test_that("a clustering draws with many samples, one-sample groups and one group only", {
  big <- fake_clusters()
  expect_true(any(tabulate(big$groups) == 1L))
  # Every group's number under the band; every tested node's mark, and its
  # p-value or a word of it in the note; the names where they are shown.
  expect_drawn_clusters <- function(x, lay, names) {
    expect_identical(lay$kind, "profileClusters")
    expect_setequal(as.integer(label_of(lay, "group number")), seq_len(max(x$groups)))
    expect_identical(sum(lay$marks$role == "node"), nrow(x$nodes))
    left_out <- nrow(x$nodes) - length(label_of(lay, "p-value"))
    note <- label_of(lay, "note")
    if (left_out) expect_match(note, sprintf("%d p-values? not shown", left_out))
    expect_identical(length(label_of(lay, "name")), if (names) length(x$groups) else 0L)
    if (!names) expect_match(note, "names( and [0-9]+ p-values?)? not shown")
  }
  expect_drawn_clusters(big, expect_draws(plot(big)), names = FALSE)
  expect_drawn_clusters(big, expect_draws(plot(big, labels = TRUE), width = 20, height = 7,
                                          forced_names = TRUE), names = TRUE)
  expect_drawn_clusters(big, expect_draws(plot(big), width = 4, height = 3), names = FALSE)
  small <- fake_clusters(n = 70, k = 5, singles = 2, adjust = "none")
  lay <- expect_draws(plot(small, main = "mite-sized"))
  expect_drawn_clusters(small, lay, names = FALSE)
  expect_identical(label_of(lay, "title"), "mite-sized")
  one <- fake_clusters(n = 12, k = 1, singles = 0)
  one$groups[] <- 1L
  one$nodes <- data.frame(node = 11L, size = 12L, statistic = 1, p.value = 0.8,
                          adjusted = 0.8, split = FALSE)
  lay <- expect_draws(plot(one, labels = FALSE))
  expect_drawn_clusters(one, lay, names = FALSE)
  expect_identical(label_of(lay, "p-value"), ".8")
  # Sample names far longer than the figure is tall are shortened, not a
  # margin too large to draw (nor an axis title pushed off the device).
  long <- fake_clusters(n = 12, k = 2, singles = 0)
  long$tree$labels <- sprintf("%s-%s", strrep("a-very-long-sample-name", 4),
                              seq_len(12))
  names(long$groups) <- long$tree$labels
  for (size in list(c(7, 5), c(3.5, 2.5))) {
    lay <- expect_draws(plot(long, labels = TRUE), width = size[1], height = size[2])
    expect_drawn_clusters(long, lay, names = TRUE)
    expect_true(all(endsWith(label_of(lay, "name"), "...")))
  }
  data(dune, package = "vegan")
  set.seed(1)
  r <- profileClusters(dune, expected = 19, null = 19, progress = FALSE)
  lay <- expect_draws(expect_identical(plot(r), r))
  expect_drawn_clusters(r, lay, names = TRUE)
  expect_identical(label_of(lay, "group number"), as.character(seq_len(max(r$groups))))
})

# Whether two sets of boxes (rows xl, xr, yb, yt) overlap anywhere.
overlaps <- function(a, b) {
  any(vapply(seq_len(nrow(a)), function(i) {
    any(quorvel:::box_hits(unlist(a[i, 1:4]), as.matrix(b)))
  }, TRUE))
}

test_that("p-value labels cross no line, no mark and no other label", {
  # Two pairs of leaves joined at 10 and 11, then at 12: a label centred
  # above either lower join is crossed by its own stem, a label beside it
  # on the sibling's side by the bar at 12 (too close above).
  merge <- rbind(c(-1, -2), c(-3, -4), c(1, 2))
  height <- c(10, 11, 12)
  position <- 1:4
  xs <- quorvel:::node_positions(merge, position)
  expect_identical(xs, c(1.5, 3.5, 2.5))
  segs <- quorvel:::tree_segments(merge, height, xs, position)
  lines <- cbind(pmin(segs$x0, segs$x1), pmax(segs$x0, segs$x1),
                 pmin(segs$y0, segs$y1), pmax(segs$y0, segs$y1))
  away <- c(-1, 1, 0)
  placed <- quorvel:::place_labels(xs, height, w = 0.6, h = 0.4, away = away,
                                   segments = segs, rx = 0.05, ry = 0.1,
                                   region = c(0.5, 4.5, 0, 14),
                                   gap = c(0.05, 0.05))
  expect_true(all(placed$clear))
  marks <- cbind(xs - 0.05, xs + 0.05, height - 0.1, height + 0.1)
  expect_false(overlaps(placed, lines))
  expect_false(overlaps(placed, marks))
  for (i in 1:3) expect_false(overlaps(placed[i, ], placed[-i, ]))
  # The root's label stands centred above it; the others beside their
  # stems, on the side away from their sibling.
  expect_equal((placed$xl[3] + placed$xr[3]) / 2, 2.5)
  expect_lt(placed$xr[1], 1.5)
  expect_gt(placed$xl[2], 3.5)

  # With no free place the least crossed one is taken, and said so.
  tight <- quorvel:::place_labels(1.5, 10, w = 5, h = 5, away = 0,
                                  segments = segs, rx = 0.05, ry = 0.1,
                                  region = c(0.5, 4.5, 0, 14))
  expect_false(tight$clear)
  # Or, with `drop`, no place at all, hindering no label placed after it.
  dropped <- quorvel:::place_labels(c(1.5, 1.5), c(10, 10), w = c(5, 0.6),
                                    h = c(5, 0.4), away = 0, segments = segs,
                                    rx = 0.05, ry = 0.1,
                                    region = c(0.5, 4.5, 0, 14), drop = TRUE)
  expect_identical(dropped$clear, c(FALSE, TRUE))
  expect_true(all(is.na(unlist(dropped[1, 1:4]))))
  # A free place near the mark is taken before one further out.
  near <- quorvel:::place_labels(2.5, 12, w = 0.6, h = 0.4, away = 0,
                                 segments = segs[segs$node != 3, ], rx = 0.05,
                                 ry = 0.1, region = c(0.5, 4.5, 0, 14))
  expect_lt(abs((near$xl + near$xr) / 2 - 2.5), 0.5)
  expect_lt(near$yb - 12, 0.5)
})

# A fake clustering of 60 samples, with its nodes' x positions and its
# segments as the plot draws them.
drawn_dendrogram <- function() {
  big <- fake_clusters(n = 60, k = 5, singles = 1)
  tree <- big$tree
  position <- integer(60)
  position[tree$order] <- 1:60
  xs <- quorvel:::node_positions(tree$merge, position)
  list(big = big, tree = tree, xs = xs,
       segs = quorvel:::tree_segments(tree$merge, tree$height, xs, position))
}

test_that("labels of a real dendrogram stand clear of its lines", {
  d <- drawn_dendrogram()
  big <- d$big
  tree <- d$tree
  xs <- d$xs
  segs <- d$segs
  node <- big$nodes$node
  placed <- quorvel:::place_labels(xs[node], tree$height[node], w = 2.5, h = 1.5,
                                   away = 0, segments = segs, rx = 0.3, ry = 0.5,
                                   region = c(0.5, 60.5, 0, 110))
  lines <- cbind(pmin(segs$x0, segs$x1), pmax(segs$x0, segs$x1),
                 pmin(segs$y0, segs$y1), pmax(segs$y0, segs$y1))
  clear <- placed[placed$clear, ]
  expect_gt(nrow(clear), 0)
  expect_false(overlaps(clear, lines))
})

test_that("a p-value stands nearer its own mark than any other, with no branch between", {
  # A mark on its bar, with its stems and a child's bar under it and
  # another node's bar above: the nearest free place, over that bar,
  # would read as the other node's; the label stays under it.
  segs <- data.frame(x0 = c(-1, -1, 1, -5, -1), x1 = c(1, -1, 1, 5, 1),
                     y0 = c(0, -5, -5, 0.3, -0.2), y1 = c(0, 0, 0, 0.3, -0.2))
  placed <- quorvel:::place_labels(0, 0, w = 0.5, h = 0.3, away = 0, segments = segs,
                                   rx = 0.05, ry = 0.05, region = c(-5, 5, -5, 5),
                                   gap = c(0.05, 0.05), drop = TRUE, reach = 2.5)
  expect_true(placed$clear)
  expect_lte(placed$yt, 0.3 + 1e-9)
  # On a real dendrogram, with places on the grid around each mark: each
  # label's box comes nearer its own mark than any other.
  d <- drawn_dendrogram()
  big <- d$big
  tree <- d$tree
  xs <- d$xs
  segs <- d$segs
  x <- xs[big$nodes$node]
  y <- tree$height[big$nodes$node]
  placed <- quorvel:::place_labels(x, y, w = 2.5, h = 1.5, away = 0, segments = segs,
                                   rx = 0.3, ry = 0.5, region = c(0.5, 60.5, 0, 110),
                                   drop = TRUE, reach = 2.5)
  expect_gt(sum(placed$clear), 0)
  for (i in which(placed$clear)) {
    dx <- pmax(placed$xl[i] - x, x - placed$xr[i], 0)
    dy <- pmax(placed$yb[i] - y, y - placed$yt[i], 0)
    expect_identical(which.min(sqrt(dx^2 + dy^2)), i)
  }
})

test_that("a label with no free place near its mark may stand further out, joined to it by a leader that crosses nothing", {
  d <- drawn_dendrogram()
  node <- d$big$nodes$node
  x <- d$xs[node]
  y <- d$tree$height[node]
  segs <- d$segs
  place <- function(lead) {
    quorvel:::place_labels(x, y, w = 6, h = 3, away = 0, segments = segs, rx = 0.3,
                           ry = 0.5, region = c(0.5, 60.5, 0, 110), drop = TRUE,
                           reach = 2.5, lead = lead)
  }
  without <- place(0)
  with <- place(1)
  expect_true(all(is.na(without$lx0)))
  led <- which(!is.na(with$lx0))
  expect_gt(length(led), 0)
  expect_gt(sum(with$clear), sum(without$clear))
  # Those placed without a leader keep their places' rules either way.
  expect_true(all(with$clear[!is.na(with$xl) & is.na(with$lx0)]))
  boxes <- as.matrix(with[, c("xl", "xr", "yb", "yt")])
  for (i in led) {
    from <- c(with$lx0[i], with$ly0[i])
    to <- c(with$lx1[i], with$ly1[i])
    # From its own mark's edge to its own label's side, at least `lead` long.
    expect_equal(sqrt(sum((from - c(x[i], y[i]))^2)), 0.3)
    expect_true(to[1] >= boxes[i, 1] - 1e-9 && to[1] <= boxes[i, 2] + 1e-9 &&
                  to[2] >= boxes[i, 3] - 1e-9 && to[2] <= boxes[i, 4] + 1e-9)
    expect_true(any(abs(to - boxes[i, c(1, 3)]) < 1e-9 | abs(to - boxes[i, c(2, 4)]) < 1e-9))
    expect_gte(sqrt(sum((to - from)^2)), 1)
    # Points along it touch no branch, no other mark and no other label.
    t <- seq(0, 1, length.out = 400)
    px <- from[1] + t * (to[1] - from[1])
    py <- from[2] + t * (to[2] - from[2])
    on_branch <- vapply(seq_along(px), function(k) {
      any(px[k] >= pmin(segs$x0, segs$x1) - 1e-3 & px[k] <= pmax(segs$x0, segs$x1) + 1e-3 &
            py[k] >= pmin(segs$y0, segs$y1) - 1e-3 & py[k] <= pmax(segs$y0, segs$y1) + 1e-3)
    }, TRUE)
    expect_false(any(on_branch))
    others <- setdiff(which(with$clear), i)
    in_label <- outer(px, boxes[others, 1], ">") & outer(px, boxes[others, 2], "<") &
      outer(py, boxes[others, 3], ">") & outer(py, boxes[others, 4], "<")
    expect_false(any(in_label))
    in_mark <- outer(px, x[-i] - 0.3, ">") & outer(px, x[-i] + 0.3, "<") &
      outer(py, y[-i] - 0.5, ">") & outer(py, y[-i] + 0.5, "<")
    expect_false(any(in_mark))
  }
})

test_that("spread positions keep their order, stay apart and within bounds", {
  cases <- list(
    list(x = c(1, 5, 9), w = 1, lo = 0, hi = 10, want = c(1, 5, 9)),
    list(x = c(5, 5, 5), w = 1, lo = 0, hi = 10, want = c(4, 5, 6)),
    list(x = c(0, 0.1, 0.2), w = 1, lo = 0, hi = 10, want = c(0.5, 1.5, 2.5)),
    list(x = c(9.9, 3, 10), w = 1, lo = 0, hi = 10, want = c(8.5, 3, 9.5))
  )
  for (case in cases) {
    got <- quorvel:::spread_positions(case$x, case$w, case$lo, case$hi)
    expect_equal(got, case$want)
  }
  set.seed(3)
  x <- sort(runif(40, 0, 5))
  w <- runif(40, 0.05, 0.2)
  got <- quorvel:::spread_positions(x, w, 0, 10)
  expect_false(is.unsorted(got))
  expect_true(all(diff(got) >= (w[-1] + w[-40]) / 2 - 1e-12))
  expect_true(all(got - w / 2 >= -1e-12 & got + w / 2 <= 10 + 1e-12))
})

test_that("the null panel's scale leaves out a statistic far from the null", {
  null <- 400:2300
  cases <- data.frame(statistic = c(1000, 2500, 12599, 0, -9000),
                      side = c(0, 0, 1, 0, -1))
  for (i in seq_len(nrow(cases))) {
    s <- quorvel:::null_scale(null, cases$statistic[i])
    expect_identical(s$side, cases$side[i])
    expect_true(s$xlim[1] < 400 && s$xlim[2] > 2300)
    inside <- cases$statistic[i] > s$xlim[1] && cases$statistic[i] < s$xlim[2]
    expect_identical(inside, cases$side[i] == 0)
  }
  expect_identical(quorvel:::null_scale(rep(3, 10), 5)$side, 0)
})

test_that("axis ticks are as many as fit, within the axis", {
  # Labels half an inch wide on a two inch axis: at most three fit.
  size <- function(labels) rep(0.5, length(labels))
  at <- quorvel:::fit_ticks(c(0, 2415), c(-100, 2500), 2, size)
  expect_true(all(at >= 0 & at <= 2415))
  expect_true(all(diff(at) * 2 / 2600 >= 0.5 + 0.12))
  expect_gte(length(at), 2)
  # Plenty of room: the finer ticks.
  wide <- quorvel:::fit_ticks(c(0, 2415), c(-100, 2500), 20, size)
  expect_gt(length(wide), length(at))
  expect_identical(quorvel:::tick_labels(c(0, 5000, 12000)), c("0", "5,000", "12,000"))
  # P-values to two digits and at most three decimals, without the
  # leading zero.
  expect_identical(quorvel:::format_p(c(0.001, 0.0063, 1, 1e-4, 0.05, 0.00123,
                                        0.035, 0.21875, 0.0999, 0.996)),
                   c(".001", ".006", "1", "<.001", ".05", ".001", ".035", ".22",
                     ".1", "1"))
})
