# What both plots draw alike: panel titles that fit, axes whose labels
# all show, and the axis title of the dissimilarity.

# The size of a panel's title that fits above it: centred over the plot
# region, it has the region's width and the right margin on either side.
title_cex <- function(main) {
  room <- graphics::par("pin")[1] + 2 * graphics::par("mai")[4]
  min(1, 0.97 * room / graphics::strwidth(main, units = "inches"))
}

# An axis whose labels all show: the largest set of pretty ticks within
# `lim` whose labels do not crowd each other at the current size.
draw_axis <- function(side, lim, integer = FALSE) {
  usr <- graphics::par("usr")
  pin <- graphics::par("pin")
  horizontal <- side %in% c(1, 3)
  inches <- if (horizontal) pin[1] else pin[2]
  span <- if (horizontal) usr[1:2] else usr[3:4]
  size <- function(labels) {
    if (horizontal) {
      graphics::strwidth(labels, units = "inches", cex = graphics::par("cex.axis"))
    } else {
      graphics::strheight(labels, units = "inches", cex = graphics::par("cex.axis"))
    }
  }
  # Neighbouring labels at least the width of an "m" apart, as axis()
  # would keep them; it is then told to drop none.
  gap <- graphics::strwidth("m", units = "inches", cex = graphics::par("cex.axis"))
  at <- fit_ticks(lim, span, inches, size, integer = integer, gap = gap)
  # The box is the axis line; the axis adds its ticks only.
  graphics::axis(side, at = at, labels = tick_labels(at), lwd = 0,
                 lwd.ticks = 1, gap.axis = 0)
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

# The dissimilarity a result was computed on, for an axis title.
plot_dissimilarity_label <- function(x) {
  label <- x$dissimilarity.label
  if (identical(label, "Bray-Curtis x 100")) {
    "Bray-Curtis dissimilarity x 100"
  } else {
    sprintf("dissimilarity (%s)", label)
  }
}
