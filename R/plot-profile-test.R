# The plot of a profile test: the observed and expected profiles with the
# envelope, beside the null distribution with the observed statistic.

#' Plot a profile test
#'
#' Draws two panels side by side. On the left, the observed profile (the
#' sorted dissimilarities) and the expected profile, over the 95% envelope
#' of the permuted copies: a grey band between dashed bounds, which keeps
#' its meaning in greyscale print. On the right, the histogram of the null
#' statistics with the observed statistic and the p-value.
#'
#' When the observed statistic lies so far from the null distribution that
#' drawing both on one scale would squash the histogram into a sliver (the
#' null would fill less than two fifths of the axis), the axis covers the
#' null distribution only and the observed statistic is an arrow at the
#' panel's edge, pointing off the scale and labelled with its value.
#'
#' Very long profiles are drawn at a few thousand evenly spaced ranks (the
#' profiles are sorted, so this changes nothing that can be seen), and an
#' envelope computed at a subset of the ranks (`x$ranks`) is drawn at those
#' ranks. Axis labels are spaced for the device's size; the legend sits
#' inside the left panel, in its empty upper left corner.
#'
#' @param x a result of [profileTest()].
#' @param main the titles of the two panels.
#' @param ... not used.
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   plot(profileTest(dune, expected = 99, null = 99))
#' }
#' @export
plot.profileTest <- function(x, main = c("Dissimilarity profile",
                                         "Null distribution"), ...) {
  main <- rep_len(as.character(main), 2L)
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4.2, 2.2, 0.8),
                       mgp = c(2.6, 0.6, 0), tcl = -0.35, cex.main = 1,
                       font.main = 1, las = 1)
  on.exit(graphics::par(old))
  # One size for both titles, so the panels match.
  cex_main <- min(title_cex(main[1]), title_cex(main[2]))
  draw_profile_panel(x, main[1], cex_main)
  draw_null_panel(x, main[2], cex_main)
  invisible(x)
}

# Colours and line styles of the profile panel, chosen to stay apart in
# greyscale: a thick mid-tone observed line, a thin black expected line and
# a light grey band with dashed dark bounds.
profile_style <- list(observed = "#D55E00", expected = "black",
                      band = "grey85", bounds = "grey35")

draw_profile_panel <- function(x, main, cex_main = 1) {
  L <- length(x$observed)
  ranks <- x$ranks
  style <- profile_style
  at <- thinned_ranks(L)
  env <- thinned_ranks(length(ranks))
  ylim <- range(x$observed, x$expected, x$envelope, finite = TRUE)
  if (diff(ylim) == 0) ylim <- ylim + c(-1, 1)
  ylim[2] <- ylim[2] + 0.04 * diff(ylim)
  graphics::plot.new()
  graphics::plot.window(xlim = c(1, max(L, 2)), ylim = ylim)
  # The legend goes where the curves leave room: a sorted profile is low on
  # the left and high on the right, so the upper left corner, else the lower
  # right one, else above the curves with the y range raised to make room.
  curve_x <- c(at, at, ranks[env], ranks[env])
  curve_y <- c(x$observed[at], x$expected[at], x$envelope[1, env],
               x$envelope[2, env])
  legend_args <- list(
    bty = "n", cex = 0.8, seg.len = 1.8, x.intersp = 0.6, y.intersp = 1.1,
    legend = c("observed", "expected", "95% envelope"),
    col = c(style$observed, style$expected, style$bounds),
    lwd = c(2.2, 1.2, 0.8), lty = c(1, 1, 2),
    fill = c(NA, NA, style$band), border = NA)
  # Smaller in a panel too narrow for it.
  box <- do.call(graphics::legend, c(list("topleft", plot = FALSE), legend_args))$rect
  share <- box$w / diff(graphics::par("usr")[1:2])
  if (share > 0.9) legend_args$cex <- legend_args$cex * 0.9 / share
  spot <- legend_spot(legend_args, curve_x, curve_y)
  if (is.null(spot)) {
    box <- do.call(graphics::legend,
                   c(list("topleft", inset = c(0.02, 0.01), plot = FALSE),
                     legend_args))$rect
    usr <- graphics::par("usr")
    f <- box$h / diff(usr[3:4])
    covered <- curve_x <= box$left + box$w
    high <- max(curve_y[covered], na.rm = TRUE)
    ylim[2] <- usr[3] + (high - usr[3]) / (1 - f - 0.03)
    graphics::plot.window(xlim = c(1, max(L, 2)), ylim = ylim)
    spot <- "topleft"
  }
  graphics::polygon(c(ranks[env], rev(ranks[env])),
                    c(x$envelope[1, env], rev(x$envelope[2, env])),
                    col = style$band, border = NA)
  graphics::lines(ranks[env], x$envelope[1, env], col = style$bounds, lty = 2, lwd = 0.8)
  graphics::lines(ranks[env], x$envelope[2, env], col = style$bounds, lty = 2, lwd = 0.8)
  graphics::lines(at, x$expected[at], col = style$expected, lwd = 1.2)
  graphics::lines(at, x$observed[at], col = style$observed, lwd = 2.2)
  draw_axis(1, c(0, L), integer = TRUE)
  draw_axis(2, ylim)
  graphics::box()
  graphics::title(main = main, cex.main = cex_main, xlab = "rank of the pair",
                  ylab = plot_dissimilarity_label(x))
  do.call(graphics::legend, c(list(spot, inset = c(0.02, 0.01)), legend_args))
}

# The first corner of "topleft" and "bottomright" where the legend drawn
# with `args` covers none of the points (curve_x, curve_y), or NULL.
legend_spot <- function(args, curve_x, curve_y) {
  for (spot in c("topleft", "bottomright")) {
    box <- do.call(graphics::legend,
                   c(list(spot, inset = c(0.02, 0.01), plot = FALSE), args))$rect
    inside <- curve_x >= box$left & curve_x <= box$left + box$w &
      curve_y <= box$top & curve_y >= box$top - box$h
    if (!any(inside, na.rm = TRUE)) return(spot)
  }
  NULL
}

draw_null_panel <- function(x, main, cex_main = 1) {
  null <- x$null[is.finite(x$null)]
  s <- x$statistic
  scale <- null_scale(null, s)
  bins <- min(30, max(8, ceiling(sqrt(length(null)))))
  breaks <- pretty(null, n = bins)
  if (length(breaks) < 2) breaks <- c(null[1] - 0.5, null[1] + 0.5)
  h <- graphics::hist(null, breaks = breaks, plot = FALSE)
  ylim <- c(0, max(h$counts) * 1.45)
  graphics::plot.new()
  graphics::plot.window(xlim = scale$xlim, ylim = ylim, yaxs = "i")
  graphics::rect(h$breaks[-length(h$breaks)], 0, h$breaks[-1], h$counts,
                 col = "grey75", border = "white", lwd = 0.5)
  usr <- graphics::par("usr")
  value <- format(s, digits = 4)
  p <- sprintf("p = %s", format(x$p.value, digits = 3))
  colour <- profile_style$observed
  if (scale$side == 0) {
    graphics::abline(v = s, col = colour, lwd = 2)
    right <- s > mean(usr[1:2])
    label <- sprintf("observed\n%s\n%s", value, p)
    # Beside the line, towards the panel's middle, its top near the panel's.
    cex <- min(0.8, 0.8 * 0.45 * diff(usr[1:2]) / graphics::strwidth(label, cex = 0.8))
    half <- graphics::strheight(label, cex = cex) / 2
    graphics::text(s, usr[4] - half - 0.04 * diff(usr[3:4]),
                   pos = if (right) 2 else 4, offset = 0.4, cex = cex,
                   col = colour, labels = label)
  } else {
    # An arrow at the edge the statistic lies beyond, with its value.
    dx <- diff(usr[1:2])
    tip <- if (scale$side > 0) usr[2] - 0.015 * dx else usr[1] + 0.015 * dx
    tail <- tip - scale$side * 0.22 * dx
    label <- sprintf("observed\n%s\n(off the scale)\n%s", value, p)
    # The label above the arrow, both inside the panel however small.
    cex <- min(0.8, 0.8 * 0.7 * dx / graphics::strwidth(label, cex = 0.8))
    above <- graphics::strheight(label, cex = cex) + 0.08 * diff(usr[3:4])
    arrow_y <- min(usr[3] + 0.74 * diff(usr[3:4]), usr[4] - above)
    graphics::arrows(tail, arrow_y, tip, arrow_y, length = 0.09, lwd = 2,
                     col = colour)
    graphics::text(tip, arrow_y + 0.04 * diff(usr[3:4]),
                   adj = if (scale$side > 0) c(1, 0) else c(0, 0), cex = cex,
                   col = colour, labels = label)
  }
  draw_axis(1, scale$xlim)
  draw_axis(2, c(0, max(h$counts)), integer = TRUE)
  graphics::box()
  graphics::title(main = main, cex.main = cex_main, xlab = "test statistic",
                  ylab = "permuted copies")
}

# The x range of the null panel. The observed statistic is on the scale
# (side 0) unless including it would leave the null distribution less than
# two fifths of the axis; then the axis covers the null only and `side` says
# whether the statistic lies beyond its right (1) or left (-1) end.
null_scale <- function(null, statistic) {
  span <- range(null)
  width <- diff(span)
  if (!is.finite(width) || width == 0) width <- max(abs(span[1]) * 0.1, 1)
  side <- 0
  if (is.finite(statistic)) {
    whole <- max(span[2], statistic) - min(span[1], statistic)
    if (whole > 2.5 * width) side <- if (statistic > span[2]) 1 else -1
  }
  if (side == 0 && is.finite(statistic)) span <- range(span, statistic)
  pad <- 0.06 * max(diff(span), width)
  xlim <- c(span[1] - pad, span[2] + pad)
  # Room for the arrow and its label at the edge the statistic lies beyond.
  if (side > 0) xlim[2] <- xlim[2] + 0.25 * diff(xlim)
  if (side < 0) xlim[1] <- xlim[1] - 0.25 * diff(xlim)
  list(xlim = xlim, side = side)
}

# At most `most` ranks of 1..L, evenly spaced and always with both ends.
thinned_ranks <- function(L, most = 4000) {
  if (L <= most) return(seq_len(L))
  unique(round(seq(1, L, length.out = most)))
}
