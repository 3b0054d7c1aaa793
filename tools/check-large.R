# Large inputs, run by tools/check-memory against the installed package:
# a 10^7-row permutation (its pool must come from the heap), a result R
# cannot allocate, and, when memory allows, a dissimilarity matrix of more
# than 2^31 cells checked cell by cell on a sample.
suppressPackageStartupMessages(library(quorvel))
failed <- 0L
check <- function(ok, what) {
  cat(sprintf("%s: %s\n", if (isTRUE(ok)) "ok" else "FAILED", what))
  if (!isTRUE(ok)) failed <<- failed + 1L
}

set.seed(1)
n <- 1e7
x <- as.double(seq_len(n))
p <- .Call("columnPermuter", x, as.integer(n), 1L, PACKAGE = "quorvel")
check(identical(dim(p), c(as.integer(n), 1L)) && identical(sort(p[, 1]), x) &&
        !identical(p[, 1], x), "columnPermuter on 10^7 x 1 is a permutation")
rm(p, x)
invisible(gc())

e <- tryCatch(.Call("braycurtis", numeric(0), 2000000L, 0L, 0,
                    PACKAGE = "quorvel"), error = conditionMessage)
check(is.character(e) && grepl("cannot allocate", e),
      sprintf("an unallocatable result gives R's error (%s)", e))

available_gb <- local({
  info <- readLines("/proc/meminfo")
  kb <- as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^MemAvailable", info, value = TRUE)))
  kb / 1024^2
})
n <- 46342L  # n * n > 2^31
need_gb <- 8 * n^2 / 1024^3 + 1
if (available_gb < need_gb + 2) {
  cat(sprintf("skipped: %d x %d result needs %.1f GB, %.1f GB available\n",
              n, n, need_gb, available_gb))
} else {
  set.seed(2)
  x <- matrix(rpois(2 * n, 5) + 0, n, 2)
  d <- .Call("braycurtis", x, n, 2L, 0, PACKAGE = "quorvel")
  cells <- rbind(cbind(i = sample(2:n, 2000, TRUE), j = 0),
                 cbind(i = n, j = c(1, n - 1, n %/% 2)),
                 cbind(i = n - 1, j = n - 2))
  cells[cells[, "j"] == 0, "j"] <- vapply(cells[cells[, "j"] == 0, "i"],
                                          function(i) sample(i - 1, 1), 0)
  want <- apply(cells, 1, function(ij) {
    a <- x[ij[["j"]], ]; b <- x[ij[["i"]], ]
    t <- sum(a + b)
    if (t == 0) 0 else sum(abs(a - b)) * 100 / t
  })
  got <- d[cells]
  check(isTRUE(all.equal(got, want, tolerance = 1e-15)),
        sprintf("braycurtis on %d rows (%.1f GB result): sampled cells", n,
                need_gb - 1))
  check(d[1, n] == 0 && d[n, n] == 0 && d[n - 1, n] == 0,
        "cells on and above the diagonal at the far corner are 0")
}
quit(status = if (failed) 1 else 0, save = "no")
