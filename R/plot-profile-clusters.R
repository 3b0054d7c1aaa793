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
  groups <- as.integer(x$groups)
  adjusted <- !identical(x$adjust, "none")
  if (is.null(main)) {
    main <- sprintf("Profile clusters: %s at alpha = %s%s",
                    count_of(max(groups), "group"), format(x$alpha),
                    if (adjusted) ", hierarchical adjustment" else ", no adjustment")
  }
  leaves <- leaf_layout(tree, length(groups), labels)
  old <- graphics::par(mar = leaves$mar, mgp = c(2.8, 0.6, 0), tcl = -0.35,
                       las = 1, cex.main = 1, font.main = 1)
  on.exit(graphics::par(old))
  frame <- open_tree_frame(tree$height, leaves)

  position <- integer(leaves$n)
  position[tree$order] <- seq_len(leaves$n)
  colours <- group_colours(groups[tree$order])
  xs <- node_positions(tree$merge, position)
  segs <- draw_branches(tree, groups, xs, position, colours)
  draw_group_band(tree, groups, colours, leaves, frame)
  draw_tested_nodes(x$nodes, tree, xs, segs, adjusted, frame)

  graphics::axis(2, at = frame$ticks)
  graphics::title(main = main, line = 2.6, cex.main = title_cex(main),
                  ylab = sprintf("%s, %s linkage", plot_dissimilarity_label(x),
                                 x$method))
  clusters_legend(x$alpha, adjusted)
  invisible(x)
}

# How the n leaves fit the device, read before anything is drawn: the
# margins (the bottom one holds the names when they are shown), the room
# of each leaf in inches (`spacing`), whether the names are shown and at
# what size (`cex`), and the height of the band of groups under the
# leaves, in inches.
leaf_layout <- function(tree, n, labels) {
  names <- if (is.null(tree$labels)) as.character(seq_len(n)) else tree$labels
  csi <- graphics::par("csi")
  din <- graphics::par("din")
  mar <- c(NA, 4.2, 4.2, 0.8)
  # A margin of 0.08 inch at each end keeps the outer leaves off the axis.
  width_in <- din[1] - (mar[2] + mar[4]) * csi
  spacing <- (width_in - 0.16) / n
  fit <- spacing / (1.4 * graphics::strheight("M", units = "inches", cex = 1))
  show <- if (is.null(labels)) fit >= 0.5 else isTRUE(labels)
  cex <- max(min(0.8, fit), 0.3)
  mar[1] <- if (show) {
    # Names take at most 40% of the figure's height; longer ones are
    # shortened to fit (a margin taller than the figure cannot be drawn).
    room <- max(0.4 * din[2] - 1.4 * csi, 0.2)
    names <- shorten_labels(names, room, cex)
    max(graphics::strwidth(names, units = "inches", cex = cex)) / csi + 1.4
  } else {
    3.2
  }
  list(n = n, names = names, csi = csi, din = din, mar = mar,
       spacing = spacing, show = show, cex = cex, strip_in = 0.12)
}

# Labels no wider than `width` inches at size `cex`: a longer one keeps as
# many of its first characters as fit, followed by "...".
shorten_labels <- function(labels, width, cex) {
  wide <- function(t) graphics::strwidth(t, units = "inches", cex = cex)
  for (k in which(wide(labels) > width)) {
    chars <- strsplit(labels[k], "")[[1]]
    keep <- length(chars)
    while (keep > 1 && wide(paste0(paste(chars[seq_len(keep)], collapse = ""), "...")) > width) {
      keep <- keep - 1
    }
    labels[k] <- paste0(paste(chars[seq_len(keep)], collapse = ""), "...")
  }
  labels
}

# Opens the plot region. The y range holds the band under the leaves, the
# tree, and room above the root for its label; the axis runs from 0 to its
# first tick above the root. Returns the region (`usr`), the user units
# per inch across and up, and the axis ticks.
open_tree_frame <- function(height, leaves) {
  pin_h <- leaves$din[2] - (leaves$mar[1] + leaves$mar[3]) * leaves$csi
  root <- max(height, 0)
  if (root <= 0) root <- 1
  ticks <- pretty(c(0, root))
  top_tick <- max(ticks)
  bottom_frac <- (leaves$strip_in + 0.06) / pin_h
  top_frac <- 0.3 / pin_h
  top <- max(top_tick, root + top_frac * root / (1 - top_frac - bottom_frac))
  range_y <- top / (1 - bottom_frac)
  ylim <- c(-bottom_frac * range_y, top)
  graphics::plot.new()
  pad <- 0.5 + 0.08 / leaves$spacing
  graphics::plot.window(xlim = c(1 - pad, leaves$n + pad), ylim = ylim,
                        xaxs = "i", yaxs = "i")
  usr <- graphics::par("usr")
  list(usr = usr,
       per_in_x = diff(usr[1:2]) / graphics::par("pin")[1],
       per_in_y = diff(usr[3:4]) / graphics::par("pin")[2],
       ticks = ticks)
}

# The branches, for each merge its bar and the stems down to its children:
# inside a group (and the stem that joins a group to the rest) in the
# group's colour, black where they join groups. Returns the segments, which
# the p-values keep clear of.
draw_branches <- function(tree, groups, xs, position, colours) {
  # The group a merge lies within, 0 for a merge that joins groups.
  within <- vapply(tree_members(tree$merge), function(m) {
    g <- unique(groups[m])
    if (length(g) == 1L) g else 0L
  }, 0L)
  segs <- tree_segments(tree$merge, tree$height, xs, position)
  child_group <- ifelse(segs$child < 0, groups[pmax(-segs$child, 1)],
                        within[pmax(segs$child, 1)])
  seg_group <- ifelse(segs$kind == "bar", within[segs$node], child_group)
  seg_col <- ifelse(seg_group > 0, colours[pmax(seg_group, 1)], "black")
  lwd <- if (length(groups) > 150) 0.8 else 1.2
  graphics::segments(segs$x0, segs$y0, segs$x1, segs$y1, col = seg_col,
                     lwd = ifelse(seg_group > 0, lwd * 1.3, lwd), lend = 1)
  segs
}

# The band of groups under the leaves, and under it the leaves' names or,
# where they are not shown, the groups' numbers.
draw_group_band <- function(tree, groups, colours, leaves, frame) {
  n <- leaves$n
  spacing <- leaves$spacing
  show <- leaves$show
  usr <- frame$usr
  per_in_x <- frame$per_in_x
  per_in_y <- frame$per_in_y
  names <- leaves$names
  leaf_cex <- leaves$cex
  strip_top <- -0.03 * per_in_y
  strip_bottom <- strip_top - leaves$strip_in * per_in_y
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
}

# The tested nodes: a mark at each join (filled where it split), then its
# p-value beside it, where it crosses nothing.
draw_tested_nodes <- function(nodes, tree, xs, segs, adjusted, frame) {
  merge <- tree$merge
  height <- tree$height
  usr <- frame$usr
  per_in_x <- frame$per_in_x
  per_in_y <- frame$per_in_y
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
