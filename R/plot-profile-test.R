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
#' The figure is laid out for the device it is drawn on, from a journal's
#' single column (3.5 inches wide) to a page: text sizes are chosen in
#' points from the device's size (titles 8 to 10 pt, axis titles and tick
#' labels 7.5 to 9.5 pt, the legend and the statistic's label 7 to 8.5 pt),
#' the margins are made to hold the labels, and a title or axis title too
#' long for its room is broken into two lines or replaced by a shorter
#' wording ("Bray-Curtis x 100" for "Bray-Curtis dissimilarity x 100").
#' The axes carry as many tick labels as fit.
#'
#' When the observed statistic lies so far from the null distribution that
#' drawing both on one scale would squash the histogram into a sliver (the
#' null would fill less than two fifths of the axis), the axis covers the
#' null distribution only and the observed statistic is an arrow at the
#' panel's edge, pointing off the scale and labelled with its value. The
#' histogram is scaled to leave room above its bars for that label.
#'
#' Very long profiles are drawn at a few thousand evenly spaced ranks (the
#' profiles are sorted, so this changes nothing that can be seen), and an
#' envelope computed at a subset of the ranks (`x$ranks`) is drawn at those
#' ranks. The envelope is at least 0.05 inch thick, so that it still shows
#' at hundreds of samples, where it is narrower than a line. The legend
#' sits inside the left panel, in a corner the curves leave empty.
#'
#' @param x a result of [profileTest()].
#' @param main the titles of the two panels (recycled to two; `NA` or `""`
#'   for none).
#' @param xlab,ylab the axis titles of the two panels (recycled to two);
#'   `NULL` for the defaults.
#' @param col colours, by name or in this order: `observed` (the observed
#'   profile and statistic), `expected` (the expected profile), `envelope`
#'   (the envelope's band), `bounds` (its dashed bounds) and `null` (the
#'   histogram's bars); those not given keep their defaults.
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
#'   r <- profileTest(dune, expected = 99, null = 99)
#'   r
#'   plot(r)
#'   plot(r, main = c("dune", ""), col = c(observed = "black"), cex = 1.1,
#'        family = "serif")
#' })
#' @export
plot.profileTest <- function(x, main = c("Dissimilarity profile",
                                         "Null distribution"),
                             xlab = NULL, ylab = NULL, col = NULL, cex = 1, ...) {
  defaults <- is.null(main) || identical(main, c("Dissimilarity profile",
                                                 "Null distribution"))
  main <- if (is.null(main)) c(NA, NA) else rep_len(as.character(main), 2L)
  main_candidates <- if (defaults) {
    list(c("Dissimilarity profile", "Profile"), c("Null distribution", "Null"))
  } else {
    as.list(main)
  }
  xlab <- if (is.null(xlab)) {
    list(c("rank of the pair", "rank"), c("test statistic", "statistic"))
  } else {
    as.list(rep_len(as.character(xlab), 2L))
  }
  ylab <- if (is.null(ylab)) {
    list(plot_dissimilarity_label(x), c("permuted copies", "copies"))
  } else {
    as.list(rep_len(as.character(ylab), 2L))
  }
  colours <- plot_colours(col, profile_style)
  own <- list(mfrow = c(1, 2), cex = 1, las = 1, font.main = 1, xpd = FALSE,
              mai = graphics::par("mai"))
  old <- graphics::par(plot_par(own, list(...)))
  on.exit(graphics::par(old))
  record_start("profileTest")
  on.exit(record_end(), add = TRUE, after = FALSE)
  sizes <- plot_text_sizes(cex)
  frame <- profile_frames(x, main_candidates, xlab, ylab, sizes)
  draw_profile_panel(x, frame[[1]], colours, sizes)
  draw_null_panel(x, frame[[2]], colours, sizes)
  invisible(x)
}

# The least thickness of the envelope's band, in inches.
envelope_in <- 0.05

# Colours and line styles of the profile panel, chosen to stay apart in
# greyscale: a thick mid-tone observed line, a thin black expected line and
# a light grey band with dashed dark bounds; mid-grey bars.
profile_style <- c(observed = "#D55E00", expected = "black",
                   envelope = "grey80", bounds = "grey35", null = "grey75")

# The margins of the two panels, in inches, with the titles and axis titles
# fitted to them: both panels have the same top and bottom margins, so that
# their plot regions line up. An empty or NA title takes no room.
profile_frames <- function(x, main, xlab, ylab, sizes) {
  din <- graphics::par("din")
  W <- din[1] / 2
  H <- din[2]
  has_main <- vapply(main, function(m) !all(is.na(m) | m == ""), TRUE)
  title_room <- W - 0.1
  top <- 0.08 + max(0, vapply(which(has_main), function(k) {
    title_in(main[[k]], title_room, sizes$title) + 0.06
  }, 0))
  profile_lim <- profile_ylim(x)
  null_counts <- null_histogram(x)$counts
  widest <- c(widest_tick(c(profile_lim[1], profile_lim[2] + 0.7 * diff(profile_lim)),
                          sizes$tick),
              widest_tick(c(0, max(null_counts, 1)), sizes$tick, integer = TRUE))
  right <- 0.08
  x_title_depth <- rep(line_in(sizes$label), 2)
  for (pass in 1:2) {
    bottom <- 0.05 + max(x_title_depth) + label_gap_in + x_axis_in(sizes$tick)
    along_y <- H - top - bottom
    y_titles <- lapply(1:2, function(k) fit_axis_title(ylab[[k]], along_y, sizes$label))
    left <- vapply(1:2, function(k) {
      0.05 + y_titles[[k]]$depth + label_gap_in + widest[k] + tick_gap_in + tick_in
    }, 0)
    x_titles <- lapply(1:2, function(k) {
      fit_axis_title(xlab[[k]], W - left[k] - right, sizes$label)
    })
    x_title_depth <- vapply(x_titles, function(t) t$depth, 0)
  }
  lapply(1:2, function(k) {
    list(mai = c(bottom, left[k], top, right), main = main[[k]],
         has_main = has_main[k], title_room = title_room,
         xlab = x_titles[[k]], ylab = y_titles[[k]],
         x_title_at = x_axis_in(sizes$tick) + label_gap_in,
         y_title_at = widest[k] + tick_gap_in + tick_in + label_gap_in)
  })
}

# The y range of the profile panel.
profile_ylim <- function(x) {
  ylim <- range(x$observed, x$expected, x$envelope, finite = TRUE)
  if (diff(ylim) == 0) ylim <- ylim + c(-1, 1)
  ylim[2] <- ylim[2] + 0.04 * diff(ylim)
  ylim
}

# A panel's title, axes and axis titles, in the margins `frame` made.
draw_panel_frame <- function(frame, xlim, ylim, sizes, integer_x, integer_y) {
  draw_axis(1, xlim, sizes$tick, integer = integer_x)
  draw_axis(2, ylim, sizes$tick, integer = integer_y)
  graphics::box(lwd = lwd_of(1))
  if (frame$has_main) {
    box <- region_in()
    centre <- mean(box[1:2])
    fig <- graphics::par("fig")[1:2] * graphics::par("din")[1]
    room <- 2 * min(centre - fig[1], fig[2] - centre) - 0.1
    draw_title(frame$main, centre, graphics::par("din")[2] - 0.08, room, sizes$title)
  }
  draw_axis_title(1, frame$xlab, frame$x_title_at, sizes$label)
  draw_axis_title(2, frame$ylab, frame$y_title_at, sizes$label)
}

draw_profile_panel <- function(x, frame, colours, sizes) {
  L <- length(x$observed)
  ranks <- x$ranks
  at <- thinned_ranks(L)
  env <- thinned_ranks(length(ranks))
  ylim <- profile_ylim(x)
  xlim <- c(1, max(L, 2))
  graphics::par(mai = frame$mai)
  graphics::plot.new()
  graphics::plot.window(xlim = xlim, ylim = ylim)
  # The legend goes where the curves leave room: a sorted profile is low on
  # the left and high on the right, so the upper left corner, else the lower
  # right one, else above the curves with the y range raised to make room.
  curve_x <- c(at, at, ranks[env], ranks[env])
  curve_y <- c(x$observed[at], x$expected[at], x$envelope[1, env],
               x$envelope[2, env])
  widths <- lwd_of(c(2.2, 1.2, 0.8))
  legend_args <- list(
    bty = "n", cex = sizes$small, seg.len = 1.8, x.intersp = 0.6, y.intersp = 1.1,
    legend = c("observed", "expected", "95% envelope"),
    col = c(colours[["observed"]], colours[["expected"]], colours[["bounds"]]),
    lwd = widths, lty = c(1, 1, 2),
    fill = c(NA, NA, colours[["envelope"]]), border = NA,
    text.col = graphics::par("col"))
  # Smaller in a panel too narrow for it, down to 7 points.
  box <- do.call(graphics::legend, c(list("topleft", plot = FALSE), legend_args))$rect
  share <- box$w / diff(graphics::par("usr")[1:2])
  if (share > 0.92) {
    legend_args$cex <- max(legend_args$cex * 0.92 / share, 7 / graphics::par("ps"))
  }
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
    graphics::plot.window(xlim = xlim, ylim = ylim)
    spot <- "topleft"
  }
  band_x <- ranks[env]
  lower <- x$envelope[1, env]
  upper <- x$envelope[2, env]
  graphics::polygon(c(band_x, rev(band_x)), c(lower, rev(upper)),
                    col = colours[["envelope"]], border = NA)
  # A stroke along the band's middle keeps it 0.05 inch thick where it is
  # narrower than that (at hundreds of samples, the envelope is narrower
  # than a line). Line widths are in 96ths of an inch.
  graphics::lines(band_x, (lower + upper) / 2, col = colours[["envelope"]],
                  lwd = envelope_in * 96, lend = 1)
  record_polyline("envelope", band_x, (lower + upper) / 2, colours[["envelope"]],
                  envelope_in * 96)
  graphics::lines(band_x, lower, col = colours[["bounds"]], lty = 2, lwd = widths[3])
  graphics::lines(band_x, upper, col = colours[["bounds"]], lty = 2, lwd = widths[3])
  graphics::lines(at, x$expected[at], col = colours[["expected"]], lwd = widths[2])
  graphics::lines(at, x$observed[at], col = colours[["observed"]], lwd = widths[1])
  few <- thinned_ranks(length(at), 400)
  record_polyline("bounds", band_x[thinned_ranks(length(env), 400)],
                  lower[thinned_ranks(length(env), 400)], colours[["bounds"]], widths[3])
  record_polyline("bounds", band_x[thinned_ranks(length(env), 400)],
                  upper[thinned_ranks(length(env), 400)], colours[["bounds"]], widths[3])
  record_polyline("expected", at[few], x$expected[at][few], colours[["expected"]], widths[2])
  record_polyline("observed", at[few], x$observed[at][few], colours[["observed"]], widths[1])
  draw_panel_frame(frame, c(0, L), ylim, sizes, integer_x = TRUE, integer_y = FALSE)
  drawn <- do.call(graphics::legend, c(list(spot, inset = c(0.02, 0.01)), legend_args))
  r <- drawn$rect
  record_text("legend", paste(legend_args$legend, collapse = "\n"),
              data.frame(xl = inch_x(r$left), xr = inch_x(r$left + r$w),
                         yb = inch_y(r$top - r$h), yt = inch_y(r$top)),
              legend_args$cex, legend_args$text.col)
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

# The histogram of the finite null statistics.
null_histogram <- function(x) {
  null <- x$null[is.finite(x$null)]
  if (!length(null)) null <- 0
  bins <- min(30, max(8, ceiling(sqrt(length(null)))))
  breaks <- pretty(null, n = bins)
  if (length(breaks) < 2) breaks <- c(null[1] - 0.5, null[1] + 0.5)
  graphics::hist(null, breaks = breaks, plot = FALSE)
}

draw_null_panel <- function(x, frame, colours, sizes) {
  null <- x$null[is.finite(x$null)]
  s <- x$statistic
  scale <- null_scale(null, s)
  h <- null_histogram(x)
  top_count <- max(h$counts, 1)
  graphics::par(mai = frame$mai)
  graphics::plot.new()
  pin <- graphics::par("pin")
  value <- format(s, digits = 4)
  p <- sprintf("p = %s", format(x$p.value, digits = 3))
  label <- if (scale$side == 0) {
    sprintf("observed\n%s\n%s", value, p)
  } else {
    sprintf("observed\n%s\n(off the scale)\n%s", value, p)
  }
  # The label stands above the bars, beside the statistic's line or above
  # its arrow: a band at the panel's top is kept free of bars for it.
  cex <- sizes$small
  room_w <- if (scale$side == 0) 0.48 * pin[1] else pin[1] - 0.08
  if (text_w(label, cex) > room_w) {
    cex <- max(cex * room_w / text_w(label, cex), 7 / graphics::par("ps"))
  }
  label_h <- text_h(label, cex)
  arrow_in <- if (scale$side == 0) 0 else 0.14
  band_in <- label_h + 0.25 * text_h("M", cex) + 0.06 + arrow_in + 0.06
  free <- min(band_in / pin[2], 0.65)
  ylim <- c(0, max(top_count * 1.1, top_count / (1 - free)))
  graphics::plot.window(xlim = scale$xlim, ylim = ylim, yaxs = "i")
  graphics::rect(h$breaks[-length(h$breaks)], 0, h$breaks[-1], h$counts,
                 col = colours[["null"]], border = "white", lwd = lwd_of(0.5))
  bars <- h$counts > 0
  record_marks("bar", h$breaks[-length(h$breaks)][bars], h$breaks[-1][bars], 0,
               h$counts[bars], colours[["null"]])
  usr <- graphics::par("usr")
  box <- region_in()
  colour <- colours[["observed"]]
  label_top <- box[4] - 0.05
  if (scale$side == 0) {
    graphics::abline(v = s, col = colour, lwd = lwd_of(2))
    record_lines("statistic", s, usr[3], s, usr[4], colour, lwd_of(2))
    # Beside the line, on the side with more room, towards the middle.
    X <- inch_x(s)
    w <- text_w(label, cex)
    pad <- 0.04 + lwd_of(2) / 96 / 2
    right <- (box[2] - X) < (X - box[1])
    put_text(if (right) X - pad else X + pad, label_top, label, cex,
             adj = c(if (right) 1 else 0, 1), col = text_colour(colour),
             role = "statistic")
  } else {
    # An arrow at the edge the statistic lies beyond, with its value above.
    dx_in <- pin[1]
    tip <- if (scale$side > 0) box[2] - 0.015 * dx_in else box[1] + 0.015 * dx_in
    tail <- tip - scale$side * max(0.22 * dx_in, 0.2)
    arrow_y <- label_top - label_h - 0.25 * text_h("M", cex) - 0.05 - 0.05
    graphics::arrows(user_x(tail), user_y(arrow_y), user_x(tip), user_y(arrow_y),
                     length = 0.07, lwd = lwd_of(2), col = colour)
    record_lines("arrow", user_x(tail), user_y(arrow_y), user_x(tip), user_y(arrow_y),
                 colour, lwd_of(2))
    put_text(tip, label_top, label, cex, adj = c(if (scale$side > 0) 1 else 0, 1),
             col = text_colour(colour), role = "statistic")
  }
  draw_panel_frame(frame, scale$xlim, c(0, top_count), sizes,
                   integer_x = FALSE, integer_y = TRUE)
}

# The x range of the null panel. The observed statistic is on the scale
# (side 0) unless including it would leave the null distribution less than
# two fifths of the axis; then the axis covers the null only and `side` says
# whether the statistic lies beyond its right (1) or left (-1) end.
null_scale <- function(null, statistic) {
  if (!length(null)) null <- 0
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
  # Room for the arrow at the edge the statistic lies beyond.
  if (side > 0) xlim[2] <- xlim[2] + 0.25 * diff(xlim)
  if (side < 0) xlim[1] <- xlim[1] - 0.25 * diff(xlim)
  list(xlim = xlim, side = side)
}

# At most `most` ranks of 1..L, evenly spaced and always with both ends.
thinned_ranks <- function(L, most = 4000) {
  if (L <= most) return(seq_len(L))
  unique(round(seq(1, L, length.out = most)))
}
