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
# columns x0, y0, x1, y1), no mark and no label placed before it, stays
# inside `region` (x from, x to, y from, y to), and is read as its own
# mark's: no other mark comes within `apart_ratio` times the distance from
# the label to its own. The places tried first are those around the mark
# where a label reads best: centred above it (which is free at the root,
# which has no stem above it); beside it above the bar, on the side away
# from the sibling (`away`: -1 left, 1 right, 0 either) or the other;
# below the bar; a little higher beside the stem; half a label further
# out along the bar. Where `reach` > 0, places on a grid around the mark
# (steps of a quarter of the label's width and a third of its height, out
# to `reach` labels' widths and heights from it) are tried too, counted a
# little further than they are, so that a label moves aside or up
# (staggered with its neighbours') where the first places are taken. Of
# the free places the nearest to the mark is taken, distances measured in
# inches (`per_in`: user units per inch across and up), so that a label
# never stands far from its node.
#
# Where `lead` > 0 (inches), a label that finds no such place may stand
# further out, on a grid out to twice `reach`, joined to its mark by a
# leader: a straight line from the mark's edge to the label's nearest
# point, at least `lead` long, that crosses no branch, no other mark, no
# other label and no other leader (nor does any label placed later cross
# it). Labels are placed in `order`, each at least `between` (x, y) from
# the others; with `drop`, a label that finds no free place then has the
# labels placed before it moved, one at a time, to another of their free
# places where that frees one for it. Where no place is free, `clear` is
# FALSE and, with `drop`, the label takes no place (its box is NA) and
# hinders none placed after it; without, the place that does least harm
# is taken (a crossed line before a covered mark, before a covered label).
# Returns the boxes (xl, xr, yb, yt), `clear`, and the leaders (lx0, ly0,
# lx1, ly1; NA for a label without one).
place_labels <- function(x, y, w, h, away, segments, rx, ry, region,
                         gap = c(rx, ry) / 2, order = seq_along(x),
                         between = c(0, 0), per_in = c(1, 1), drop = FALSE,
                         reach = 0, apart_ratio = 2, lead = 0) {
  m <- length(x)
  w <- rep_len(w, m)
  h <- rep_len(h, m)
  away <- rep_len(away, m)
  marks <- list(x = x, y = y, box = cbind(x - rx, x + rx, y - ry, y + ry))
  seg <- cbind(pmin(segments$x0, segments$x1), pmax(segments$x0, segments$x1),
               pmin(segments$y0, segments$y1), pmax(segments$y0, segments$y1))
  score <- function(i, far = FALSE) {
    candidates <- label_places(x[i], y[i], w[i], h[i], away[i], rx, ry, gap,
                               reach, far = far)
    score_places(candidates, i, marks, seg, region, c(rx, ry), per_in,
                 apart_ratio, lead)
  }
  places <- lapply(seq_len(m), score)
  # The places further out are scored only for a label that needs them.
  far <- if (lead > 0 && reach > 0) function(i) score(i, far = TRUE)
  # Labels keep `between` (x, y) from each other, so that two never read
  # as one.
  apart <- c(-between[1], between[1], -between[2], between[2])
  # A leader ends at least 0.1 inch from any other label.
  room <- 0.1 * per_in
  placed <- assign_places(places, order, apart, drop, room, far)
  if (drop) placed <- repair_places(placed, places, order, apart, room)
  data.frame(xl = placed$boxes[, 1], xr = placed$boxes[, 2],
             yb = placed$boxes[, 3], yt = placed$boxes[, 4], clear = placed$clear,
             lx0 = placed$leads[, 1], ly0 = placed$leads[, 2],
             lx1 = placed$leads[, 3], ly1 = placed$leads[, 4])
}

# The score of each candidate place (rows of xl, xr, yb, yt) of label i
# before any label is placed: its distance from the mark in inches, times
# the place's preference, and the harm it does (`hits`): a line, a mark,
# the region's edge, or a branch between it and its mark. `free` lists
# the places that do none and where no other mark is as near as
# `apart_ratio` times its own, nearest first; `lead` those that do none
# and take a leader (see place_labels()), with the leaders (`leader`:
# x0, y0, x1, y1 from the mark's edge to the box).
score_places <- function(candidates, i, marks, seg, region, radii, per_in,
                         apart_ratio, lead = 0) {
  x <- marks$x
  y <- marks$y
  centre_x <- (candidates[, 1] + candidates[, 2]) / 2 - x[i]
  centre_y <- (candidates[, 3] + candidates[, 4]) / 2 - y[i]
  distance <- sqrt((centre_x / per_in[1])^2 + (centre_y / per_in[2])^2)
  distance <- distance * attr(candidates, "preference")
  outside <- candidates[, 1] < region[1] | candidates[, 2] > region[2] |
    candidates[, 3] < region[3] | candidates[, 4] > region[4]
  # A crossed line still leaves a label readable on its white patch;
  # a covered mark or label does not.
  hits <- outside * 1000 + boxes_hit(candidates, seg) +
    10 * boxes_hit(candidates, marks$box)
  # Nor may a line stand between the label and its mark: the way from
  # the mark to the box's nearest point crosses no branch.
  hits <- hits + 0.5 * sight_blocked(x[i], y[i], candidates, seg, radii)
  # How near the box comes to each mark, in inches: any other mark (of
  # those elsewhere; one on top of it is no other place) must be clearly
  # farther than its own, or the label could be read as that mark's.
  near <- box_to_points(candidates, x, y, per_in)
  own <- near[, i]
  elsewhere <- x != x[i] | y != y[i]
  other <- if (any(elsewhere)) apply(near[, elsewhere, drop = FALSE], 1, min) else Inf
  clear <- hits == 0 & other > apart_ratio * own & !attr(candidates, "lead_only")
  leader <- mark_leaders(x[i], y[i], candidates, radii, per_in)
  long <- sqrt(((leader[, 3] - leader[, 1]) / per_in[1])^2 +
                 ((leader[, 4] - leader[, 2]) / per_in[2])^2) >= lead
  # A leader crosses no other mark, and keeps off every branch, its own
  # mark's bar and stem too (it would read as part of the tree): the lines
  # are taken 0.008 inch thick.
  others <- marks$box[elsewhere, , drop = FALSE]
  thick <- seg + rep(c(-1, 1, -1, 1) * 0.008 * per_in[c(1, 1, 2, 2)], each = nrow(seg))
  lead_ok <- lead > 0 & hits == 0 & !clear & long
  lead_ok[lead_ok] <- !leaders_cross_boxes(leader[lead_ok, , drop = FALSE],
                                           rbind(others, thick))
  list(box = candidates, distance = distance, hits = hits,
       free = which(clear)[order(distance[clear])],
       lead = which(lead_ok)[order(distance[lead_ok])], leader = leader)
}

# The leaders from the mark at (x, y) of radii `radii` to each box (rows of
# xl, xr, yb, yt): from the mark's edge, towards the box's nearest point,
# to that point.
mark_leaders <- function(x, y, boxes, radii, per_in) {
  px <- pmin(pmax(x, boxes[, 1]), boxes[, 2])
  py <- pmin(pmax(y, boxes[, 3]), boxes[, 4])
  dx <- (px - x) / per_in[1]
  dy <- (py - y) / per_in[2]
  len <- pmax(sqrt(dx^2 + dy^2), 1e-12)
  r <- radii[1] / per_in[1]
  cbind(x + dx / len * r * per_in[1], y + dy / len * r * per_in[2], px, py)
}

# How many of the rectangles (rows of xl, xr, yb, yt) each box (rows of
# the same) overlaps.
boxes_hit <- function(boxes, rects) {
  if (!nrow(rects)) return(rep(0, nrow(boxes)))
  colSums(outer(rects[, 1], boxes[, 2], "<") & outer(rects[, 2], boxes[, 1], ">") &
            outer(rects[, 3], boxes[, 4], "<") & outer(rects[, 4], boxes[, 3], ">"))
}

# Whether each segment (rows of x0, y0, x1, y1) passes through any of the
# boxes (rows of xl, xr, yb, yt): Liang and Barsky's clipping, for every
# segment and box at once.
leaders_cross_boxes <- function(s, boxes) {
  ns <- nrow(s)
  nb <- nrow(boxes)
  if (!ns || !nb) return(rep(FALSE, ns))
  dx <- s[, 3] - s[, 1]
  dy <- s[, 4] - s[, 2]
  t0 <- matrix(0, ns, nb)
  t1 <- matrix(1, ns, nb)
  miss <- matrix(FALSE, ns, nb)
  # Each edge's p (a segment's run across it) and q (its start's distance
  # inside it, for every box).
  edges <- list(list(-dx, outer(s[, 1], boxes[, 1], "-")),
                list(dx, -outer(s[, 1], boxes[, 2], "-")),
                list(-dy, outer(s[, 2], boxes[, 3], "-")),
                list(dy, -outer(s[, 2], boxes[, 4], "-")))
  for (e in edges) {
    p <- e[[1]]
    q <- e[[2]]
    r <- q / p
    zero <- p == 0
    entering <- p < 0
    leaving <- p > 0
    miss[zero, ] <- miss[zero, ] | q[zero, , drop = FALSE] <= 0
    t0[entering, ] <- pmax(t0[entering, ], r[entering, , drop = FALSE])
    t1[leaving, ] <- pmin(t1[leaving, ], r[leaving, , drop = FALSE])
  }
  rowSums(!miss & t0 < t1) > 0
}

# Whether the segment a (x0, y0, x1, y1) crosses any of the segments (rows
# of the same) in their interiors.
leader_crosses <- function(a, segs) {
  if (!nrow(segs)) return(FALSE)
  side <- function(px, py, qx, qy, rx, ry) sign((qx - px) * (ry - py) - (qy - py) * (rx - px))
  d1 <- side(a[1], a[2], a[3], a[4], segs[, 1], segs[, 2])
  d2 <- side(a[1], a[2], a[3], a[4], segs[, 3], segs[, 4])
  d3 <- side(segs[, 1], segs[, 2], segs[, 3], segs[, 4], a[1], a[2])
  d4 <- side(segs[, 1], segs[, 2], segs[, 3], segs[, 4], a[3], a[4])
  any(d1 * d2 < 0 & d3 * d4 < 0)
}

# Whether the box b (with a leader `leader`, or NA) is in the way of the
# labels placed so far (`state`: their boxes and leaders, NA for none;
# those in `except` left aside): which placed labels it comes within
# `apart` of, and whether a leader crosses it or its leader, or ends
# within `room` (x, y) of another label than its own, where it could be
# read as pointing to that one.
place_blocked <- function(b, leader, state, apart, except = integer(0),
                          room = c(0, 0)) {
  boxes <- state$boxes
  leads <- state$leads
  boxes[except, ] <- NA
  leads[except, ] <- NA
  held <- !is.na(boxes[, 1])
  labels <- box_hits(b + apart, boxes[held, , drop = FALSE])
  leads <- leads[!is.na(leads[, 1]), , drop = FALSE]
  wide <- b + c(-room[1], room[1], -room[2], room[2])
  crossed <- nrow(leads) > 0 && (any(leaders_cross_boxes(leads, rbind(b))) ||
    any(leads[, 3] > wide[1] & leads[, 3] < wide[2] &
          leads[, 4] > wide[3] & leads[, 4] < wide[4]))
  if (!is.na(leader[1])) {
    near <- boxes[held, , drop = FALSE] +
      rep(c(-room[1], room[1], -room[2], room[2]), each = sum(held))
    crossed <- crossed ||
      any(leaders_cross_boxes(rbind(leader), boxes[held, , drop = FALSE])) ||
      leader_crosses(leader, leads) ||
      any(leader[3] > near[, 1] & leader[3] < near[, 2] &
            leader[4] > near[, 3] & leader[4] < near[, 4])
  }
  list(labels = labels, crossed = crossed,
       any = any(labels) || crossed)
}

# The labels placed one at a time in `order`, each at the nearest of its
# free places (score_places()) that no label placed before it takes, else
# at the nearest of its places with a leader that is free, among its
# places and then (`far(i)`, where given) those further out. Where none is
# left, with `drop` it takes no place; without, the place that does least
# harm. Returns the boxes and leaders (NA for none) and which labels are
# clear.
assign_places <- function(places, order, apart, drop, room = c(0, 0), far = NULL) {
  m <- length(places)
  state <- list(boxes = matrix(NA_real_, m, 4), leads = matrix(NA_real_, m, 4),
                clear = logical(m))
  for (i in order) {
    p <- places[[i]]
    for (k in p$free) {
      if (!place_blocked(p$box[k, ], NA, state, apart, room = room)$any) {
        state$boxes[i, ] <- p$box[k, ]
        state$clear[i] <- TRUE
        break
      }
    }
    for (source in 1:2) {
      if (state$clear[i] || (source == 2L && is.null(far))) break
      q <- if (source == 1L) p else far(i)
      for (k in q$lead) {
        if (!place_blocked(q$box[k, ], q$leader[k, ], state, apart, room = room)$any) {
          state$boxes[i, ] <- q$box[k, ]
          state$leads[i, ] <- q$leader[k, ]
          state$clear[i] <- TRUE
          break
        }
      }
    }
    if (!state$clear[i] && !drop) {
      harm <- p$hits + 100 * vapply(seq_len(nrow(p$box)), function(k) {
        sum(place_blocked(p$box[k, ], NA, state, apart)$labels)
      }, 0)
      state$boxes[i, ] <- p$box[which.min(harm + 1e-6 * p$distance), ]
    }
  }
  state
}

# A label left without a place may take one of its free places that a
# single label placed before it holds, where that label can move to
# another of its free places; repeated until no label moves.
repair_places <- function(state, places, order, apart, room = c(0, 0)) {
  repeat {
    moved <- FALSE
    for (i in order[!state$clear[order]]) {
      for (k in places[[i]]$free) {
        b <- places[[i]]$box[k, ]
        blocked <- place_blocked(b, NA, state, apart, room = room)
        if (blocked$crossed || sum(blocked$labels) != 1L) next
        j <- which(!is.na(state$boxes[, 1]))[blocked$labels]
        q <- places[[j]]
        for (l in q$free) {
          alt <- q$box[l, ]
          if (any(box_hits(alt + apart, rbind(b))) ||
              place_blocked(alt, NA, state, apart, except = j, room = room)$any) next
          state$boxes[j, ] <- alt
          state$leads[j, ] <- NA
          state$boxes[i, ] <- b
          state$clear[i] <- TRUE
          moved <- TRUE
          break
        }
        if (state$clear[i]) break
      }
    }
    if (!moved) break
  }
  state
}

# The places (rows of xl, xr, yb, yt) tried for a label of size w x h next
# to the mark at (x, y), as place_labels() lists them, with the factor on
# each one's distance as attribute "preference": places below the bar or
# higher up, and those on the grid, are counted a little further than
# they are; among places as near, the first listed. With `far`, the
# places are instead those of a coarser grid out to twice `reach`, taken
# only with a leader (attribute "lead_only").
label_places <- function(x, y, w, h, away, rx, ry, gap, reach = 0, far = FALSE) {
  side <- if (away == 0) c(-1, 1) else c(away, -away)
  beside <- function(s, lift) {
    xl <- if (s < 0) x - rx - gap[1] - w else x + rx + gap[1]
    c(xl, xl + w, y + gap[2] + lift, y + gap[2] + lift + h)
  }
  # Above the bar, half a label further out from the stem.
  along <- function(s, lift) beside(s, lift) + c(s, s, 0, 0) * w / 2
  below <- function(dx) {
    xc <- x + dx
    c(xc - w / 2, xc + w / 2, y - ry - gap[2] - h, y - ry - gap[2])
  }
  first <- rbind(
    c(x - w / 2, x + w / 2, y + ry + gap[2], y + ry + gap[2] + h),
    beside(side[1], 0), beside(side[2], 0),
    below(0),
    beside(side[1], ry), beside(side[2], ry),
    below(side[1] * (w / 2 + rx)), below(side[2] * (w / 2 + rx)),
    beside(side[1], h), beside(side[2], h),
    along(side[1], 0), along(side[2], 0))
  preference <- c(1, 1, 1, 2, 1.2, 1.2, 2.2, 2.2, 1.4, 1.4, 1.5, 1.5)
  grid <- function(out, step_x, step_y) {
    at <- expand.grid(dx = seq(-out, out, by = step_x) * w,
                      dy = seq(-out, out, by = step_y) * h)
    cbind(x + at$dx - w / 2, x + at$dx + w / 2, y + at$dy - h / 2, y + at$dy + h / 2)
  }
  if (far) {
    first <- grid(2 * reach, 0.5, 0.5)
    preference <- rep(1.6, nrow(first))
  } else if (reach > 0) {
    more <- grid(reach, 0.25, 1 / 3)
    first <- rbind(first, more)
    preference <- c(preference, rep(1.6, nrow(more)))
  }
  lead_only <- rep(far, nrow(first))
  preference <- preference * (1 + 0.01 * seq_along(preference))
  dimnames(first) <- NULL
  attr(first, "preference") <- preference
  attr(first, "lead_only") <- lead_only
  first
}

# Whether the way from the point (x, y) to the nearest point of each box
# (rows of xl, xr, yb, yt) crosses any of the axis-aligned segments (rows
# of xl, xr, yb, yt, a segment having no width or no height), farther
# than `margin` (across, up) from its ends: a segment through the point
# itself (the mark's own bar and stem) crosses no way from it, nor does
# a way that passes the corner where the mark's stem meets its parent's
# bar.
sight_blocked <- function(x, y, boxes, seg, margin = c(0, 0)) {
  if (!nrow(seg)) return(rep(FALSE, nrow(boxes)))
  px <- pmin(pmax(x, boxes[, 1]), boxes[, 2])
  py <- pmin(pmax(y, boxes[, 3]), boxes[, 4])
  flat <- seg[, 3] == seg[, 4]
  crossed <- function(a0, a1, b0, b1, at, from, to) {
    # The ways run from (a0, b0) to (a1, b1), the segments lie at a = at
    # from b = from to b = to; a way that only touches one does not cross.
    n <- length(a0)
    between <- outer(pmin(a0, a1), at, "<") & outer(pmax(a0, a1), at, ">")
    frac <- outer(a0, at, function(a, s) s - a) / (a1 - a0)
    b <- b0 + frac * (b1 - b0)
    between & b > matrix(from, n, length(at), byrow = TRUE) &
      b < matrix(to, n, length(at), byrow = TRUE)
  }
  out <- rep(FALSE, nrow(boxes))
  if (any(flat)) {
    h <- seg[flat, , drop = FALSE]
    out <- out | rowSums(crossed(rep(y, nrow(boxes)), py, rep(x, nrow(boxes)), px,
                                 h[, 3], h[, 1] + margin[1], h[, 2] - margin[1])) > 0
  }
  if (any(!flat)) {
    v <- seg[!flat, , drop = FALSE]
    out <- out | rowSums(crossed(rep(x, nrow(boxes)), px, rep(y, nrow(boxes)), py,
                                 v[, 1], v[, 3] + margin[2], v[, 4] - margin[2])) > 0
  }
  out
}

# How near each box (rows of xl, xr, yb, yt) comes to each point (x, y):
# a matrix of distances in inches, a box for each row and a point for each
# column, 0 where the point lies in the box.
box_to_points <- function(boxes, x, y, per_in = c(1, 1)) {
  dx <- pmax(outer(boxes[, 1], x, "-"), outer(-boxes[, 2], -x, "-"), 0)
  dy <- pmax(outer(boxes[, 3], y, "-"), outer(-boxes[, 4], -y, "-"), 0)
  sqrt((dx / per_in[1])^2 + (dy / per_in[2])^2)
}

# Which of the rectangles (rows of xl, xr, yb, yt; a segment is a rectangle
# of no width or height) the open box b overlaps.
box_hits <- function(b, rects) {
  if (!length(rects)) return(logical(0))
  rects[, 1] < b[2] & rects[, 2] > b[1] & rects[, 3] < b[4] & rects[, 4] > b[3]
}
