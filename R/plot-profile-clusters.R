# The dendrogram of a clustering, with its groups and tested nodes.

#' @rdname profileClusters
#' @section Plot:
#' `plot()` draws the tree with each group's branches and a band under the
#' leaves in colours and patterns that tell the groups apart (also to
#' readers with colour blindness), with every group's number under the band, marks
#' the tested nodes (filled where they split) with their adjusted p-values
#' beside them, and says so in a legend. The samples' names are shown
#' under the numbers while they are readable at the device's size (7 pt);
#' beyond that (on a 7 inch wide device, from about 60 samples) the tree is
#' drawn as coloured blocks of leaves over the numbered band. The group
#' numbers are those of `groups`, which run from left to right.
#' See [plot.profileClusters()].
#' @name profileClusters
NULL

#' Plot a profile clustering
#'
#' Draws the tree of a [profileClusters()] result with its groups and its
#' tested nodes, laid out for the device it is drawn on, from a journal's
#' single column (3.5 inches wide) to a page.
#'
#' * The branches inside a group, and the stem that joins the group to the
#'   rest of the tree, are drawn in the group's colour; the branches that
#'   join groups are black. A band under the leaves shows each group's
#'   extent in its colour, plain or hatched in white one way or the other
#'   (its pattern), and under the band stands each group's number (its number in `x$groups`,
#'   1, 2, 3, ... from left to right), moved aside with a
#'   leader where groups are too narrow for their numbers. So groups can be
#'   told apart in greyscale print and beyond the palette's size, and
#'   matched with the printed table.
#' * The colours are the Okabe-Ito palette (readable with the common forms
#'   of colour blindness, without its yellow and black), ordered so that
#'   light and dark colours alternate; each group, in the order the groups
#'   stand in the tree, takes the next colour that none of its neighbours
#'   along the band has, so neighbouring groups never share a colour, also
#'   with more groups than colours. Each group then takes the next pattern
#'   that no group of its colour has and neither neighbour has, so no two
#'   groups share both colour and pattern up to 18 groups (three patterns
#'   for each of the six colours; with `col`, three times its colours), and
#'   neighbouring groups differ in pattern too. Beyond that, the numbers
#'   under the band tell the groups apart. Text (the samples' names, the
#'   numbers) is drawn in darker shades of the colours.
#' * Each tested node has a mark at its join: filled where it split (its
#'   p-value at most `alpha`), open where it did not. Beside the mark stands
#'   its p-value (adjusted, unless the clustering used `adjust = "none"`),
#'   written as ".035": two digits, at most three decimals, "<.001" below
#'   that. It takes the nearest place (beside, above or below the mark, or
#'   moved aside or up from its neighbours') where it crosses no line, mark
#'   or other label, has no branch between it and its mark, and cannot be
#'   read as another node's: every other mark is at least twice as far
#'   from it as its own. Where no such place is left, it may stand further
#'   out, joined to its mark by a thin grey leader that crosses no branch,
#'   mark, label or other leader and ends well away from any other label.
#'   Where a device is too small for all of them (on a single column, with
#'   many nodes close together), the p-values that find no such place are
#'   left out rather than shown where they could be misread (those that
#'   split, and the highest nodes, are placed first), and the note under
#'   the plot says how many. A legend above the tree says what the
#'   marks and numbers mean.
#' * The y axis runs from the leaves (0) to above the root, and its title
#'   says what the heights are. Under single, complete, average and
#'   McQuitty linkage a join's height is a dissimilarity (for Bray-Curtis,
#'   "Bray-Curtis dissimilarity x 100, average linkage"); under Ward's
#'   (`ward.D`, `ward.D2`), the centroid and the median linkage it is the
#'   linkage's own criterion, computed from the dissimilarities but none of
#'   them, and is named so ("Ward's criterion (ward.D2) height, from
#'   Bray-Curtis dissimilarity x 100").
#' * Text sizes are chosen in points from the device's size: the title 8 to
#'   10 pt, axis titles and tick labels 7.5 to 9.5 pt, the legend, the
#'   p-values and the group numbers 7 to 8.5 pt (the p-values down to 6.5
#'   pt on a single column where they would not all fit). A title, axis title or
#'   note too long for its room is broken into two lines or replaced by a
#'   shorter wording.
#' * The samples' names are coloured by group, at the largest size up to
#'   that of the tick labels that keeps neighbours apart. When that size
#'   would be below 7 pt (on a 7 inch wide device, from about 60 samples)
#'   they are left out; `labels = TRUE` forces them (a wider device makes
#'   room for them). Names longer than about a third of the figure's height
#'   are shortened.
#'
#' @param x a result of [profileClusters()].
#' @param labels `NULL` to show the samples' names when they are readable
#'   at the device's size, `TRUE` to show them always, `FALSE` never.
#' @param main the title; `NULL` for one that gives the number of groups
#'   and the settings, `NA` or `""` for none.
#' @param xlab the note under the plot; `NULL` for one that gives the
#'   number of samples and groups. A note that names or p-values were left
#'   out at the device's size is added to it.
#' @param ylab the title of the y axis; `NULL` for what the heights are,
#'   from the dissimilarity and the linkage (see Details).
#' @param col the colours of the groups, used as the default palette is
#'   (see Details).
#' @param cex a factor on all the text sizes.
#' @param ... graphical parameters (see [graphics::par()]) set while the
#'   plot is drawn, such as `family`, `font.main`, `col.main`, `col.lab`,
#'   `col.axis`, `fg` or `lwd` (which scales every line); the margins and
#'   text sizes are the plot's own.
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) withAutoprint({
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   r <- profileClusters(dune, expected = 99, null = 99)
#'   r
#'   plot(r)
#'   plot(r, main = "dune", col = c("black", "grey60"), family = "serif")
#' })
#' @export
plot.profileClusters <- function(x, labels = NULL, main = NULL, xlab = NULL,
                                 ylab = NULL, col = NULL, cex = 1, ...) {
  tree <- x$tree
  groups <- as.integer(x$groups)
  n <- length(groups)
  adjusted <- !identical(x$adjust, "none")
  k <- max(groups)
  if (is.null(main)) {
    settings <- adjustment_wording(x$adjust)
    main <- c(sprintf("Profile clusters: %s at alpha = %s, %s", count_of(k, "group"),
                      format(x$alpha), settings),
              sprintf("Profile clusters: %s, alpha = %s", count_of(k, "group"),
                      format(x$alpha)),
              sprintf("%s, alpha = %s", count_of(k, "group"), format(x$alpha)))
  } else {
    main <- as.character(main)
  }
  ylab <- if (is.null(ylab)) tree_height_label(x) else as.character(ylab)
  palette <- if (is.null(col)) group_palette else as.character(col)
  own <- list(mfrow = c(1, 1), cex = 1, las = 1, font.main = 1, xpd = FALSE,
              mai = graphics::par("mai"))
  old <- graphics::par(plot_par(own, list(...)))
  on.exit(graphics::par(old))
  record_start("profileClusters")
  on.exit(record_end(), add = TRUE, after = FALSE)
  sizes <- plot_text_sizes(cex)
  leaf_groups <- groups[tree$order]
  colours <- group_colours(leaf_groups, palette)
  patterns <- group_patterns(leaf_groups, colours)
  lay <- tree_layout(x, labels, main, ylab, adjusted, sizes)
  graphics::par(mai = lay$mai)
  frame <- open_tree_frame(tree$height, lay)

  position <- integer(n)
  position[tree$order] <- seq_len(n)
  xs <- node_positions(tree$merge, position)
  segs <- draw_branches(tree, groups, xs, position, colours)
  band <- draw_group_band(tree, groups, colours, patterns, lay, frame, sizes)
  left_out <- draw_tested_nodes(x$nodes, tree, xs, segs, adjusted, frame, sizes)

  draw_axis(2, c(0, max(frame$ticks)), sizes$tick, line = TRUE)
  draw_axis_title(2, lay$ylab, lay$y_title_at, sizes$label)
  din <- graphics::par("din")
  if (!all(is.na(main) | main == "")) {
    draw_title(main, din[1] / 2, din[2] - 0.06, din[1] - 0.15, sizes$title)
  }
  clusters_legend(lay$legend, sizes)
  note <- clusters_note(xlab, n, k, lay$show, left_out)
  put_text(din[1] / 2, 0.05, fit_text(note, din[1] - 0.15, sizes$small, lines = 1L),
           sizes$small, adj = c(0.5, 0), role = "note")
  invisible(x)
}

# The wordings of the y axis's title, longest first: what the tree's
# heights are. Under single, complete, average and McQuitty linkage a
# merge's height is a dissimilarity (the least, the greatest or an average
# of those between the two sides); under Ward's, the centroid and the
# median linkages it is the linkage's own criterion, computed from the
# dissimilarities but none of them, so the axis names the criterion.
tree_height_label <- function(x) {
  dissimilarity <- plot_dissimilarity_label(x)
  short <- dissimilarity[length(dissimilarity)]
  method <- x$method
  if (is.null(method) || !nzchar(method[1])) {
    return(c(sprintf("height, from %s", dissimilarity), "height"))
  }
  method <- method[1]
  if (method %in% dissimilarity_linkages) {
    return(c(sprintf("%s, %s linkage", dissimilarity, method),
             sprintf("%s, %s", short, method), short))
  }
  criterion <- switch(method,
    ward.D = , ward.D2 = sprintf("Ward's criterion (%s) height", method),
    centroid = "centroid linkage height",
    median = "median linkage height",
    sprintf("%s linkage height", method))
  c(sprintf("%s, from %s", criterion, dissimilarity),
    sprintf("%s height from %s", method, short), criterion,
    sprintf("%s height", method))
}

# The linkages whose merge heights are dissimilarities.
dissimilarity_linkages <- c("single", "complete", "average", "mcquitty")

# The default colours of the groups: the Okabe-Ito palette without its
# yellow and black, light and dark in turn (orange, blue, reddish purple,
# bluish green, sky blue, vermillion), so that neighbouring groups also
# differ in greyscale.
group_palette <- c("#E69F00", "#0072B2", "#CC79A7", "#009E73", "#56B4E9", "#D55E00")

# The note under the plot, in wordings from the longest to the shortest:
# the samples and groups (or the caller's `xlab`), and what was left out
# at this size.
clusters_note <- function(xlab, n, k, show, left_out) {
  about <- if (is.null(xlab)) {
    c(sprintf("%s in %s, numbered under the band", count_of(n, "sample"),
              count_of(k, "group")),
      sprintf("%s, %s", count_of(n, "sample"), count_of(k, "group")))
  } else {
    rep(as.character(xlab)[1], 2)
  }
  missing <- c(if (!show) "names", if (left_out) count_of(left_out, "p-value"))
  if (!length(missing)) return(unique(about))
  gone <- paste(missing, collapse = " and ")
  unique(c(sprintf("%s; %s not shown at this size", about[1], gone),
           sprintf("%s; %s not shown", about[2], gone),
           sprintf("%s not shown", gone)))
}

# How the figure is laid out, in inches, before anything is drawn: the
# margins (`mai`), with the title and the legend above the tree, the axis
# title and ticks to its left and, under it, the group numbers, the names
# (when they are shown) and the note; the room of each leaf (`spacing`),
# whether the names are shown and at what size, and the height of the band.
tree_layout <- function(x, labels, main, ylab, adjusted, sizes) {
  tree <- x$tree
  n <- length(x$groups)
  names <- if (is.null(tree$labels)) as.character(seq_len(n)) else tree$labels
  din <- graphics::par("din")
  W <- din[1]
  H <- din[2]
  has_main <- !all(is.na(main) | main == "")
  title_h <- if (has_main) title_in(main, W - 0.15, sizes$title) + 0.06 else 0
  legend <- legend_lines(adjusted, x$alpha, W - 0.2, sizes)
  top <- 0.06 + title_h + legend$height + 0.1
  right <- 0.12
  root <- max(tree$height, 0)
  if (root <= 0) root <- 1
  widest <- widest_tick(c(0, max(pretty(c(0, root)))), sizes$tick)
  small_line <- line_in(sizes$small)
  numbers <- as.character(sort(unique(as.integer(x$groups))))
  # The axis title is fitted along the room the margins leave, and the
  # left margin to the title: again until the title's depth stays.
  y_title <- fit_axis_title(ylab, H - top - 0.6, sizes$label)
  for (pass in 1:3) {
    left <- 0.05 + y_title$depth + label_gap_in + widest + tick_gap_in + tick_in
    width_in <- W - left - right
    leaves <- leaf_names(names, width_in, H, labels, sizes)
    # Room for two rows of numbers where one is too narrow for them.
    rows <- if (sum(text_w(numbers, sizes$small) + 0.05) > width_in) 2L else 1L
    numbers_h <- 0.05 + small_line + (rows - 1L) * small_line
    bottom <- 0.05 + small_line + 0.04 + leaves$height + numbers_h
    fitted <- fit_axis_title(ylab, H - top - bottom, sizes$label)
    same <- abs(fitted$depth - y_title$depth) < 1e-9
    y_title <- fitted
    if (same) break
  }
  list(n = n, names = leaves$names, din = din, mai = c(bottom, left, top, right),
       spacing = leaves$spacing, show = leaves$show, cex = leaves$cex,
       strip_in = 0.1, rows = rows, legend = legend, ylab = y_title,
       y_title_at = widest + tick_gap_in + tick_in + label_gap_in)
}

# The samples' names under a tree `width_in` inches wide on a device `H`
# inches tall: the room of each leaf (`spacing`), whether the names are
# shown (`labels`: NULL where they are readable) and at what size, the
# names shortened to fit, and the height they take.
leaf_names <- function(names, width_in, H, labels, sizes) {
  # A margin of 0.08 inch at each end keeps the outer leaves off the axis.
  spacing <- (width_in - 0.16) / length(names)
  # Names are readable at 7 points and more, and need 1.5 times their
  # height between neighbours.
  fit <- spacing / (1.5 * text_h("M", 1))
  cex <- min(sizes$tick, fit)
  show <- if (is.null(labels)) cex * graphics::par("ps") >= 7 - 1e-9 else isTRUE(labels)
  cex <- max(cex, 0.3)
  height <- 0
  if (show) {
    # Names take at most a third of the figure's height; longer ones are
    # shortened to fit.
    room <- max(H / 3 - 0.2, 0.2)
    names <- shorten_labels(names, room, cex)
    height <- max(text_w(names, cex)) + 0.06
  }
  list(names = names, spacing = spacing, show = show, cex = cex, height = height)
}

# The legend's items (what the marks and the numbers mean) flowed into as
# many lines as they need within `width` inches; `height` is the room the
# lines take, in inches. Where the adjusted p-values' legend takes more
# than one line, the mark's item leaves "adjusted" to the numbers' item if
# that saves a line (on a single column it does: the tree gets the room).
legend_lines <- function(adjusted, alpha, width, sizes) {
  numbers <- if (adjusted) "numbers: adjusted p-values" else "numbers: p-values"
  plain <- bquote("split:" ~ italic(p) <= .(alpha))
  if (!adjusted) return(legend_flow(list(plain, "not split", numbers), width, sizes))
  full <- legend_flow(list(bquote("split: adjusted" ~ italic(p) <= .(alpha)),
                           "not split", numbers), width, sizes)
  short <- legend_flow(list(plain, "not split", numbers), width, sizes)
  if (max(short$line) < max(full$line)) short else full
}

legend_flow <- function(items, width, sizes) {
  cex <- sizes$small
  mark_in <- 2 * mark_radius(sizes) + 0.05
  widths <- vapply(items, function(t) text_w(t, cex), 0) + c(mark_in, mark_in, 0)
  space <- 0.25
  line <- integer(length(items))
  used <- 0
  current <- 1L
  for (k in seq_along(items)) {
    if (used > 0 && used + space + widths[k] > width) {
      current <- current + 1L
      used <- 0
    }
    used <- used + (if (used > 0) space else 0) + widths[k]
    line[k] <- current
  }
  list(items = items, widths = widths, marks = c(TRUE, TRUE, FALSE),
       filled = c(TRUE, FALSE, NA), line = line, space = space, cex = cex,
       mark_in = mark_in, height = max(line) * line_in(cex) * 1.1)
}

# The radius of a node's mark, in inches: pch 21 at the size `mark_cex()`.
mark_radius <- function(sizes) 0.375 * mark_cex(sizes) * graphics::par("ps") / 72

mark_cex <- function(sizes) 1.3 * sizes$small

# Opens the plot region. The y range holds the band under the leaves, the
# tree, and room above the root for its label; the axis runs from 0 to its
# first tick above the root. Returns the region (`usr`), the user units
# per inch across and up, and the axis ticks.
open_tree_frame <- function(height, leaves) {
  pin_h <- leaves$din[2] - leaves$mai[1] - leaves$mai[3]
  root <- max(height, 0)
  if (root <= 0) root <- 1
  ticks <- pretty(c(0, root))
  top_tick <- max(ticks)
  bottom_frac <- (leaves$strip_in + 0.06) / pin_h
  top_frac <- 0.25 / pin_h
  top <- max(top_tick, root + top_frac * root / max(1 - top_frac - bottom_frac, 0.2))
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
  seg_col <- ifelse(seg_group > 0, colours[pmax(seg_group, 1)], graphics::par("fg"))
  lwd <- lwd_of(if (length(groups) > 150) 0.8 else 1.2)
  widths <- ifelse(seg_group > 0, lwd * 1.3, lwd)
  graphics::segments(segs$x0, segs$y0, segs$x1, segs$y1, col = seg_col,
                     lwd = widths, lend = 1)
  record_lines("branch", segs$x0, segs$y0, segs$x1, segs$y1, seg_col, widths)
  segs
}

# The band of groups under the leaves, each group's stretch in its colour
# and pattern; under it each stretch's group number, and under those the
# leaves' names when they are shown.
draw_group_band <- function(tree, groups, colours, patterns, leaves, frame,
                            sizes) {
  n <- leaves$n
  usr <- frame$usr
  per_in_x <- frame$per_in_x
  per_in_y <- frame$per_in_y
  strip_top <- -0.03 * per_in_y
  strip_bottom <- strip_top - leaves$strip_in * per_in_y
  spans <- group_spans(groups[tree$order])
  # A thin white gap between stretches; a stretch is at least 0.03 inch
  # wide, so that a group of one sample shows among hundreds.
  gap <- min(0.3, 0.012 / leaves$spacing)
  mid <- (spans$from + spans$to) / 2
  half <- pmax((spans$to - spans$from + 1) / 2 - gap / 2, 0.015 * per_in_x)
  xl <- mid - half
  xr <- mid + half
  wide <- order(-(spans$to - spans$from))
  graphics::rect(xl[wide], strip_bottom, xr[wide], strip_top,
                 col = colours[spans$group[wide]], border = NA)
  pattern <- patterns[spans$group]
  for (p in setdiff(unique(pattern), "solid")) {
    on <- pattern == p
    graphics::rect(xl[on], strip_bottom, xr[on], strip_top, col = "white",
                   border = NA, density = 30, angle = band_hatching[[p]],
                   lwd = lwd_of(0.7))
  }
  record_marks("band", xl, xr, strip_bottom, strip_top, colours[spans$group],
               pattern = pattern)
  # The numbers in one row under the band (two where one is too narrow),
  # each as near its stretch as the others leave room for, with a leader
  # from the stretch to a number moved aside.
  cex <- sizes$small
  numbers <- as.character(spans$group)
  width <- text_w(numbers, cex) + 0.05
  region <- region_in()
  band_bottom <- inch_y(strip_bottom)
  centre <- inch_x(mid)
  row <- if (leaves$rows > 1L) (seq_along(numbers) - 1L) %% 2L + 1L else rep(1L, length(numbers))
  at <- centre
  for (r in unique(row)) {
    on <- row == r
    at[on] <- spread_positions(centre[on], width[on], region[1], region[2])
  }
  line <- line_in(cex)
  number_top <- band_bottom - 0.05 - (row - 1L) * line
  moved <- abs(at - centre) > 0.02 | row > 1L
  if (any(moved)) {
    x0 <- user_x(centre[moved])
    x1 <- user_x(at[moved])
    y1 <- user_y(number_top[moved] + 0.01)
    graphics::segments(x0, strip_bottom, x1, y1, col = "grey45", lwd = lwd_of(0.6),
                       xpd = NA)
    record_lines("leader", x0, strip_bottom, x1, y1, "grey45", lwd_of(0.6))
  }
  put_text(at, number_top, numbers, cex, adj = c(0.5, 1),
           col = text_colour(colours[spans$group]), role = "group number")
  if (leaves$show) {
    numbers_bottom <- min(number_top) - line
    put_text(inch_x(seq_len(n)), numbers_bottom - 0.03, leaves$names[tree$order],
             leaves$cex, adj = c(1, 0.5), srt = 90,
             col = text_colour(colours[groups[tree$order]]), role = "name")
  }
  invisible(spans)
}

# The tested nodes: a mark at each join (filled where it split), then its
# p-value in the nearest place where it crosses nothing. Returns how many
# p-values found no such place and were left out.
draw_tested_nodes <- function(nodes, tree, xs, segs, adjusted, frame, sizes) {
  if (!nrow(nodes)) return(0L)
  merge <- tree$merge
  height <- tree$height
  usr <- frame$usr
  per_in_x <- frame$per_in_x
  per_in_y <- frame$per_in_y
  radius <- mark_radius(sizes) * if (nrow(nodes) > 40) 0.8 else 1
  point_cex <- mark_cex(sizes) * if (nrow(nodes) > 40) 0.8 else 1
  at_x <- xs[nodes$node]
  at_y <- height[nodes$node]
  graphics::points(at_x, at_y, pch = 21, cex = point_cex,
                   bg = ifelse(nodes$split, graphics::par("fg"), "white"),
                   col = graphics::par("fg"), lwd = lwd_of(1))
  record_marks("node", at_x - radius * per_in_x, at_x + radius * per_in_x,
               at_y - radius * per_in_y, at_y + radius * per_in_y,
               graphics::par("fg"), pattern = ifelse(nodes$split, "solid", "open"),
               node = nodes$node)
  values <- if (adjusted) nodes$adjusted else nodes$p.value
  text <- format_p(values)
  parent <- match(seq_len(nrow(merge)), c(merge))
  parent <- ((parent - 1) %% nrow(merge)) + 1
  away <- ifelse(is.na(parent), 0, sign(xs - xs[parent]))
  # Splits first, then from the root down.
  priority <- order(!nodes$split, -at_y)
  # The largest of the sizes from the small text's down to 7 points (6.5
  # where the text is at its smallest, on a device a single column wide)
  # at which every label finds a free place; at the smallest, those that
  # find none are left out.
  least <- plot_text_sizes(1)$small * graphics::par("ps") <= 7 + 1e-9
  lower <- min(sizes$small, 7 / graphics::par("ps")) * if (least) 6.5 / 7 else 1
  tries <- unique(c(sizes$small, max(lower, 0.9 * sizes$small), lower))
  for (label_cex in tries) {
    # Each label's box: its text, a quarter of a capital's height under
    # it for descenders (as put_text() records it), and a thin margin.
    descent <- 0.25 * text_h("M", label_cex)
    w <- (text_w(text, label_cex) + 0.02) * per_in_x
    h <- (text_h("0", label_cex) + descent + 0.012) * per_in_y
    placed <- place_labels(
      at_x, at_y, w, h, away[nodes$node], segs,
      rx = radius * per_in_x, ry = radius * per_in_y,
      region = c(usr[1], usr[2], 0, usr[4]),
      gap = c(0.02 * per_in_x, 0.02 * per_in_y), order = priority,
      between = c(0.035 * per_in_x, 0.015 * per_in_y),
      per_in = c(per_in_x, per_in_y), drop = TRUE, reach = 2.5, lead = 0.06)
    if (all(placed$clear)) break
  }
  shown <- placed$clear
  led <- shown & !is.na(placed$lx0)
  if (any(led)) {
    graphics::segments(placed$lx0[led], placed$ly0[led], placed$lx1[led],
                       placed$ly1[led], col = "grey45", lwd = lwd_of(0.6))
    record_lines("leader", placed$lx0[led], placed$ly0[led], placed$lx1[led],
                 placed$ly1[led], "grey45", lwd_of(0.6), node = nodes$node[led])
  }
  put_text(inch_x((placed$xl[shown] + placed$xr[shown]) / 2),
           inch_y((placed$yb[shown] + placed$yt[shown]) / 2) + descent / 2, text[shown],
           label_cex, col = graphics::par("col"), role = "p-value",
           node = nodes$node[shown])
  sum(!shown)
}

# The legend above the tree, its lines centred over the device.
clusters_legend <- function(legend, sizes) {
  din <- graphics::par("din")
  cex <- legend$cex
  line <- line_in(cex) * 1.1
  first_y <- region_in()[4] + 0.1 + legend$height - line / 2
  for (l in unique(legend$line)) {
    on <- which(legend$line == l)
    total <- sum(legend$widths[on]) + legend$space * (length(on) - 1)
    left <- din[1] / 2 - total / 2
    y <- first_y - (l - 1) * line
    for (k in on) {
      if (legend$marks[k]) {
        r <- mark_radius(sizes)
        graphics::points(user_x(left + r), user_y(y), pch = 21, cex = mark_cex(sizes),
                         bg = if (legend$filled[k]) graphics::par("fg") else "white",
                         col = graphics::par("fg"), lwd = lwd_of(1), xpd = NA)
        record_text("legend mark", "", data.frame(xl = left, xr = left + 2 * r,
                                                  yb = y - r, yt = y + r), cex)
        put_text(left + legend$mark_in, y, legend$items[[k]], cex, adj = c(0, 0.5),
                 role = "legend")
      } else {
        put_text(left, y, legend$items[[k]], cex, adj = c(0, 0.5), role = "legend")
      }
      left <- left + legend$widths[k] + legend$space
    }
  }
}

# P-values for labels, as short as they read: two significant digits and
# at most three decimals (a permutation p-value is no finer), without the
# leading zero (the legend says the numbers are p-values), never in
# e-notation; below .001 as "<.001".
format_p <- function(p) {
  r <- ifelse(p < 0.01, round(p, 3), signif(p, 2))
  out <- trimws(formatC(r, format = "fg", digits = 2))
  out <- sub("^0[.]", ".", out)
  out[p < 0.001] <- "<.001"
  out
}

# The colour of each group (a colour for each group number, from 1 to the
# largest), from the order in which the groups stand along the leaves
# (`leaf_groups`, the group of each leaf from left to right). Each group,
# in the order the groups first appear, takes the palette's next colour
# that none of its neighbours along the band has: neighbouring groups never
# share a colour (where the palette has at least three), however many
# groups there are, and with groups in one stretch each the colours cycle
# through the palette in order.
group_colours <- function(leaf_groups, palette = group_palette) {
  leaf_groups <- as.integer(leaf_groups)
  k <- max(leaf_groups)
  runs <- rle(leaf_groups)$values
  last <- length(runs)
  neighbours <- lapply(seq_len(k), function(g) {
    at <- which(runs == g)
    unique(c(runs[at[at > 1] - 1L], runs[at[at < last] + 1L]))
  })
  out <- rep(NA_character_, k)
  start <- 1L
  size <- length(palette)
  for (g in unique(runs)) {
    turn <- (start - 1L + seq_len(size) - 1L) %% size + 1L
    taken <- out[neighbours[[g]]]
    free <- turn[!palette[turn] %in% taken]
    pick <- if (length(free)) free[1] else turn[1]
    out[g] <- palette[pick]
    start <- pick %% size + 1L
  }
  # Group numbers no leaf has (none in a clustering's result) still get one.
  out[is.na(out)] <- palette[1]
  out
}

# The patterns of the band, in the order groups take them: plain, and
# white hatching at 45 and at 135 degrees.
band_hatching <- c(solid = NA, "hatched /" = 45, "hatched \\" = 135)

# The pattern of each group's stretches (a pattern for each group number,
# from 1 to the largest), given the groups' colours: each group, in the
# order the groups first appear along the band, takes the first pattern,
# in turn from the one after its left neighbour's, that no group of its
# colour has yet and that neither neighbour has; failing that, one that no
# group of its colour has. So no two groups share both colour and pattern
# while no colour is taken by more groups than there are patterns (with
# groups in one stretch each and the default palette, up to 18 groups),
# and neighbours differ in pattern too, also in greyscale. Beyond that,
# the numbers under the band tell the groups apart.
group_patterns <- function(leaf_groups, colours, patterns = names(band_hatching)) {
  leaf_groups <- as.integer(leaf_groups)
  runs <- rle(leaf_groups)$values
  last <- length(runs)
  out <- rep(NA_character_, length(colours))
  size <- length(patterns)
  for (at in which(!duplicated(runs))) {
    g <- runs[at]
    left <- if (at > 1L) out[runs[at - 1L]] else NA
    start <- if (is.na(left)) 1L else match(left, patterns) %% size + 1L
    turn <- patterns[(start - 1L + seq_len(size) - 1L) %% size + 1L]
    stretches <- which(runs == g)
    neighbours <- runs[c(stretches[stretches > 1L] - 1L, stretches[stretches < last] + 1L)]
    same <- out[setdiff(which(colours == colours[g]), g)]
    unused <- turn[!turn %in% same]
    apart <- unused[!unused %in% out[neighbours]]
    out[g] <- if (length(apart)) apart[1] else if (length(unused)) unused[1] else turn[1]
  }
  out[is.na(out)] <- patterns[1]
  out
}

# A colour as dark as text needs to stand out on white: one lighter than
# a grey level of 95 (of 255) is darkened to that level, keeping its hue.
text_colour <- function(colour, level = 95) {
  rgb <- grDevices::col2rgb(colour)
  grey <- colSums(rgb * c(0.299, 0.587, 0.114))
  f <- pmin(1, level / pmax(grey, 1))
  rgb <- sweep(rgb, 2, f, "*")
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
