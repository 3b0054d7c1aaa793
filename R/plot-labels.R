# Placing labels on a plot without collisions: items spread along a line
# (group marks and numbers under a band) and labels beside point marks
# that must cross no line, mark or other label (the p-values of a tree's
# nodes). Plain geometry in the caller's units; nothing here draws.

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

# Places a label of size w[i] x h[i] (user units) next to the mark at
# (x[i], y[i]) of radii rx, ry, so that it crosses no segment (axis-aligned,
# columns x0, y0, x1, y1), no mark and no label placed before it, and stays
# inside `region` (x from, x to, y from, y to). Of the places around the
# mark (centred above it, which is free at the root, which has no stem
# above it; beside it above the bar, on the side away from the sibling
# (`away`: -1 left, 1 right, 0 either) or the other; below the bar; a
# little higher beside the stem; half a label further out along the bar)
# the free one nearest to the mark is taken, distances measured in inches
# (`per_in`: user units per inch across and up), so that a label never
# stands far from its node. Labels are placed in `order`, each at least
# `between` (x, y) from the others. Where no place is free, `clear` is
# FALSE and, with `drop`, the label takes no place (its box is NA) and
# hinders none placed after it; without, the place that does least harm
# is taken (a crossed line before a covered mark, before a covered
# label). Returns the boxes (xl, xr, yb, yt) and `clear`.
place_labels <- function(x, y, w, h, away, segments, rx, ry, region,
                         gap = c(rx, ry) / 2, order = seq_along(x),
                         between = c(0, 0), per_in = c(1, 1), drop = FALSE) {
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
  preference <- c(1, 1, 1, 2, 1.2, 1.2, 2.2, 2.2, 1.4, 1.4, 1.5, 1.5)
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
      along(side[1], 0), along(side[2], 0))
    hits <- apply(candidates, 1, function(b) {
      outside <- b[1] < region[1] || b[2] > region[2] ||
        b[3] < region[3] || b[4] > region[4]
      # A crossed line still leaves a label readable on its white patch;
      # a covered mark or label does not.
      outside * 1000 + sum(box_hits(b, seg)) + 10 * sum(box_hits(b, marks)) +
        100 * sum(box_hits(b + apart, boxes))
    })
    # The nearest free place, places below the bar or higher up counted a
    # little further than they are; among places as near, the first listed.
    centre_x <- (candidates[, 1] + candidates[, 2]) / 2 - x[i]
    centre_y <- (candidates[, 3] + candidates[, 4]) / 2 - y[i]
    distance <- sqrt((centre_x / per_in[1])^2 + (centre_y / per_in[2])^2)
    distance <- distance * preference * (1 + 0.01 * seq_len(nrow(candidates)))
    free <- which(hits == 0)
    clear <- length(free) > 0
    if (clear) {
      best <- free[which.min(distance[free])]
    } else if (drop) {
      out[i, ] <- list(NA_real_, NA_real_, NA_real_, NA_real_, FALSE)
      next
    } else {
      best <- which.min(hits)
    }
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
