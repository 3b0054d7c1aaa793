# What both plots draw alike: axes whose labels all show, titles and axis
# titles that fit their room, and the wordings of the dissimilarity's axis
# title. Every label is drawn by put_text(), which records its box.

# Lengths, in inches, of the tick marks and of the gaps between a tick and
# its label, and between the tick labels and the axis title.
tick_in <- 0.045
tick_gap_in <- 0.03
label_gap_in <- 0.06

# An axis whose labels all show: the largest set of pretty ticks within
# `lim` whose labels do not crowd each other at size `cex`. The box (or,
# with `line`, a line from the first tick to the last) is the axis line.
draw_axis <- function(side, lim, cex, integer = FALSE, line = FALSE) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  horizontal <- side %in% c(1, 3)
  inches <- if (horizontal) pin[1] else pin[2]
  span <- if (horizontal) usr[1:2] else usr[3:4]
  font <- graphics::par("font.axis")
  size <- function(labels) {
    if (horizontal) text_w(labels, cex, font) else text_h(labels, cex, font)
  }
  # Neighbouring labels at least the width of an "m" apart.
  gap <- text_w("m", cex, font)
  at <- fit_ticks(lim, span, inches, size, integer = integer, gap = gap)
  graphics::axis(side, at = at, labels = FALSE, lwd = if (line) lwd_of(1) else 0,
                 lwd.ticks = lwd_of(1), tcl = -tick_in / graphics::par("csi"),
                 col = graphics::par("fg"))
  labels <- tick_labels(at)
  box <- region_in()
  col <- graphics::par("col.axis")
  if (side == 1) {
    put_text(inch_x(at), box[3] - tick_in - tick_gap_in, labels, cex,
             adj = c(0.5, 1), col = col, font = font, role = "tick")
  } else {
    put_text(box[1] - tick_in - tick_gap_in, inch_y(at), labels, cex,
             adj = c(1, 0.5), col = col, font = font, role = "tick")
  }
  invisible(at)
}

# The widest tick label an axis over `lim` can get at size `cex`, in inches,
# for sizing the margin before the axis is drawn.
widest_tick <- function(lim, cex, integer = FALSE) {
  labels <- unlist(lapply(c(7, 6, 5, 4, 3, 2), function(n) {
    at <- pretty(lim, n = n)
    if (integer) at <- at[at == round(at)]
    tick_labels(at)
  }))
  max(text_w(labels, cex, graphics::par("font.axis")))
}

# The room, in inches, that an x axis's ticks and labels take under the
# plot region.
x_axis_in <- function(cex) {
  tick_in + tick_gap_in + text_h("0", cex, graphics::par("font.axis")) +
    0.25 * text_h("M", cex)
}

# Tick positions for an axis `inches` long that shows `span` in user
# units: the pretty ticks of `lim` that lie within both `lim` and `span`,
# as many as fit with each label's size (`size(labels)`, in inches) and a
# gap of `gap` inches between neighbours.
fit_ticks <- function(lim, span, inches, size, integer = FALSE, gap = 0.12) {
  per_inch <- inches / diff(span)
  best <- NULL
  for (n in c(7, 6, 5, 4, 3, 2)) {
    at <- pretty(lim, n = n)
    if (integer) at <- at[at == round(at)]
    at <- at[at >= max(min(span), min(lim)) & at <= min(max(span), max(lim))]
    if (length(at) < 2) next
    if (is.null(best)) best <- at
    sizes <- size(tick_labels(at))
    room <- diff(at) * per_inch
    need <- (sizes[-1] + sizes[-length(sizes)]) / 2 + gap
    if (all(room >= need)) return(at)
    best <- at
  }
  if (is.null(best)) pretty(lim, n = 2) else best
}

tick_labels <- function(at) {
  format(at, scientific = FALSE, trim = TRUE, drop0trailing = TRUE,
         big.mark = if (max(abs(at)) >= 1e4) "," else "")
}

# A title centred at X over a room `width` inches wide, its top at Y:
# on one line or two, or shortened. Returns its height in inches.
draw_title <- function(candidates, X, Y, width, cex) {
  font <- graphics::par("font.main")
  main <- fit_text(candidates, width, cex, font = font)
  put_text(X, Y, main, cex, adj = c(0.5, 1), col = graphics::par("col.main"),
           font = font, role = "title")
  invisible(text_h(main, cex, font))
}

# The height, in inches, of the title fit_text() makes of `candidates`.
title_in <- function(candidates, width, cex) {
  font <- graphics::par("font.main")
  text_h(fit_text(candidates, width, cex, font = font), cex, font) +
    0.25 * text_h("M", cex, font)
}

# An axis title that fits along the plot region (`along` inches), for the
# margin's size before the plot is opened: the text, a wording broken into
# two lines before a shorter one is taken, and the room it takes across
# the axis, in inches.
fit_axis_title <- function(candidates, along, cex) {
  font <- graphics::par("font.lab")
  label <- fit_text(candidates, along, cex, font = font, wrap_first = TRUE)
  list(label = label, depth = text_h(label, cex, font) + 0.25 * text_h("M", cex, font))
}

# Draws an axis title made by fit_axis_title(): under the x axis's labels
# or left of the y axis's, `offset` inches from the plot region.
draw_axis_title <- function(side, title, offset, cex) {
  box <- region_in()
  font <- graphics::par("font.lab")
  col <- graphics::par("col.lab")
  if (side == 1) {
    put_text(mean(box[1:2]), box[3] - offset, title$label, cex, adj = c(0.5, 1),
             col = col, font = font, role = "axis title")
  } else {
    put_text(box[1] - offset - title$depth / 2, mean(box[3:4]), title$label, cex,
             adj = c(0.5, 0.5), srt = 90, col = col, font = font,
             role = "axis title")
  }
}

# The wordings of the axis title of the dissimilarity a result was
# computed on, longest first.
plot_dissimilarity_label <- function(x) {
  label <- x$dissimilarity.label
  if (identical(label, "Bray-Curtis x 100")) {
    c("Bray-Curtis dissimilarity x 100", "Bray-Curtis x 100")
  } else {
    c(sprintf("dissimilarity (%s)", label), label)
  }
}

# The colours of `col` (a vector, named or in the order of `defaults`'s
# names) over `defaults`; `what` names the argument for a message.
plot_colours <- function(col, defaults, what = "col") {
  if (is.null(col)) return(defaults)
  keys <- names(col)
  col <- as.character(col)
  if (is.null(keys)) {
    keys <- names(defaults)[seq_len(min(length(col), length(defaults)))]
    col <- col[seq_along(keys)]
  }
  unknown <- setdiff(keys, names(defaults))
  if (length(unknown)) {
    stop_argument("plot", what, "names %s; it takes %s",
          paste(sprintf("'%s'", unknown), collapse = ", "),
          paste(sprintf("'%s'", names(defaults)), collapse = ", "))
  }
  defaults[keys] <- col
  defaults
}
