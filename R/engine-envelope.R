# The 95% envelope of the expected copies' profiles.
#
# The envelope is given at a fixed set of ranks: every rank of profiles of
# up to G = 2^14 = 16,384 pairs, otherwise G ranks spread evenly from the
# first to the last (enough to draw it; the kept values it needs are G
# rows, so each chunk's share of the envelope costs the main session the
# same whatever the profile's length). At each rank it is exactly
# quantile()'s type 7 value at 2.5% and 97.5% of the expected copies'
# values at that rank. Type 7 at
# probability p of K values needs the order statistics floor(h) and
# ceiling(h), h = 1 + (K - 1) p: the lower quantile needs the ceiling(h)
# smallest values at each rank, the upper one the K - floor(h) + 1 largest.
# Every chunk keeps those of its own copies, as rows of sorted values (the
# largest negated, so that both sides keep "smallest" values), and sends
# them; merging kept sets is exact, so any chunking gives the same envelope.

# The ranks at which the envelope is given, for profiles of L pairs.
envelope_ranks <- function(L, G = quorvel_option("quorvel.grid")) {
  G <- max(2, as.integer(G))
  if (L <= G) return(seq_len(L))
  unique(as.integer(round(seq(1, L, length.out = G))))
}

quantile_index <- function(K, p) 1 + (K - 1) * p

# How many values each side keeps for K copies: c(low, high).
kept_counts <- function(K) {
  c(ceiling(quantile_index(K, 0.025)), K - floor(quantile_index(K, 0.975)) + 1)
}

# The positions of cells (row i, column j) of a matrix with `nrow` rows,
# for indexing it as a vector: much faster than indexing by a two-column
# matrix.
cell <- function(i, j, nrow) i + (j - 1) * as.double(nrow)

# The keep[1] smallest and keep[2] largest values of each row (the largest
# negated), each in ascending order, from one radix ordering of the whole
# matrix keyed by row.
row_extremes <- function(values, keep) {
  L <- nrow(values)
  k <- ncol(values)
  key <- rep(seq_len(L), k)
  sorted <- matrix(values[order(key, values, method = "radix")], k)
  list(low = t(sorted[seq_len(min(keep[1], k)), , drop = FALSE]),
       high = t(-sorted[k + 1 - seq_len(min(keep[2], k)), , drop = FALSE]))
}

# Merges the sorted set `set` into the sorted set `kept`, keeping the q
# smallest of each row in order. A two-way merge run over all rows at once
# (on the rows where the set has a value below the row's largest kept one,
# or all rows while fewer than q are kept) where q is small; one radix
# ordering keyed by row where it is large.
merge_sets <- function(kept, set, q) {
  have <- ncol(kept)
  add <- ncol(set)
  if (!add) return(kept)
  if (!have) return(set[, seq_len(min(add, q)), drop = FALSE])
  size <- min(have + add, q)
  if (size > 256) {
    both <- cbind(kept, set)
    key <- rep(seq_len(nrow(both)), ncol(both))
    sorted <- matrix(both[order(key, both, method = "radix")], ncol(both))
    return(t(sorted[seq_len(size), , drop = FALSE]))
  }
  rows <- if (have == q) which(set[, 1] < kept[, q]) else seq_len(nrow(kept))
  if (size > have) kept <- cbind(kept, matrix(0, nrow(kept), size - have))
  if (!length(rows)) return(kept)
  a <- kept[rows, seq_len(have), drop = FALSE]
  b <- set[rows, , drop = FALSE]
  r <- seq_along(rows)
  ia <- rep(1L, length(rows))
  ib <- ia
  for (j in seq_len(size)) {
    va <- a[cell(r, pmin(ia, have), length(r))]
    va[ia > have] <- Inf
    vb <- b[cell(r, pmin(ib, add), length(r))]
    vb[ib > add] <- Inf
    from_b <- vb < va
    va[from_b] <- vb[from_b]
    kept[rows, j] <- va
    ib <- ib + from_b
    ia <- ia + !from_b
  }
  kept
}

# Kept values: list(low, high), each a ranks x kept matrix of sorted rows.
no_sets <- function(G) list(low = matrix(0, G, 0), high = matrix(0, G, 0))

# Merges the kept sets `other` into `sets`.
add_sets <- function(sets, other, keep) {
  list(low = merge_sets(sets$low, other$low, keep[1]),
       high = merge_sets(sets$high, other$high, keep[2]))
}

# Copies whose values at the envelope's ranks wait in a buffer (a column
# each) before their extremes are taken together: as many as fit in 32 MB,
# at most 256.
buffer_columns <- function(G) {
  as.integer(max(1, min(256, floor(values_32mb / max(G, 1)))))
}

# type 7's interpolation, as quantile() does it, between the order
# statistics lo = floor(h) and hi = ceiling(h).
interpolate <- function(h, at_lo, at_hi) {
  lo <- floor(h)
  out <- at_lo
  if (h > lo) {
    i <- which(at_hi != at_lo)
    out[i] <- (1 - (h - lo)) * at_lo[i] + (h - lo) * at_hi[i]
  }
  out
}

# The envelope from the kept sets of all K copies: a 2 x (ranks) matrix.
envelope_of <- function(low, high, K) {
  last <- function(s) s[, ncol(s)]
  second <- function(s) s[, max(ncol(s) - 1, 1)]
  # The lower quantile lies between the order statistics floor(h) and
  # ceiling(h) = q of the kept smallest values; the upper one between the
  # q-th and (q - 1)-th largest, held negated.
  h <- quantile_index(K, 0.025)
  at_lo <- if (floor(h) < ceiling(h)) second(low) else last(low)
  lower <- interpolate(h, at_lo, last(low))
  h <- quantile_index(K, 0.975)
  at_hi <- if (floor(h) < ceiling(h)) -second(high) else -last(high)
  upper <- interpolate(h, -last(high), at_hi)
  rbind(`2.5%` = lower, `97.5%` = upper)
}

# Bytes of chunks' kept extremes a test holds unmerged: a merge costs the
# main session about as long as reading the chunk's result, so the
# expected phase's results are only read, and merged while the null phase
# runs. 128 MB holds the kept extremes of 18 chunks at 16,384 ranks and
# 999 copies.
held_bytes <- 128e6
