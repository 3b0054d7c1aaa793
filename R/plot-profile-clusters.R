# The dendrogram of a clustering, with its groups and tested nodes.

#' @rdname profileClusters
#' @section Plot:
#' `plot()` draws the tree with each group's branches and a band under the
#' leaves in colours that tell neighbouring groups apart (also to readers
#' with colour blindness), marks the tested nodes (filled where they split)
#' with their adjusted p-values beside them, and says so in a legend. The
#' samples' names are shown while they are readable at the device's size;
#' beyond that (on a 7 inch wide device, from about 70 samples, so at 500
#' samples) the tree is drawn as coloured blocks of leaves over a band
#' numbered by group, one-sample groups marked by a triangle. See
#' [plot.profileClusters()].
#' @name profileClusters
NULL

#' Plot a profile clustering
#'
#' Draws the tree of a [profileClusters()] result with its groups and its
#' tested nodes, sized for the device it is drawn on.
#'
#' * The branches inside a group, and the stem that joins the group to the
#'   rest of the tree, are drawn in the group's colour; the branches that
#'   join groups are black. A band under the leaves shows each group's
#'   extent in its colour. The colours are the Okabe-Ito palette (readable
#'   with the common forms of colour blindness, without its yellow and
#'   black), cycled in the order the groups stand in the tree, so
#'   neighbouring groups never share a colour. A group of one sample has
#'   its coloured stem and band and, when a leaf is too narrow to see, a
#'   small triangle under the band.
#' * Each tested node has a mark at its join: filled where it split (its
#'   p-value at most `alpha`), open where it did not. Beside the mark stands
#'   its p-value (adjusted, unless the clustering used `adjust = "none"`),
#'   placed where it crosses no line, mark or other label; where no such
#'   place exists it is drawn on a white patch. A legend above the tree
#'   says what the marks and numbers mean.
#' * The y axis runs from the leaves (0) to above the root.
#' * Leaf labels are the samples' names, coloured by group, at the largest
#'   size up to 0.8 that keeps neighbours apart. When that size would be
#'   below 0.5 (about 6 points; on a 7 inch wide device, from about 70
#'   samples), they are left out and the band carries the group numbers
#'   instead, where they fit. At 500 samples the tree is thus drawn as
#'   coloured blocks of leaves over the numbered band, with the tested
#'   nodes and their p-values above; `labels = TRUE` forces the names (a
#'   wider device makes room for them).
#'
#' @param x a result of [profileClusters()].
#' @param labels `NULL` to show the samples' names when they are readable
#'   at the device's size, `TRUE` to show them always, `FALSE` never.
#' @param main the title; `NULL` for one that gives the number of groups
#'   and the settings.
#' @param ... not used.
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   plot(profileClusters(dune, expected = 99, null = 99))
#' }
#' @export
plot.profileClusters <- function(x, labels = NULL, main = NULL, ...) {
  tree <- x$tree
  n <- length(x$groups)
  names <- if (is.null(tree$labels)) as.character(seq_len(n)) else tree$labels
  groups <- as.integer(x$groups)
  count <- max(groups)
  position <- integer(n)
  position[tree$order] <- seq_len(n)
  colours <- group_colours(groups[tree$order])
  merge <- tree$merge
  height <- tree$height
  xs <- node_positions(merge, position)
  members <- tree_members(merge)
  # The group a merge lies within, 0 for a merge that joins groups.
  within <- vapply(members, function(m) {
    g <- unique(groups[m])
    if (length(g) == 1L) g else 0L
  }, 0L)
  adjusted <- !identical(x$adjust, "none")
  if (is.null(main)) {
    main <- sprintf("Profile clusters: %s at alpha = %s%s",
                    count_of(count, "group"), format(x$alpha),
                    if (adjusted) ", hierarchical adjustment" else ", no adjustment")
  }

  # Sizes in inches, from the device, before anything is drawn.
  csi <- graphics::par("csi")
  din <- graphics::par("din")
  mar <- c(NA, 4.2, 4.2, 0.8)
  # A margin of 0.08 inch at each end keeps the outer leaves off the axis.
  width_in <- din[1] - (mar[2] + mar[4]) * csi
  spacing <- (width_in - 0.16) / n
  fit <- spacing / (1.4 * graphics::strheight("M", units = "inches", cex = 1))
  show <- if (is.null(labels)) fit >= 0.5 else isTRUE(labels)
  leaf_cex <- max(min(0.8, fit), 0.3)
  strip_in <- 0.12
  mar[1] <- if (show) {
    max(graphics::strwidth(names, units = "inches", cex = leaf_cex)) / csi + 1.4
  } else {
    3.2
  }
  old <- graphics::par(mar = mar, mgp = c(2.8, 0.6, 0), tcl = -0.35, las = 1,
                       cex.main = 1, font.main = 1)
  on.exit(graphics::par(old))

  # The y range: the strip under the leaves, the tree, and room above the
  # root for its label; the axis runs from 0 to its first tick above the
  # root.
  pin_h <- din[2] - (mar[1] + mar[3]) * csi
  root <- max(height, 0)
  if (root <= 0) root <- 1
  ticks <- pretty(c(0, root))
  top_tick <- max(ticks)
  bottom_frac <- (strip_in + 0.06) / pin_h
  top_frac <- 0.3 / pin_h
  top <- max(top_tick, root + top_frac * root / (1 - top_frac - bottom_frac))
  range_y <- top / (1 - bottom_frac)
  ylim <- c(-bottom_frac * range_y, top)
  graphics::plot.new()
  pad <- 0.5 + 0.08 / spacing
  graphics::plot.window(xlim = c(1 - pad, n + pad), ylim = ylim, xaxs = "i",
                        yaxs = "i")
  usr <- graphics::par("usr")
  per_in_y <- diff(usr[3:4]) / graphics::par("pin")[2]
  per_in_x <- diff(usr[1:2]) / graphics::par("pin")[1]

  # Branches: for each merge its bar and the stems down to its children.
  segs <- tree_segments(merge, height, xs, position)
  child_group <- ifelse(segs$child < 0, groups[pmax(-segs$child, 1)],
                        within[pmax(segs$child, 1)])
  seg_group <- ifelse(segs$kind == "bar", within[segs$node], child_group)
  seg_col <- ifelse(seg_group > 0, colours[pmax(seg_group, 1)], "black")
  lwd <- if (n > 150) 0.8 else 1.2
  graphics::segments(segs$x0, segs$y0, segs$x1, segs$y1, col = seg_col,
                     lwd = ifelse(seg_group > 0, lwd * 1.3, lwd), lend = 1)

  # The band of groups under the leaves.
  strip_top <- -0.03 * per_in_y
  strip_bottom <- strip_top - strip_in * per_in_y
  spans <- group_spans(groups[tree$order])
  gap <- min(0.3, 0.015 * 1 / spacing)
  graphics::rect(spans$from - 0.5 + gap / 2, strip_bottom,
                 spans$to + 0.5 - gap / 2, strip_top,
                 col = colours[spans$group], border = NA)
  # Groups too narrow to see in the band get a triangle under it, spread
  # apart where several lie side by side; without leaf names every group's
  # number stands under the band (and under its triangle).
  mid <- (spans$from + spans$to) / 2
  room <- (spans$to - spans$from + 1) * spacing
  narrow <- room < 0.05
  numbers <- as.character(spans$group)
  number_w <- graphics::strwidth(numbers, units = "inches", cex = 0.7)
  at <- mid
  if (!show) {
    at <- spread_positions(mid / per_in_x, pmax(number_w, 0.09) + 0.04,
                           usr[1] / per_in_x, usr[2] / per_in_x) * per_in_x
  } else if (any(narrow)) {
    at[narrow] <- spread_positions(mid[narrow] / per_in_x, 0.09,
                                   usr[1] / per_in_x, usr[2] / per_in_x) * per_in_x
  }
  # A thin leader from the band to each mark or number moved aside.
  moved <- abs(at - mid) / per_in_x > 0.03 & (narrow | !show)
  if (any(moved)) {
    graphics::segments(mid[moved], strip_bottom, at[moved],
                       strip_bottom - 0.02 * per_in_y - 0.025 * per_in_y * !show,
                       col = "grey50", lwd = 0.6, xpd = NA)
  }
  if (any(narrow)) {
    graphics::points(at[narrow], rep(strip_bottom - 0.06 * per_in_y, sum(narrow)),
                     pch = 17, cex = 0.7, col = colours[spans$group[narrow]],
                     xpd = NA)
  }
  if (show) {
    graphics::mtext(names[tree$order], side = 1, at = seq_len(n), las = 2,
                    line = if (any(narrow)) 0.9 else 0.25, cex = leaf_cex,
                    col = darker(colours[groups[tree$order]]))
  } else {
    graphics::mtext(numbers, side = 1, at = at,
                    line = if (any(narrow)) 0.75 else 0.35, cex = 0.7,
                    col = darker(colours[spans$group]))
    graphics::mtext(sprintf("%s; groups numbered under the band (names not shown at this size)",
                            count_of(n, "sample")),
                    side = 1, line = if (any(narrow)) 1.75 else 1.3, cex = 0.75)
  }

  # Tested nodes: marks, then their p-values where they cross nothing.
  nodes <- x$nodes
  mark_cex <- if (nrow(nodes) > 40) 0.8 else 1
  graphics::points(xs[nodes$node], height[nodes$node], pch = 21, cex = mark_cex,
                   bg = ifelse(nodes$split, "black", "white"), lwd = 1)
  values <- if (adjusted) nodes$adjusted else nodes$p.value
  text <- format_p(values)
  mark_r <- c(0.055, 0.055) * mark_cex
  parent <- match(seq_len(nrow(merge)), c(merge))
  parent <- ((parent - 1) %% nrow(merge)) + 1
  away <- ifelse(is.na(parent), 0, sign(xs - xs[parent]))
  # The largest of a few sizes at which every label finds a free place.
  for (label_cex in if (nrow(nodes) > 40) c(0.6, 0.5) else c(0.7, 0.6, 0.5)) {
    w <- graphics::strwidth(text, cex = label_cex) + 0.03 * per_in_x
    h <- graphics::strheight("0", cex = label_cex) * 1.15 + 0.02 * per_in_y
    placed <- place_labels(
      xs[nodes$node], height[nodes$node], w, h, away[nodes$node],
      segs, rx = mark_r[1] * per_in_x, ry = mark_r[2] * per_in_y,
      region = c(usr[1], usr[2], 0, usr[4]),
      gap = c(0.03 * per_in_x, 0.025 * per_in_y),
      order = order(-height[nodes$node]),
      between = c(0.08 * per_in_x, 0.02 * per_in_y))
    if (all(placed$clear)) break
  }
  patch <- !placed$clear
  if (any(patch)) {
    graphics::rect(placed$xl[patch], placed$yb[patch], placed$xr[patch],
                   placed$yt[patch], col = "white", border = NA)
  }
  graphics::text((placed$xl + placed$xr) / 2, (placed$yb + placed$yt) / 2,
                 text, cex = label_cex, xpd = NA)

  graphics::axis(2, at = ticks)
  graphics::title(main = main, line = 2.6, cex.main = title_cex(main),
                  ylab = sprintf("%s, %s linkage", plot_dissimilarity_label(x),
                                 if (is.null(x$method)) tree$method else x$method))
  clusters_legend(x$alpha, adjusted)
  invisible(x)
}

# The legend above the tree: what the marks and the numbers mean, in one
# line centred over the plot region.
clusters_legend <- function(alpha, adjusted) {
  split <- if (adjusted) {
    bquote("split: adjusted" ~ italic(p) <= .(alpha))
  } else {
    bquote("split:" ~ italic(p) <= .(alpha))
  }
  numbers <- if (adjusted) "numbers: adjusted p-values" else "numbers: p-values"
  items <- list(split, "not split", numbers)
  cex <- 0.8
  usr <- graphics::par("usr")
  per_in_x <- diff(usr[1:2]) / graphics::par("pin")[1]
  widths <- vapply(items, function(t) {
    graphics::strwidth(t, units = "inches", cex = cex)
  }, 0)
  mark <- c(0.16, 0.16, 0)
  space <- 0.3
  total <- sum(widths + mark) + space * (length(items) - 1)
  # Smaller on a device too narrow for it.
  shrink <- min(1, (graphics::par("pin")[1] + 0.2) / total)
  cex <- cex * shrink
  widths <- widths * shrink
  mark <- mark * shrink
  space <- space * shrink
  total <- total * shrink
  left <- mean(usr[1:2]) - total / 2 * per_in_x
  y <- usr[4] + 0.2 * diff(usr[3:4]) / graphics::par("pin")[2]
  for (k in seq_along(items)) {
    if (mark[k] > 0) {
      graphics::points(left + 0.05 * per_in_x, y, pch = 21, cex = shrink,
                       bg = c("black", "white")[k], xpd = NA)
    }
    graphics::text(left + mark[k] * per_in_x, y, items[[k]], adj = c(0, 0.5),
                   cex = cex, xpd = NA)
    left <- left + (widths[k] + mark[k] + space) * per_in_x
  }
}

# Adjusted p-values for labels: two significant digits, never in e-notation.
format_p <- function(p) {
  out <- formatC(signif(p, 2), format = "fg", digits = 2)
  trimws(out)
}

# Colour of each group, from the order in which the groups stand along the
# leaves (`leaf_groups`, the group of each leaf from left to right). The
# Okabe-Ito palette without black and yellow, ordered so that no two
# consecutive colours look alike, is cycled over the groups in the order
# they first appear: neighbours in the tree always differ. Returns a
# colour for each group number.
group_colours <- function(leaf_groups,
                          palette = c("#E69F00", "#0072B2", "#009E73",
                                      "#D55E00", "#56B4E9", "#CC79A7")) {
  first <- unique(leaf_groups)
  out <- character(max(leaf_groups))
  out[first] <- palette[(seq_along(first) - 1L) %% length(palette) + 1L]
  out
}

# A colour darkened for text, which needs more contrast than a line.
darker <- function(colour, by = 0.3) {
  rgb <- grDevices::col2rgb(colour) * (1 - by)
  grDevices::rgb(rgb[1, ], rgb[2, ], rgb[3, ], maxColorValue = 255)
}

# Positions as near as may be to `x` (in order along a line) for items of
# widths `w`, so that no two overlap and all lie within [lo, hi]: items
# that would overlap are gathered into runs centred on their wanted
# places. Units are the caller's (inches, say).
spread_positions <- function(x, w, lo = -Inf, hi = Inf) {
  m <- length(x)
  if (!m) return(numeric(0))
  w <- rep_len(w, m)
  o <- order(x)
  xs <- x[o]
  ws <- w[o]
  # Each run: its items, the centre it wants and its total width.
  runs <- list()
  for (i in seq_len(m)) {
    runs[[length(runs) + 1L]] <- list(items = i, want = xs[i], width = ws[i])
    repeat {
      k <- length(runs)
      if (k < 2) break
      a <- runs[[k - 1L]]
      b <- runs[[k]]
      a_right <- clamp_run(a, lo, hi) + a$width / 2
      b_left <- clamp_run(b, lo, hi) - b$width / 2
      if (a_right <= b_left + 1e-12) break
      items <- c(a$items, b$items)
      runs[[k - 1L]] <- list(items = items, want = mean(xs[items]),
                             width = a$width + b$width)
      runs[[k]] <- NULL
    }
  }
  out <- numeric(m)
  for (r in runs) {
    centre <- clamp_run(r, lo, hi)
    edges <- centre - r$width / 2 + cumsum(c(0, ws[r$items]))
    out[r$items] <- edges[-length(edges)] + ws[r$items] / 2
  }
  result <- numeric(m)
  result[o] <- out
  result
}

# Where a run of spread_positions() is centred: at its wanted centre,
# moved inside [lo, hi] where it fits.
clamp_run <- function(run, lo, hi) {
  centre <- run$want
  if (is.finite(lo)) centre <- max(centre, lo + run$width / 2)
  if (is.finite(hi)) centre <- min(centre, hi - run$width / 2)
  centre
}

# Runs of equal groups along the leaves: group, first and last leaf.
group_spans <- function(leaf_groups) {
  runs <- rle(leaf_groups)
  to <- cumsum(runs$lengths)
  data.frame(group = runs$values, from = to - runs$lengths + 1L, to = to)
}

# Where plot.hclust draws each merge: halfway between its children.
node_positions <- function(merge, position) {
  out <- numeric(nrow(merge))
  for (i in seq_len(nrow(merge))) {
    at <- vapply(merge[i, ], function(child) {
      if (child < 0) position[-child] else out[child]
    }, 0)
    out[i] <- mean(at)
  }
  out
}

# The lines of the tree, leaves at height 0: for merge i a horizontal bar
# between its children at its height, and for each child a vertical stem
# from the child's height up to the bar.
tree_segments <- function(merge, height, xs, position) {
  k <- nrow(merge)
  child_x <- ifelse(merge < 0, position[pmax(-merge, 1)], xs[pmax(merge, 1)])
  child_y <- ifelse(merge < 0, 0, height[pmax(merge, 1)])
  dim(child_x) <- dim(child_y) <- dim(merge)
  node <- seq_len(k)
  data.frame(
    kind = rep(c("bar", "stem", "stem"), each = k),
    node = rep(node, 3),
    child = c(rep(0L, k), merge[, 1], merge[, 2]),
    x0 = c(child_x[, 1], child_x[, 1], child_x[, 2]),
    x1 = c(child_x[, 2], child_x[, 1], child_x[, 2]),
    y0 = c(height, child_y[, 1], child_y[, 2]),
    y1 = c(height, height, height),
    stringsAsFactors = FALSE)
}

# Places a label of size w[i] x h[i] (user units) next to the mark at
# (x[i], y[i]) of radii rx, ry, so that it crosses no segment (axis-aligned,
# columns x0, y0, x1, y1), no mark and no label placed before it, and stays
# inside `region` (x from, x to, y from, y to). The first free place of:
# centred above the mark (free at the root, which has no stem above it),
# above the bar on the side away from the sibling (`away`: -1 left, 1
# right, 0 either) and then on the other side, below the bar, higher up
# beside the stem, or further out along the bar. Labels are placed in
# `order`, each at least `between` (x, y) from the others. Where no place
# is free the one that does least harm is taken (a crossed line before a
# covered mark, before a covered label) and `clear` is FALSE. Returns the
# boxes (xl, xr, yb, yt) and `clear`.
place_labels <- function(x, y, w, h, away, segments, rx, ry, region,
                         gap = c(rx, ry) / 2, order = seq_along(x),
                         between = c(0, 0)) {
  # Labels keep `between` (x, y) from each other, so that two never read
  # as one.
  apart <- c(-between[1], between[1], -between[2], between[2])
  m <- length(x)
  w <- rep_len(w, m)
  h <- rep_len(h, m)
  away <- rep_len(away, m)
  out <- data.frame(xl = numeric(m), xr = numeric(m), yb = numeric(m),
                    yt = numeric(m), clear = logical(m))
  boxes <- matrix(numeric(0), 0, 4)
  marks <- cbind(x - rx, x + rx, y - ry, y + ry)
  seg <- cbind(pmin(segments$x0, segments$x1), pmax(segments$x0, segments$x1),
               pmin(segments$y0, segments$y1), pmax(segments$y0, segments$y1))
  for (i in order) {
    side <- if (away[i] == 0) c(-1, 1) else c(away[i], -away[i])
    beside <- function(s, lift) {
      xl <- if (s < 0) x[i] - rx - gap[1] - w[i] else x[i] + rx + gap[1]
      c(xl, xl + w[i], y[i] + gap[2] + lift, y[i] + gap[2] + lift + h[i])
    }
    # Above the bar, half a label further out from the stem.
    along <- function(s, lift) beside(s, lift) + c(s, s, 0, 0) * w[i] / 2
    below <- function(dx) {
      xc <- x[i] + dx
      c(xc - w[i] / 2, xc + w[i] / 2, y[i] - ry - gap[2] - h[i], y[i] - ry - gap[2])
    }
    candidates <- rbind(
      c(x[i] - w[i] / 2, x[i] + w[i] / 2, y[i] + ry + gap[2], y[i] + ry + gap[2] + h[i]),
      beside(side[1], 0), beside(side[2], 0),
      below(0),
      beside(side[1], ry), beside(side[2], ry),
      below(side[1] * (w[i] / 2 + rx)), below(side[2] * (w[i] / 2 + rx)),
      beside(side[1], h[i]), beside(side[2], h[i]),
      beside(side[1], 2 * h[i]), beside(side[2], 2 * h[i]),
      along(side[1], 0), along(side[2], 0), along(side[1], h[i]),
      along(side[2], h[i]))
    hits <- apply(candidates, 1, function(b) {
      outside <- b[1] < region[1] || b[2] > region[2] ||
        b[3] < region[3] || b[4] > region[4]
      # A crossed line still leaves a label readable on its white patch;
      # a covered mark or label does not.
      outside * 1000 + sum(box_hits(b, seg)) + 10 * sum(box_hits(b, marks)) +
        100 * sum(box_hits(b + apart, boxes))
    })
    best <- which(hits == 0)[1]
    clear <- !is.na(best)
    if (!clear) best <- which.min(hits)
    b <- candidates[best, ]
    out[i, ] <- list(b[1], b[2], b[3], b[4], clear)
    boxes <- rbind(boxes, b)
  }
  out
}

# Which of the rectangles (rows of xl, xr, yb, yt; a segment is a rectangle
# of no width or height) the open box b overlaps.
box_hits <- function(b, rects) {
  if (!length(rects)) return(logical(0))
  rects[, 1] < b[2] & rects[, 2] > b[1] & rects[, 3] < b[4] & rects[, 4] > b[3]
}
