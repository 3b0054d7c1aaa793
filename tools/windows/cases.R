# The cases that tools/check-windows --run feeds to quorvel.dll under wine,
# with the results of the natively built package on this machine: for
# every case the arguments, the draws R's generator gave, and R's result
# (or the message of R's error). The driver (driver.c) replays each case
# through the stand-in R.dll and compares every bit. A case is one row
# below: add a case by adding a row.
#
#   Rscript tools/windows/cases.R OUT SCRIPTED_RNG_C
#
# OUT receives the cases; OUT.manifest the totals that the driver's count
# line must show. SCRIPTED_RNG_C is the test suite's scripted generator
# (tests/testthat/scripted-rng.c), compiled here to give R's generator the
# draws of a case and to call `shuffle` directly. quorvel must be
# installed (natively) in R's library path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript cases.R OUT SCRIPTED_RNG_C")
out <- args[1]
suppressPackageStartupMessages(library(quorvel))

# --- the scripted generator -------------------------------------------------
rng <- local({
  dir <- tempfile("scripted-rng")
  dir.create(dir)
  src <- file.path(dir, "scripted-rng.c")
  file.copy(args[2], src)
  log <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  so <- sub("\\.c$", .Platform$dynlib.ext, src)
  if (!file.exists(so)) stop(paste(log, collapse = "\n"))
  dyn.load(so)
})
shuffle_address <- getNativeSymbolInfo("shuffle", "quorvel")$address

# --- running one case natively ------------------------------------------------

native <- function(entry, args) {
  if (entry == "shuffle") {
    # args: n, the column buffer, the pool, the column.
    return(.Call(rng$call_shuffle, shuffle_address, args[[3]], args[[4]]))
  }
  do.call(.Call, c(list(entry), args, list(PACKAGE = "quorvel")), quote = TRUE)
}

outcome <- function(entry, args) {
  tryCatch(list(value = suppressWarnings(native(entry, args))),
           error = function(e) list(error = conditionMessage(e)))
}

# Runs the case with R's generator returning the scripted values u (cycled)
# and returns the outcome with the draws taken.
with_scripted <- function(u, entry, args) {
  old <- RNGkind()
  on.exit({
    .Call(rng$scripted_set, 0.5)
    RNGkind(old[1], old[2], old[3])
  })
  RNGkind("user-supplied")
  .Call(rng$scripted_set, as.double(u))
  res <- outcome(entry, args)
  taken <- .Call(rng$scripted_draws)
  res$draws <- rep_len(as.double(u), taken)
  res
}

# Runs the case from set.seed(seed) with R's own generator. The draws are
# the stream that seed gives; how many the call took is confirmed by the
# next value of the stream.
with_seed <- function(seed, entry, args) {
  set.seed(seed)
  res <- outcome(entry, args)
  following <- runif(1)
  # Only the permutation and shuffle draw: one draw per value.
  draws <- entry %in% c("columnPermuter", "shuffle")
  taken <- if (draws && !is.null(res$value)) length(res$value) else 0
  set.seed(seed)
  stream <- runif(taken + 1)
  if (stream[taken + 1] != following) {
    stop(sprintf("cases.R: %s took other than %d draws", entry, taken), call. = FALSE)
  }
  res$draws <- stream[seq_len(taken)]
  res
}

# --- the table ------------------------------------------------------------------

cases <- list()

# nan_either: set where two different NaNs can meet in one operation (two
# NaN payloads, or one and the NaN that infinities make); such cells may
# carry either NaN, all other cells must match bit for bit.
# probe: the driver reports which braycurtis path it saw running.
add <- function(name, entry, args, u = NULL, seed = NULL,
                broken_seed = FALSE, probe = FALSE) {
  # The arguments are made (drawing from R's generator, some of them)
  # before the case's own draws start.
  force(args)
  if (broken_seed) {
    assign(".Random.seed", c(10403L, 1L), envir = globalenv())
    res <- outcome(entry, args)
    set.seed(1)
    res$draws <- numeric(0)
    if (is.null(res$error)) stop("cases.R: ", name, ": no error")
  } else if (!is.null(u)) {
    res <- with_scripted(u, entry, args)
  } else {
    res <- with_seed(if (is.null(seed)) 1L else seed, entry, args)
  }
  cases[[length(cases) + 1]] <<- list(
    name = name, entry = entry, args = args, draws = res$draws,
    fail_load = if (broken_seed) 0L else -1L,
    fail_message = if (broken_seed) res$error else "",
    value = res$value, error = res$error,
    nan_either = nan_sources(args) >= 2, probe = probe)
  invisible(res)
}

bits <- function(x) {
  w <- readBin(writeBin(as.double(x), raw(), endian = "little"), "integer",
               n = 2L * length(x), endian = "little")
  # The quiet bit set, the sign cleared: NaNs that differ only there are
  # one NaN once an operation has touched them. (A NaN's high word is
  # never the word that reads back as NA; a low word that does prints
  # as "NA", which is as distinct.)
  sprintf("%08x%08x", bitwAnd(bitwOr(w[c(FALSE, TRUE)], 0x00080000L), 0x7fffffffL),
          w[c(TRUE, FALSE)])
}

nan_sources <- function(args) {
  values <- unlist(lapply(args, function(a) {
    if (is.list(a)) unlist(lapply(a, function(e)
      if (is.numeric(e) || is.logical(e)) as.double(e))) else
    if (is.numeric(a) || is.logical(a)) as.double(a)
  }))
  if (is.null(values)) return(0)
  nans <- unique(bits(values[is.na(values)]))
  made <- if (any(is.infinite(values))) "7ff8000000000000" else character(0)
  length(union(nans, made))
}

bc <- function(name, x, n = NROW(x), m = NCOL(x), c = 0, ...) {
  add(name, "braycurtis", list(x, n, m, c), ...)
}
permute <- function(name, x, n = NROW(x), m = NCOL(x), ...) {
  add(name, "columnPermuter", list(x, n, m), ...)
}
average <- function(name, profiles, k = length(profiles)) {
  add(name, "computeAverage", list(profiles, k))
}
statistic <- function(name, profile, avg, L = length(avg)) {
  add(name, "computeTestStatistic", list(profile, avg, L))
}
shuffle <- function(name, values, column, ...) {
  n <- length(values)
  add(name, "shuffle", list(n, rep(-1, n), as.double(values), as.integer(column)),
      ...)
}

nan_payload <- function(payload) {
  bytes <- writeBin(NaN, raw(), endian = "little")
  bytes[1] <- as.raw(payload)
  readBin(bytes, "double", endian = "little")
}
noisy <- function(n, m, zeros = 0.3) {
  x <- matrix(round(runif(n * m) * 10, 3), n, m)
  x[runif(n * m) < zeros] <- 0
  x
}
# Whole numbers from 0 to top (top itself included), a third of them 0 and
# a few of those -0.
whole <- function(n, m, top) {
  x <- matrix(floor(runif(n * m) * (top + 1)), n, m)
  x[runif(n * m) < 1 / 3] <- 0
  x[1] <- top
  zero <- which(x == 0)
  x[zero[runif(length(zero)) < 0.2]] <- -0
  x
}

set.seed(20240611)

# braycurtis: the documented examples.
three <- c(0.5, 0.2, 2.7, 1.5, 0.4, 0.0)
bc("three samples, c = 0", three, 3L, 2L, 0)
bc("three samples, c = 1", three, 3L, 2L, 1)
bc("samples sharing no variable", matrix(c(2, 0, 0, 3), 2))
bc("(1, 0) and (0, 1), c = 0", matrix(c(1, 0, 0, 1), 2))
bc("(1, 0) and (0, 1), c = 1", matrix(c(1, 0, 0, 1), 2), c = 1)
bc("0.5 and 0.25", matrix(c(0.5, 0.25), 2))
bc("all-zero samples, c = 0", matrix(0, 3, 4))
bc("all-zero samples, c = 0.7", matrix(0, 3, 4), c = 0.7)
bc("identical samples", matrix(c(1, 1, 4, 4, 0, 0), 2))

# braycurtis: degenerate shapes and counts.
bc("n = 0, m = 0", numeric(0), 0L, 0L)
bc("n = 0, m = 3", numeric(0), 0L, 3L)
bc("n = 0 from NULL", NULL, 0L, 0L)
bc("n = 1", matrix(c(1, 2, 3), 1))
bc("n = 2, m = 1", c(1, 3), 2L, 1L)
bc("m = 0, c = 0", matrix(1:6, 3), 3L, 0L)
bc("m = -1, c = -1 (cells -0)", matrix(1:6, 3), 3L, -1L, -1)
bc("m = -5, c = 2", matrix(1:6, 3), 3L, -5L, 2)
bc("more elements than n * m", as.double(1:10), 3L, 2L)
bc("a 6 x 1 matrix read as 3 x 2", matrix(as.double(1:6), 6), 3L, 2L)
bc("n = 3.7 reads as 3", matrix(as.double(1:6), 3), 3.7, 2)
bc("counts as strings", matrix(as.double(1:6), 3), "3", "2")
bc("n = TRUE", matrix(as.double(1:6), 1), TRUE, 6L)
bc("c as integer", matrix(c(1, 0, 0, 1), 2), c = 1L)
bc("c as a string", matrix(c(1, 0, 0, 1), 2), c = "0.5")
bc("c = TRUE", matrix(c(1, 0, 0, 1), 2), c = TRUE)
bc("c = NULL (NA)", matrix(c(1, 0, 0, 1), 2), c = NULL)
bc("c = NA", matrix(c(1, 2, 3, 4), 2), c = NA)
bc("c = Inf", matrix(c(1, 2, 3, 4), 2), c = Inf)
bc("c = -Inf", matrix(c(1, 2, 3, 4), 2), c = -Inf)
bc("c + c overflows", matrix(c(1, 2, 3, 4), 2), c = 1e308)
bc("c cancels the total", matrix(c(1, 1), 2, 1), c = -1)
bc("c longer than 1", matrix(c(1, 0, 0, 1), 2), c = c(1, 5))

# braycurtis: storage types and special values.
xi <- matrix(c(3L, 0L, 7L, NA, 1L, 2L, 0L, 5L, 9L, 4L, 4L, 1L), 4)
bc("integer storage with NA", xi)
bc("integer storage", matrix(sample(0:20, 60, TRUE), 12))
bc("logical storage", matrix(c(TRUE, FALSE, NA, TRUE, TRUE, FALSE), 3))
bc("character data", c("1", "2", "x", "4"), 2L, 2L)
bc("a list of numbers", list(1, 2L, 3, TRUE), 2L, 2L)
specials <- matrix(c(1, NA, NaN, Inf, -Inf, -0, 0, 5e-324, 1.7e308, 1.7e308,
                     -3, 2.5, nan_payload(7), 0, 1, 2, -0, -0, 4, 4), 5)
bc("special values", specials)
bc("NA only", matrix(c(1, NA, 2, 3, 4, 5), 3))
bc("a NaN payload only", matrix(c(1, nan_payload(9), 2, 3, 4, 5), 3))
bc("Inf only", matrix(c(1, Inf, 2, 3, Inf, 5), 3))
bc("negative values, zero total", matrix(c(1, -1, 2, -2), 2))
bc("-0 totals", matrix(c(-0, -0, 0, -0), 2))
bc("denormals", matrix(c(5e-324, 1e-310, 0, 2e-320, 3e-315, 5e-324), 3))
bc("overflowing sums", matrix(1.7e308, 3, 3) * c(1, -1, 1))

# braycurtis: every block, mask, band and chunk of the vector paths.
for (n in c(1:40, 47:50, 63:66, 95:98)) {
  bc(sprintf("rows %d, m = 3", n), noisy(n, 3))
}
for (n in c(255:259, 263:266, 511:514)) bc(sprintf("rows %d, m = 2", n), noisy(n, 2))
for (m in c(1, 2, 127, 128, 129, 255, 256, 257, 385)) {
  bc(sprintf("m = %d, n = 12", m), noisy(12, m))
  bc(sprintf("m = %d, n = 19, c = 0.5", m), noisy(19, m), c = 0.5)
}
bc("bands and chunks, 300 x 260", noisy(300, 260))
bc("bands and chunks, 520 x 130, c = -1", noisy(520, 130), c = -1)
bc("bands of 48 rows and chunks, 97 x 257, c = 0.5", noisy(97, 257), c = 0.5)
bc("special values in every lane", {
  x <- noisy(37, 140)
  x[sample(length(x), 60)] <- c(NA, Inf, -0, 1e300)
  x
})
# The probe: part-way through (at R_CheckUserInterrupt) the stand-in
# tells the path from the state of the result above the diagonal, where
# the AVX2 path keeps running sums between chunks of variables. So its m
# must exceed one chunk, and it must be large enough to reach an interrupt
# check on every path.
bc("path probe, 1200 x 200", noisy(1200, 200, zeros = 0.1), probe = TRUE)

# braycurtis: whole numbers. Every value a whole number, small ones (to
# 1, 255, 256, 32767, 32768, 65535), as large as an integer holds, and
# beyond; -0 among them; at the shapes where blocks, bands, chunks and
# lane widths end; stored as doubles and as integers.
shapes <- list(c(2, 1), c(3, 5), c(8, 3), c(9, 7), c(10, 2), c(11, 128),
               c(16, 129), c(17, 64), c(18, 65), c(31, 127), c(32, 255),
               c(33, 256), c(64, 257), c(65, 3), c(129, 129), c(257, 1),
               c(258, 130), c(259, 257))
for (top in c(1, 255, 256, 32767, 32768, 65535, 2^31 - 1, 2^40)) {
  for (s in shapes) {
    if (top > 65535 && s[1] * s[2] > 5000) next
    x <- whole(s[1], s[2], top)
    bc(sprintf("whole numbers to %.0f, %d x %d", top, s[1], s[2]), x)
    if (top <= 2^31 - 1 && s[1] %% 3 == 0) {
      storage.mode(x) <- "integer"
      bc(sprintf("whole numbers to %.0f as integers, %d x %d", top, s[1], s[2]), x)
    }
  }
}
bc("whole numbers to 255, 9 x 32769", whole(9, 32769, 255))
bc("whole numbers to 32767, 9 x 32769", whole(9, 32769, 32767))
bc("whole numbers to 2^52, sums past 2^53", whole(9, 5, 2^52))
bc("whole numbers from -255 to 255", whole(17, 40, 510) - 255)
bc("whole numbers with all-zero and all -0 samples and variables", {
  x <- whole(20, 130, 255)
  x[3, ] <- 0
  x[5, ] <- -0
  x[, 7] <- -0
  x
})
for (odd in list(0.5, NA, Inf, 2^53 + 2, -1, 2^31)) {
  x <- whole(20, 130, 255)
  x[7, 100] <- odd
  bc(sprintf("whole numbers to 255 but one %s", format(odd)), x)
}

# braycurtis: refusals and the host's own errors.
bc("refused: n = NA", 1:6, NA, 2L)
bc("refused: m = NA", 1:6, 3L, NA)
bc("refused: n negative", 1:6, -1L, 2L)
bc("refused: short x", 1:5, 3L, 2L)
bc("refused: NULL x", NULL, 2L, 1L)
bc("refused: symbol x", as.name("x"), 1L, 1L)
bc("refused: n as a word", matrix(as.double(1:6), 3), "three", 2L)
bc("refused: n = 2^31", matrix(as.double(1:6), 3), 2^31, 2L)
bc("refused: n = NULL", matrix(as.double(1:6), 3), NULL, 2L)
bc("refused: n a list", matrix(as.double(1:6), 3), list(3), 2L)
bc("refused: n = integer(0)", matrix(as.double(1:6), 3), integer(0), 2L)
bc("host error: a list that cannot be coerced", list(1, 2:3), 2L, 1L)
bc("host error: a result too large", numeric(0), 2000000L, 0L)

# columnPermuter: the documented draws.
permute("(10, 20, 30) drawn with 0.9, 0.1, 0.5", c(10, 20, 30), 3L, 1L,
        u = c(0.9, 0.1, 0.5))
permute("3 x 2 drawn with 0.9, 0.1, 0.5, 0.5, 0.5, 0.5",
        matrix(c(10, 20, 30, 40, 50, 60), 3), u = c(0.9, 0.1, 0.5, 0.5, 0.5, 0.5))
permute("always slot 0", as.double(1:5), 5L, 1L, u = 0.1)
permute("always the last slot", as.double(1:5), 5L, 1L, u = 0.999)
permute("draws outside [0, 1) are held to the pool",
        matrix(as.double(1:14), 7), u = c(1, 1.5, -0.5, NaN, -0, 0.9999999999999999,
                                          .Machine$double.xmin, 2, -1, 0.5))
# columnPermuter: shapes, storage and values, from R's own generator.
permute("n = 1 draws once per column", matrix(c(1, 2, 3), 1), seed = 2)
permute("m = 0", matrix(numeric(0), 3, 0), 3L, 0L, seed = 3)
permute("n = 0", numeric(0), 0L, 4L, seed = 4)
permute("7 x 3", noisy(7, 3), seed = 5)
permute("integer storage with NA", xi, seed = 6)
permute("logical storage", matrix(c(TRUE, FALSE, NA, TRUE, TRUE, FALSE), 3), seed = 7)
permute("special values keep their bits",
        matrix(c(NA, NaN, nan_payload(3), -0, 0, Inf, -Inf, 5e-324, 1, 2), 5),
        seed = 8)
permute("more elements than n * m", as.double(1:20), 4L, 3L, seed = 9)
permute("counts as doubles", noisy(6, 4), 6.9, 4.2, seed = 10)
permute("100 x 5", noisy(100, 5), seed = 11)
permute("300 x 250, past an interrupt check", noisy(300, 250), seed = 12)
permute("whole numbers", whole(40, 12, 255), seed = 13)
permute("host error: the generator's state is broken", noisy(3, 2),
        broken_seed = TRUE)
permute("refused: m = NA", 1:6, 3L, NA)
permute("refused: m negative", 1:6, 3L, -2L)
permute("refused: n negative", 1:6, -3L, 2L)
permute("refused: short x", 1, 1L, 2L)
permute("refused: symbol x", as.name("y"), 2L, 1L)
permute("host error: a list that cannot be coerced", list(1, NULL), 2L, 1L)

# shuffle, called directly.
shuffle("(10, 20, 30) into column 2", c(10, 20, 30), 2L, u = c(0.9, 0.1, 0.5))
shuffle("n = 0", numeric(0), 0L, u = 0.5)
shuffle("n = 1, column 5", 42, 5L, u = 0.7)
shuffle("column offset past 2^32", as.double(seq_len(65536)), 65536L,
        u = 0.999999)
shuffle("R's own draws", noisy(50, 1), 3L, seed = 14)

# computeAverage.
prof <- function(values) rbind(values, seq_along(values))
average("three profiles", list(prof(c(1, 2, 3)), prof(c(4, 5, 6)), prof(c(7, 8, 10))))
average("odd elements ignored", list(c(1, 99, 2), c(3, -99, 4, 77), c(5, 0, 6)))
average("k = 1 turns -0 into 0", list(prof(c(-0, 2)), prof(c(5, 5))), 1L)
average("k = 0 gives NaN", list(prof(c(1, 2)), prof(c(3, 4))), 0L)
average("k = -2 gives -0", list(prof(c(1, 2)), prof(c(3, 4))), -2L)
average("element 1 too short for a value", list(prof(1:3), 7), 2L)
average("element 1 NULL", list(NULL, NULL), 2L)
average("element 1 of odd length", list(1:9, 1:9, 1:9))
average("fewer profiles than the list holds", list(prof(1:3), prof(4:6), "x"), 2L)
average("integer profiles", lapply(1:5, function(i) prof(sample(30L, 8))))
average("logical profiles", list(c(TRUE, NA, FALSE, TRUE), c(NA, TRUE, TRUE, FALSE)))
average("a character profile", list(c("1", "2", "3", "4"), c(1, 2, 3, 4)))
average("a profile as a list", list(list(1, 2, 3, 4), c(5, 6, 7, 8)))
average("k = 2.9 reads as 2", list(prof(c(1, 2)), prof(c(3, 4)), prof(c(5, 6))), 2.9)
average("special values", list(prof(c(NA, 1, Inf, -0)), prof(c(1, NaN, -Inf, -0)),
                               prof(c(2, 2, 1, -0))))
average("dune-sized, 60 profiles of 190",
        lapply(1:60, function(i) prof(sort(runif(190) * 100))))
average("refused: k = NA", list(1:4, 1:4), NA)
average("refused: not a list", c(1, 2, 3), 1L)
average("refused: NULL", NULL, 1L)
average("refused: one element", list(1:4), 1L)
average("refused: k beyond the list", list(1:4, 1:4), 3L)
average("refused: first profile short", list(1:4, 1:6, 1:4), 3L)
average("refused: third profile short", list(1:6, 1:6, 1:4), 3L)
average("refused: a symbol profile", list(1:4, as.name("p")), 2L)
average("host error: a profile that cannot be coerced", list(list(1, 2:3), 1:4), 2L)

# computeTestStatistic.
statistic("(1, x, 4, y) against (2, 2)", c(1, 100, 4, -7), c(2, 2), 2L)
statistic("L = 0", c(1, 2), c(1, 2), 0L)
statistic("L negative", c(1, 2), c(1, 2), -3L)
statistic("equal values", prof(c(1.5, 2.5, 3.5)), matrix(c(1.5, 2.5, 3.5), 1), 3L)
statistic("a NaN", c(1, 0, NaN, 0), c(1, 1), 2L)
statistic("the same infinity", c(Inf, 0, 1), c(Inf, 1), 2L)
statistic("NA against a NaN payload", c(NA, 0, 1), c(nan_payload(5), 1), 2L)
statistic("integer arrays", prof(1:20), 20:1, 20L)
statistic("logical arrays", c(TRUE, FALSE, NA), c(FALSE, TRUE), 2L)
statistic("L = 1.5 reads as 1", c(3, 0, 9), c(1, 1), 1.5)
statistic("odd length profile", c(1, 9, 2, 9, 3), c(0, 0, 0), 3L)
avg <- average("an average to compare with",
               lapply(1:20, function(i) prof(sort(runif(190) * 100))))$value
statistic("a profile against an average of 190", prof(sort(runif(190) * 100)), avg,
          190L)
statistic("refused: L = NA", 1:3, 1:2, NA)
statistic("refused: short profile", 1:4, 1:3, 3L)
statistic("refused: short average", 1:5, 1:2, 3L)
statistic("refused: symbol profile", as.name("q"), 1:2, 1L)
statistic("refused: symbol average", 1:3, as.name("q"), 1L)
statistic("host error: an average that cannot be coerced", 1:3, list(1:2), 1L)

# --- writing --------------------------------------------------------------------

con <- file(out, "wb")
i32 <- function(v) writeBin(as.integer(v), con, size = 4L, endian = "little")
str <- function(s) {
  if (is.na(s)) return(i32(-1L))
  b <- charToRaw(enc2utf8(s))
  i32(length(b))
  writeBin(b, con)
}
obj <- function(x) {
  type <- switch(typeof(x), "NULL" = 0L, symbol = 1L, logical = 10L,
                 integer = 13L, double = 14L, character = 16L, list = 19L,
                 stop("cases.R: no code for type ", typeof(x)))
  d <- if (is.null(x) || is.symbol(x)) NULL else dim(x)
  i32(c(type, if (is.symbol(x)) 1L else length(x), length(d), d))
  switch(typeof(x),
         symbol = str(as.character(x)),
         logical = , integer = i32(x),
         double = writeBin(as.vector(x), con, size = 8L, endian = "little"),
         character = for (s in x) str(s),
         list = for (e in x) obj(e))
}
writeBin(charToRaw("QVCASES1"), con)
i32(length(cases))
cells <- 0
for (case in cases) {
  str(case$name)
  str(case$entry)
  i32(as.integer(case$nan_either) + 2L * as.integer(case$probe))
  i32(length(case$args))
  for (a in case$args) obj(a)
  i32(length(case$draws))
  writeBin(as.double(case$draws), con, size = 8L, endian = "little")
  i32(length(case$draws))
  i32(case$fail_load)
  str(case$fail_message)
  if (is.null(case$error)) {
    i32(0L)
    obj(case$value)
    cells <- cells + length(case$value)
  } else {
    i32(1L)
    str(case$error)
  }
}
close(con)
messages <- sum(vapply(cases, function(x) !is.null(x$error), logical(1)))
totals <- sprintf("cases=%d cells=%.0f messages=%d draws=%d", length(cases), cells,
                  messages, length(cases))
writeLines(totals, paste0(out, ".manifest"))
cat(sprintf("cases.R: %d cases (%d refusals), %.0f result cells, written to %s\n",
            length(cases), messages, cells, basename(out)))
