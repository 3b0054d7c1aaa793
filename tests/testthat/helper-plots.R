# Helpers of the plot tests: results made up to strain a layout, and the
# layout a plot records (quorvel:::plot_layout()) drawn on a device and
# checked for text outside the device, at the wrong size, or over other
# text, a line or a mark.

# A profile test result with a given statistic and null distribution,
# its envelope at every rank or at a subset of the ranks.
fake_test <- function(L = 190, statistic = 1200, null = 100 + 20 * sin(1:199),
                      ranks = seq_len(L)) {
  observed <- sort(stats::qbeta(stats::ppoints(L), 2, 2) * 100)
  expected <- sort(stats::qbeta(stats::ppoints(L), 3, 3) * 100)
  envelope <- rbind(expected[ranks] - 2, expected[ranks] + 2)
  structure(list(statistic = statistic, p.value = 0.005, observed = observed,
                 expected = expected, envelope = envelope, null = null,
                 ranks = ranks, c = 0, dissimilarity = "braycurtis",
                 dissimilarity.label = "Bray-Curtis x 100", n.expected = 199L,
                 n.null = length(null), samples = 20L, variables = 30L),
            class = "profileTest")
}

# A clustering of n samples on a tree made from planted data: cut into
# groups at a height, with `singles` samples of their own far from the
# rest; the merges that join groups split, each group's own merge (of 3 or
# more samples) was tested and did not.
fake_clusters <- function(n = 500, k = 8, singles = 3, adjust = "hierarchical",
                          seed = 1) {
  set.seed(seed)
  m <- 30
  centre <- matrix(stats::rgamma(k * m, 0.6, 0.1), k, m)
  truth <- sample(k, n, replace = TRUE)
  x <- matrix(stats::rpois(n * m, centre[truth, ]), n, m)
  for (i in seq_len(singles)) {
    x[i, ] <- 0
    x[i, sample(m, 2)] <- 50 + i
  }
  x[rowSums(x) == 0, 1] <- 1
  rownames(x) <- sprintf("site%03d", seq_len(n))
  tree <- stats::hclust(stats::as.dist(braycurtis(x)), "average")
  tree$labels <- rownames(x)
  groups <- stats::cutree(tree, k = k + singles)
  members <- quorvel:::tree_members(tree$merge)
  within <- vapply(members, function(s) length(unique(groups[s])) == 1L, TRUE)
  parent <- match(seq_len(n - 1L), c(tree$merge))
  parent <- (parent - 1L) %% (n - 1L) + 1L
  top <- which(within & (is.na(parent) | !within[parent]) &
                 lengths(members) >= 3L)
  split <- which(!within)
  node <- c(split, top)
  p <- c(rep(0.004, length(split)), rep(0.5, length(top)))
  nodes <- data.frame(node = node, size = lengths(members[node]),
                      statistic = 100, p.value = p,
                      adjusted = pmin(1, p * n / lengths(members[node])),
                      split = node %in% split)
  groups <- match(groups, unique(groups))
  names(groups) <- rownames(x)
  structure(list(groups = groups, nodes = nodes, tree = tree, c = 0,
                 dissimilarity = "braycurtis",
                 dissimilarity.label = "Bray-Curtis x 100",
                 method = "average", alpha = 0.05, adjust = adjust,
                 min.size = 3L, n.expected = 99L, n.null = 99L, samples = n,
                 variables = m), class = "profileClusters")
}
# Draws `expr` on a PNG (300 dpi) or PDF device of the given size in a
# temporary file and returns the layout the plot recorded.
layout_of <- function(draw, width, height, device = c("png", "pdf")) {
  device <- match.arg(device)
  file <- tempfile(fileext = paste0(".", device))
  if (device == "png") {
    grDevices::png(file, width = width, height = height, units = "in", res = 300)
  } else {
    grDevices::pdf(file, width = width, height = height)
  }
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  draw()
  quorvel:::plot_layout()
}

# Whether the segments (x0, y0, x1, y1) pass through the box b (one row of
# xl, xr, yb, yt) shrunk by `tol` on every side: Liang and Barsky's
# clipping, over all segments at once.
segments_cross <- function(s, b, tol = 0.003) {
  xl <- b$xl + tol
  xr <- b$xr - tol
  yb <- b$yb + tol
  yt <- b$yt - tol
  dx <- s$x1 - s$x0
  dy <- s$y1 - s$y0
  t0 <- rep(0, nrow(s))
  t1 <- rep(1, nrow(s))
  out <- rep(FALSE, nrow(s))
  edges <- list(list(-dx, s$x0 - xl), list(dx, xr - s$x0),
                list(-dy, s$y0 - yb), list(dy, yt - s$y0))
  for (e in edges) {
    p <- e[[1]]
    q <- e[[2]]
    out <- out | (p == 0 & q < 0)
    r <- q / p
    t0 <- ifelse(p < 0, pmax(t0, r), t0)
    t1 <- ifelse(p > 0, pmin(t1, r), t1)
  }
  !out & t0 <= t1
}

# Pairs of overlapping boxes among the rows of a and b (with a tolerance
# of `tol` inches), as "label | label" strings.
overlapping <- function(a, b = a, tol = 0.003, self = TRUE) {
  found <- character(0)
  for (i in seq_len(nrow(a))) {
    hit <- a$xl[i] < b$xr - tol & a$xr[i] > b$xl + tol &
      a$yb[i] < b$yt - tol & a$yt[i] > b$yb + tol
    if (self) hit[seq_len(i)] <- FALSE
    if (any(hit)) {
      found <- c(found, sprintf("%s '%s' | %s '%s'", a$role[i], a$label[i],
                                b$role[hit], if (is.null(b$label)) "" else b$label[hit]))
    }
  }
  found
}

# What is wrong with a layout, as strings (none when all is well).
layout_faults <- function(lay) {
  text <- lay$text
  din <- lay$din
  faults <- character(0)
  outside <- text$xl < -1e-6 | text$xr > din[1] + 1e-6 |
    text$yb < -1e-6 | text$yt > din[2] + 1e-6
  faults <- c(faults, sprintf("outside the device: %s '%s'", text$role[outside],
                              text$label[outside]))
  # P-values may go down to 6.5 pt on a single column, where they would
  # not all fit at 7.
  least <- ifelse(text$role == "p-value" & din[1] <= 3.5, 6.5, 7)
  sizes <- text$pt < least - 1e-6 | text$pt > 10 + 1e-6
  faults <- c(faults, sprintf("%.1f pt: %s '%s'", text$pt[sizes], text$role[sizes],
                              text$label[sizes]))
  faults <- c(faults, sprintf("text over text: %s", overlapping(text)))
  faults <- c(faults, sprintf("text over a mark: %s",
                              overlapping(text, lay$marks, self = FALSE)))
  for (i in seq_len(nrow(text))) {
    crossed <- segments_cross(lay$lines, text[i, ])
    if (any(crossed)) {
      faults <- c(faults, sprintf("text over a line: %s '%s' | %s", text$role[i],
                                  text$label[i], unique(lay$lines$role[crossed])))
    }
  }
  faults
}
