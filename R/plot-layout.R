# The layer under both plots: text sizes in points chosen for the device,
# text that fits the room it is given (on one line, wrapped or shortened),
# and a record of every piece of text, line and mark drawn, in inches from
# the device's lower left corner, so that the layout can be checked by
# code: the last plot's record is returned by plot_layout().

# Text sizes for the current device, as `cex` values (with par(cex = 1)).
# In points they grow with the device, from a journal's single column
# (3.5 x 2.5 in, and any device at most that wide) to a page (about 7 x 5
# in and more): titles 8 to 10, axis titles 7.5 to 9.5, tick labels 7.5 to
# 9, small text (legends, p-values, group numbers) 7 to 8.5. `scale` (the
# plots' `cex` argument) multiplies them all.
plot_text_sizes <- function(scale = 1) {
  din <- graphics::par("din")
  grow <- min(max((min(din[1] / 7, din[2] / 5) - 0.5) / 0.6, 0), 1)
  pt <- c(title = 8 + 2 * grow, label = 7.5 + 2 * grow, tick = 7.5 + 1.5 * grow,
          small = 7 + 1.5 * grow) * scale
  as.list(pt / graphics::par("ps"))
}

# The height of a line of text at size `cex`, in inches, as text() spaces
# the lines of a label.
line_in <- function(cex) {
  cex * graphics::par("cin")[2] * graphics::par("lheight")
}

text_w <- function(label, cex, font = graphics::par("font")) {
  graphics::strwidth(label, units = "inches", cex = cex, font = font)
}

text_h <- function(label, cex, font = graphics::par("font")) {
  graphics::strheight(label, units = "inches", cex = cex, font = font)
}

# The first of `candidates` that fits `width` inches at size `cex`: on one
# line, else (where `lines` allows) broken into two lines at the space that
# leaves the wider line narrowest, else the last candidate shortened with
# "...". A label given as several candidates goes from the longest wording
# to the shortest; every wording is tried on one line before any is broken,
# unless `wrap_first`, where each is tried on one line and then on two
# before the next.
fit_text <- function(candidates, width, cex, lines = 2L,
                     font = graphics::par("font"), wrap_first = FALSE) {
  candidates <- as.character(candidates)
  fits <- function(t) max(text_w(t, cex, font)) <= width
  wrapped <- function(t) {
    if (lines < 2L) return(NULL)
    two <- two_lines(t, cex, font, width)
    if (!is.null(two) && fits(two)) two else NULL
  }
  if (wrap_first) {
    for (t in candidates) {
      if (fits(t)) return(t)
      two <- wrapped(t)
      if (!is.null(two)) return(two)
    }
  } else {
    for (t in candidates) if (fits(t)) return(t)
    for (t in candidates) {
      two <- wrapped(t)
      if (!is.null(two)) return(two)
    }
  }
  shorten_labels(candidates[length(candidates)], width, cex, font)
}

# `text` broken into two lines, or NULL where it has no space: at the
# space after a comma or colon that leaves the wider line narrowest,
# where such a break fits `width` inches, else at the space that leaves
# the wider line narrowest.
two_lines <- function(text, cex, font = graphics::par("font"), width = Inf) {
  words <- strsplit(text, " ", fixed = TRUE)[[1]]
  if (length(words) < 2L) return(NULL)
  options <- vapply(seq_len(length(words) - 1L), function(k) {
    paste(paste(words[seq_len(k)], collapse = " "),
          paste(words[-seq_len(k)], collapse = " "), sep = "\n")
  }, "")
  widest <- vapply(options, function(t) text_w(t, cex, font), 0)
  punctuated <- grepl("[,:;]$", words[-length(words)]) & widest <= width
  if (any(punctuated)) {
    options <- options[punctuated]
    widest <- widest[punctuated]
  }
  options[which.min(widest)]
}

# Labels no wider than `width` inches at size `cex`: a longer one keeps as
# many of its first characters as fit, followed by "...".
shorten_labels <- function(labels, width, cex, font = graphics::par("font")) {
  wide <- function(t) text_w(t, cex, font)
  for (k in which(wide(labels) > width)) {
    chars <- strsplit(gsub("\n", " ", labels[k]), "")[[1]]
    # The longest prefix that fits, found by halving.
    lo <- 0L
    hi <- length(chars)
    while (lo < hi) {
      mid <- (lo + hi + 1L) %/% 2L
      if (wide(paste0(paste(chars[seq_len(mid)], collapse = ""), "...")) <= width) {
        lo <- mid
      } else {
        hi <- mid - 1L
      }
    }
    labels[k] <- paste0(paste(chars[seq_len(max(lo, 1L))], collapse = ""), "...")
  }
  labels
}

# Conversions between the current plot's user coordinates and inches from
# the device's lower left corner.
user_x <- function(X) graphics::grconvertX(X, "inches", "user")
user_y <- function(Y) graphics::grconvertY(Y, "inches", "user")
inch_x <- function(x) graphics::grconvertX(x, "user", "inches")
inch_y <- function(y) graphics::grconvertY(y, "user", "inches")

# The plot region of the current plot, in inches: left, right, bottom, top.
region_in <- function() {
  usr <- graphics::par("usr")
  c(inch_x(usr[1:2]), inch_y(usr[3:4]))
}

plot_record <- new.env(parent = emptyenv())

# Starts the record of a plot on the current device.
record_start <- function(kind) {
  plot_record$current <- list(kind = kind, din = graphics::par("din"),
                              ps = graphics::par("ps"),
                              text = list(), lines = list(), marks = list())
}

# Ends the record and keeps it as the last plot's.
record_end <- function() {
  r <- plot_record$current
  bind <- function(parts, empty) if (length(parts)) do.call(rbind, parts) else empty
  layout <- list(
    kind = r$kind, din = r$din,
    text = bind(r$text, data.frame(role = character(0), label = character(0),
                                   xl = numeric(0), xr = numeric(0),
                                   yb = numeric(0), yt = numeric(0),
                                   pt = numeric(0), col = character(0),
                                   family = character(0), node = integer(0),
                                   stringsAsFactors = FALSE)),
    lines = bind(r$lines, data.frame(role = character(0), x0 = numeric(0),
                                     y0 = numeric(0), x1 = numeric(0),
                                     y1 = numeric(0), col = character(0),
                                     lwd = numeric(0), node = integer(0),
                                     stringsAsFactors = FALSE)),
    marks = bind(r$marks, data.frame(role = character(0), xl = numeric(0),
                                     xr = numeric(0), yb = numeric(0),
                                     yt = numeric(0), col = character(0),
                                     pattern = character(0), node = integer(0),
                                     stringsAsFactors = FALSE)))
  plot_record$last <- layout
  plot_record$current <- NULL
  invisible(layout)
}

# The layout of the last plot drawn by plot.profileTest() or
# plot.profileClusters(): its device size in inches (`din`), and data
# frames of the text drawn (`text`: each label's box in inches from the
# device's lower left corner, its size in points, colour and font family),
# of the lines (`lines`: segments in inches) and of the marks and filled
# areas (`marks`: boxes in inches, with the fill's pattern), each with a
# role. A tested node's mark, its p-value and the leader between them
# carry the node's merge index (`node`, NA elsewhere), so that each label
# can be matched with its mark.
plot_layout <- function() plot_record$last

# Draws `labels` at (X, Y), in inches from the device's lower left corner,
# placed by `adj` as text() places them, turned a quarter to the left when
# `srt` is 90, and records their boxes. The box reaches a quarter of a
# capital's height below the text, for descenders.
put_text <- function(X, Y, labels, cex, adj = c(0.5, 0.5), srt = 0,
                     col = graphics::par("col"), font = graphics::par("font"),
                     role = "text", node = NA_integer_) {
  if (is.call(labels) || is.name(labels)) labels <- as.expression(labels)
  m <- length(labels)
  if (!m) return(invisible(NULL))
  X <- rep_len(X, m)
  Y <- rep_len(Y, m)
  col <- rep_len(col, m)
  graphics::text(user_x(X), user_y(Y), labels, cex = cex, adj = adj, srt = srt,
                 col = col, font = font, xpd = NA)
  w <- text_w(labels, cex, font)
  h <- text_h(labels, cex, font)
  descent <- 0.25 * text_h("M", cex, font)
  if (srt == 90) {
    box <- data.frame(xl = X - (1 - adj[2]) * h, xr = X + adj[2] * h + descent,
                      yb = Y - adj[1] * w, yt = Y + (1 - adj[1]) * w)
  } else {
    box <- data.frame(xl = X - adj[1] * w, xr = X + (1 - adj[1]) * w,
                      yb = Y - adj[2] * h - descent, yt = Y + (1 - adj[2]) * h)
  }
  record_text(role, labels, box, cex, col, node)
  invisible(box)
}

# Records text boxes (columns xl, xr, yb, yt in inches) drawn at `cex`,
# with the tree nodes they belong to, if any.
record_text <- function(role, labels, box, cex, col = graphics::par("col"),
                        node = NA_integer_) {
  if (is.null(plot_record$current)) return(invisible(NULL))
  m <- nrow(box)
  if (is.expression(labels)) {
    labels <- vapply(labels, function(e) paste(deparse(e), collapse = ""), "")
  }
  part <- data.frame(role = rep_len(role, m), label = rep_len(as.character(labels), m),
                     xl = box$xl, xr = box$xr, yb = box$yb, yt = box$yt,
                     pt = cex * graphics::par("ps"), col = rep_len(as.character(col), m),
                     family = graphics::par("family"),
                     node = rep_len(as.integer(node), m), stringsAsFactors = FALSE)
  plot_record$current$text[[length(plot_record$current$text) + 1L]] <- part
  invisible(NULL)
}

# Records segments given in user coordinates, with the tree nodes they
# belong to, if any.
record_lines <- function(role, x0, y0, x1, y1, col = graphics::par("col"),
                         lwd = graphics::par("lwd"), node = NA_integer_) {
  if (is.null(plot_record$current) || !length(x0)) return(invisible(NULL))
  m <- length(x0)
  part <- data.frame(role = role, x0 = inch_x(x0), y0 = inch_y(y0),
                     x1 = inch_x(x1), y1 = inch_y(y1),
                     col = rep_len(as.character(col), m), lwd = rep_len(lwd, m),
                     node = rep_len(as.integer(node), m), stringsAsFactors = FALSE)
  plot_record$current$lines[[length(plot_record$current$lines) + 1L]] <- part
  invisible(NULL)
}

# Records a polyline in user coordinates as its segments.
record_polyline <- function(role, x, y, col = graphics::par("col"),
                            lwd = graphics::par("lwd")) {
  k <- length(x)
  if (k < 2L) return(invisible(NULL))
  record_lines(role, x[-k], y[-k], x[-1], y[-1], col, lwd)
}

# Records boxes (marks, bars, filled areas) given in user coordinates, as
# far as they show: with `clip`, cut to the plot region. `pattern` is the
# fill's pattern ("solid", or a hatching), `node` the tree node of a mark.
record_marks <- function(role, xl, xr, yb, yt, col = NA, clip = TRUE,
                         pattern = "solid", node = NA_integer_) {
  if (is.null(plot_record$current) || !length(xl)) return(invisible(NULL))
  m <- length(xl)
  left <- pmin(xl, xr)
  right <- pmax(xl, xr)
  bottom <- pmin(yb, yt)
  top <- pmax(yb, yt)
  if (clip) {
    usr <- graphics::par("usr")
    left <- pmax(left, usr[1])
    right <- pmin(right, usr[2])
    bottom <- pmax(bottom, usr[3])
    top <- pmin(top, usr[4])
  }
  part <- data.frame(role = role, xl = inch_x(left), xr = inch_x(right),
                     yb = inch_y(bottom), yt = inch_y(top),
                     col = rep_len(as.character(col), m),
                     pattern = rep_len(as.character(pattern), m),
                     node = rep_len(as.integer(node), m), stringsAsFactors = FALSE)
  plot_record$current$marks[[length(plot_record$current$marks) + 1L]] <- part
  invisible(NULL)
}

# The graphical parameters a plot sets for itself, with the caller's
# (the plots' `...`) on top, for par(); `lwd` scales every line the
# plots draw.
plot_par <- function(own, dots) {
  if (length(dots) && (is.null(names(dots)) || any(names(dots) == ""))) {
    stop_argument("plot", NULL, "the arguments in '...' must be named graphical parameters (see ?par)")
  }
  own[names(dots)] <- dots
  own
}

# Line widths scaled by the caller's `lwd`.
lwd_of <- function(lwd) lwd * graphics::par("lwd")
