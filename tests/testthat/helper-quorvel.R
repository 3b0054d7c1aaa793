# Shared helpers for the tests: thin callers of the entry points, R
# reference implementations, and the scripted generator.

bc <- function(x, n = NROW(x), m = NCOL(x), c = 0) {
  .Call("braycurtis", x, n, m, c, PACKAGE = "quorvel")
}
permute <- function(x, n = NROW(x), m = NCOL(x)) {
  .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
}
average <- function(profiles, k = length(profiles)) {
  .Call("computeAverage", profiles, k, PACKAGE = "quorvel")
}
statistic <- function(profile, avg, L = length(avg)) {
  .Call("computeTestStatistic", profile, avg, L, PACKAGE = "quorvel")
}

# The dissimilarity accumulated exactly as documented: differences and pair
# sums added over the variables in order, c + c added last, D * 100 / T.
# Vectorised over the rows i of one column j, which keeps every cell's
# operations and their order.
bc_reference <- function(x, n = NROW(x), m = NCOL(x), c = 0) {
  force(n); force(m)
  x <- as.double(x)
  out <- matrix(0, n, n)
  if (n < 2) return(out)
  for (j in 1:(n - 1)) {
    i <- (j + 1):n
    d <- numeric(length(i))
    t <- numeric(length(i))
    for (v in seq_len(max(m, 0))) {
      a <- x[j + (v - 1) * n]
      b <- x[i + (v - 1) * n]
      d <- d + abs(a - b)
      t <- t + (a + b)
    }
    t <- t + (c + c)
    cell <- (d * 100) / t
    cell[!is.na(t) & t == 0] <- 0
    out[i, j] <- cell
  }
  out
}

# The permutation's draw rule, drawing from R's generator through runif().
permute_reference <- function(x, n = NROW(x), m = NCOL(x)) {
  force(n); force(m)
  x <- as.double(x)
  out <- matrix(0, n, m)
  for (v in seq_len(m)) {
    pool <- x[(v - 1) * n + seq_len(n)]
    for (s in seq_len(n)) {
      r <- n - s + 1
      k <- as.integer(r * runif(1)) + 1L
      out[s, v] <- pool[k]
      pool[k] <- pool[r]
    }
  }
  out
}

# Bit patterns of doubles as 16 hex digits, so that -0, NA and NaN payloads
# compare exactly. (The word 0x80000000 reads back as NA_integer_.)
bits <- function(x) {
  x <- as.double(x)
  words <- readBin(writeBin(x, raw(), endian = "little"), "integer",
                   n = 2L * length(x), endian = "little")
  hex <- function(w) {
    h <- sprintf("%08x", w)
    h[is.na(w)] <- "80000000"
    h
  }
  paste0(hex(words[c(FALSE, TRUE)]), hex(words[c(TRUE, FALSE)]))
}
expect_same_bits <- function(object, expected) {
  expect_identical(dim(object), dim(expected))
  expect_identical(bits(object), bits(expected))
}

# As expect_same_bits, except that a cell which is NaN in both may carry
# either NaN: where two different NaNs (NA and NaN, say) meet in one
# operation, the one that comes out is not fixed, in R's own arithmetic as
# in compiled code. All other cells must match bit for bit.
expect_same_cells <- function(object, expected) {
  expect_identical(dim(object), dim(expected))
  both <- is.nan(object) & is.nan(expected) | is.na(object) & is.na(expected)
  expect_identical(bits(object[!both]), bits(expected[!both]))
  expect_identical(is.na(object), is.na(expected))
}

# A double with a chosen NaN payload.
nan_with_payload <- function(payload) {
  bytes <- writeBin(NaN, raw(), endian = "little")
  bytes[1] <- as.raw(payload)
  readBin(bytes, "double", endian = "little")
}

# The scripted generator, compiled once per test run.
scripted <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) {
      dir <- tempfile("scripted-rng")
      dir.create(dir)
      src <- file.path(dir, "scripted-rng.c")
      file.copy(test_path("scripted-rng.c"), src)
      r <- file.path(R.home("bin"), "R")
      out <- system2(r, c("CMD", "SHLIB", shQuote(src)), stdout = TRUE,
                     stderr = TRUE)
      so <- sub("\\.c$", .Platform$dynlib.ext, src)
      if (!file.exists(so)) stop(paste(out, collapse = "\n"))
      dll <<- dyn.load(so)
    }
    dll
  }
})

# Runs `code` with R's generator returning the values u (cycled), and
# returns list(value, draws).
with_draws <- function(u, code) {
  dll <- scripted()
  old <- RNGkind()
  on.exit({
    # Switching kinds seeds the next generator from one more draw of this
    # one: give it a well-behaved value.
    .Call(dll$scripted_set, 0.5)
    RNGkind(old[1], old[2], old[3])
  }, add = TRUE)
  RNGkind("user-supplied")
  .Call(dll$scripted_set, as.double(u))
  value <- force(code)
  list(value = value, draws = .Call(dll$scripted_draws))
}

# The command run in this R process, in a folder of its own (tools/
# profile-test only hands the status that profile_test_main() returns to
# quit()).
run_main_here <- function(args, dir = tempfile("main")) {
  dir.create(dir, showWarnings = FALSE)
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- NULL
  err <- utils::capture.output(
    out <- utils::capture.output(status <- quorvel:::profile_test_main(args)),
    type = "message")
  list(status = status, out = out, err = own_lines(err), files = list.files(dir),
       dir = dir)
}

# tools/profile-test, run by a test, runs the quorvel under test as it is
# installed, and installs nothing.
Sys.setenv(QUORVEL_USE_INSTALLED = "true")

# The tests start the workers they mean to test (three on a machine of two
# cores too): parallelly 1.48 warns where local workers outnumber the
# cores, and refuses three times as many.
options(parallelly.maxWorkers.localhost = c(4, 8))

# The command's own lines of its standard error: all but what its
# dependencies say, which depends on the host (parallelly 1.48 warns where
# cgroups are mounted twice, and runs Slurm's scontrol as it loads where
# scontrol is installed, whose errors, where it finds no cluster, reach
# standard error too). The command passes a dependency's warning on as
# "profile-test: warning from PACKAGE: ..."; those lines are left out,
# and so are the lines of scontrol itself.
own_lines <- function(lines) {
  lines[!grepl("^profile-test: warning from [[:alnum:].]+: ", lines) &
          !grepl("^scontrol: ", lines)]
}

# The numbers of a test's result (profileTest()'s, or the engine's, which
# compares its envelope's ranks too: `extra = "ranks"`), the envelope
# without its names: what two runs that must agree are compared on.
result_numbers <- function(r, extra = NULL) {
  r$envelope <- unname(r$envelope)
  r[c("statistic", "p.value", "observed", "expected", "envelope", extra, "null")]
}
