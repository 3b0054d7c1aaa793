# The whole-number path: count data summed in narrow integer lanes must
# give the ordered loop's bits, and anything that is not a small whole
# number must keep the data off that path.

# Whole numbers from 0 to top, a third of them 0, with top itself present.
whole_matrix <- function(n, m, top, seed) {
  set.seed(seed)
  x <- matrix(round(runif(n * m) * top) * (runif(n * m) < 0.7), n, m)
  x[sample(n * m, 1)] <- top
  x
}
# Rows alternately all top and all 0: every unlike pair has the largest
# difference sum there can be, top * m.
extremes <- function(n, m, top) matrix(rep(c(top, 0), length.out = n), n, m)

test_that("whole numbers give the ordered loop's bits at every lane boundary", {
  cases <- list(
    # The largest value on either side of the 8-bit and the 16-bit lanes,
    # and at the top of the 32-bit lanes.
    list("largest 255", whole_matrix(9, 300, 255, 1)),
    list("largest 256", whole_matrix(9, 300, 256, 2)),
    list("largest 32767", whole_matrix(9, 140, 32767, 3)),
    list("largest 32768", whole_matrix(9, 140, 32768, 4)),
    list("largest 2^31 - 1", whole_matrix(6, 70, 2^31 - 1, 5)),
    # -0 reads as 0; rows of zeros (with c = 0 their pairs are 0).
    list("-0 and zero rows", local({
      x <- whole_matrix(13, 40, 9, 6)
      x[x == 0] <- -0
      x[c(2, 7), ] <- -0
      x[5, ] <- 0
      x
    })),
    # Integer storage, coerced to doubles first.
    list("integers", matrix(as.integer(whole_matrix(21, 50, 1000, 7)), 21, 50))
  )
  # Every difference at its largest, with m around the chunks of variables
  # (256 8-bit, 128 16-bit, 64 32-bit lanes) at whose ends the lane sums
  # are widened and carried over to the next chunk.
  for (lane in list(c(255, 256), c(32767, 128), c(2^31 - 1, 64))) {
    for (m in lane[2] + c(-1, 0, 1, lane[2] + 1)) {
      cases <- c(cases, list(list(sprintf("extremes %g, m = %d", lane[1], m),
                                  extremes(7, m, lane[1]))))
    }
  }
  # n around the blocks of 4 rows and the column pairs, the bands of 128
  # rows and the tiles of 64 earlier rows paired with them; the last row
  # alone in its column pair for even n.
  for (n in c(2:9, 127:130, 192:193, 257)) {
    cases <- c(cases, list(list(sprintf("n = %d", n), whole_matrix(n, 37, 20, n))))
  }
  cases <- c(cases, list(list("n = 131, 16-bit", whole_matrix(131, 30, 300, 8)),
                         list("n = 131, 32-bit", whole_matrix(131, 30, 1e5, 9))))
  for (case in cases) {
    x <- case[[2]]
    constants <- if (nrow(x) > 100) c(0, -0.5) else c(0, -0, 1, -0.5, 1e-300)
    for (c in constants) {
      expect_same_bits(bc(x, c = c), bc_reference(x, c = c))
    }
  }
  # Rows summing to 1 meet c = -0.5 at a zero denominator: the cell is 0.
  x <- rbind(c(1, 0, 0), c(0, 0, 0), c(0, 0, 1))
  expect_same_bits(bc(x, c = -0.5), bc_reference(x, c = -0.5))
  expect_identical(bc(x, c = -0.5)[2, 1], 0)
})

test_that("one value that is not a small whole number, late in the matrix, is used as it is", {
  # Were any of these let through as a whole number, its cells would come
  # out different from the ordered loop's.
  # The scan takes the values several at a time and the last few one by
  # one: the bad value goes among the last few, or just before them.
  base <- whole_matrix(131, 300, 9, 10)
  for (at in length(base) - c(1, 21)) {
    for (bad in list(0.5, 3 + 2^-30, 1e-300, -1, -0.5, NaN, NA, Inf, -Inf,
                     2^31, 1e300)) {
      x <- base
      x[at] <- bad
      expect_same_cells(bc(x, c = 1), bc_reference(x, c = 1))
    }
  }
})

test_that("whole numbers whose sums could pass 2^53 take the ordered sums", {
  # Two rows of 2^31 - 1 and 2^31 - 2: every value is a whole number below
  # 2^31, but the totals pass 2^53, where the ordered additions round.
  m <- 2^21 + 64
  x <- matrix(c(2^31 - 1, 2^31 - 2), 2, m)
  s <- 2^32 - 3
  t <- 0
  for (k in seq_len(m)) t <- t + s
  expect_false(t == m * s)   # the rounded sum differs from the exact one
  expect_identical(bc(x, 2L, m)[2, 1], (m * 100) / t)
})
