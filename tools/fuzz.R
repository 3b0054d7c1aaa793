# Seeded random fuzz of quorvel's four .Call entry points.
#
#   Rscript tools/fuzz.R [calls] [seed] [batch]
#
# Arguments are drawn from NULL, logical, integer, double (with NA, NaN,
# +-Inf, -0), complex, character, list, environment and function values of
# lengths 0 to a few dozen; counts from NA, negatives, 0, small, 2^31 - 1,
# non-integer doubles and strings. Every call must return a result of the
# documented shape and type or raise an R error, and leave its arguments
# unchanged. Calls run in batches in child R processes, so a crash or a
# hang is caught and recorded rather than ending the run; a failing call is
# rerun alone and printed as a reproducer. Exits non-zero on any failure.
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[1]) else 20000L
seed <- if (length(args) >= 2) as.integer(args[2]) else
  as.integer(Sys.time()) %% 100000L
batch <- if (length(args) >= 3) as.integer(args[3]) else 2000L

# --- What a child runs ------------------------------------------------------

random_value <- function(depth = 0) {
  len <- sample(c(0:3, 5, 17, 40), 1)
  specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1, 2.5, -3, 1e308, 5e-324)
  kind <- sample(c("null", "logical", "integer", "double", "complex",
                   "character", "list", "environment", "function", "matrix",
                   "factor", "symbol"), 1)
  switch(kind,
    null = NULL,
    logical = sample(c(TRUE, FALSE, NA), len, replace = TRUE),
    integer = sample(c(NA, -2L, 0L, 1L, 7L, .Machine$integer.max), len,
                     replace = TRUE),
    double = sample(specials, len, replace = TRUE),
    complex = complex(real = sample(specials, len, replace = TRUE),
                      imaginary = sample(c(0, 1), len, replace = TRUE)),
    character = sample(c("1", "2.5", "x", NA, ""), len, replace = TRUE),
    list = if (depth < 2) lapply(seq_len(min(len, 5)),
                                 function(i) random_value(depth + 1)) else list(),
    environment = new.env(),
    "function" = function(x) x,
    matrix = matrix(sample(specials, 2 * len, replace = TRUE), 2),
    factor = factor(sample(c("a", "b"), len, replace = TRUE)),
    symbol = as.name("fuzz"))
}

random_count <- function() {
  switch(sample(7, 1),
    NA,
    -sample(c(1L, 5L, .Machine$integer.max), 1),
    0L,
    sample(1:6, 1),
    .Machine$integer.max,
    sample(c(2.7, -0.5, 1e10, NaN, Inf), 1),
    sample(c("3", "x", "", NA, "2147483647"), 1))
}

profile_list <- function() {
  k <- sample(0:6, 1)
  lapply(seq_len(k), function(i) {
    if (runif(1) < 0.8) sample(c(1:5, NA, 2.5), sample(0:12, 1), TRUE)
    else random_value(1)
  })
}

random_call <- function() {
  entry <- sample(c("braycurtis", "columnPermuter", "computeAverage",
                    "computeTestStatistic"), 1)
  data <- function() if (runif(1) < 0.5) random_value() else
    sample(c(0, 1, 3, NA, -0), sample(0:40, 1), TRUE)
  args <- switch(entry,
    braycurtis = list(data(), random_count(), random_count(),
                      if (runif(1) < 0.7) sample(c(0, 1, -1, NA, Inf), 1)
                      else random_value()),
    columnPermuter = list(data(), random_count(), random_count()),
    computeAverage = list(if (runif(1) < 0.8) profile_list() else random_value(),
                          random_count()),
    computeTestStatistic = list(data(), data(), random_count()))
  list(entry = entry, args = args)
}

count_of <- function(x) {
  if (!is.atomic(x) || length(x) < 1 || is.raw(x)) return(NA_integer_)
  suppressWarnings(as.integer(x[1]))
}

# NULL if the result has the documented shape, else what is wrong.
shape_problem <- function(call, result) {
  if (!is.double(result)) return("result is not a double vector")
  d <- dim(result)
  a <- call$args
  switch(call$entry,
    braycurtis = {
      n <- count_of(a[[2]])
      if (is.null(d) || d[1] != d[2]) return("result is not square")
      if (!is.na(n) && d[1] != n) return("result is not n x n")
    },
    columnPermuter = {
      n <- count_of(a[[2]]); m <- count_of(a[[3]])
      if (length(d) != 2) return("result is not a matrix")
      if (!is.na(n) && !is.na(m) && any(d != c(n, m))) return("result is not n x m")
    },
    computeAverage = {
      if (length(d) != 2 || d[1] != 1) return("result is not 1 x L")
      L <- length(a[[1]][[2]]) %/% 2
      if (d[2] != L) return("result does not have L columns")
    },
    computeTestStatistic = {
      if (!is.null(d) || length(result) != 1) return("result is not a plain length-1 vector")
    })
  NULL
}

run_one <- function(call) {
  before <- serialize(call$args, NULL)
  result <- tryCatch(
    suppressWarnings(do.call(.Call, c(list(call$entry), call$args,
                                      list(PACKAGE = "quorvel")))),
    error = function(e) structure(list(conditionMessage(e)), class = "fuzz_error"))
  problem <- if (!inherits(result, "fuzz_error")) shape_problem(call, result)
  if (!identical(serialize(call$args, NULL), before)) {
    problem <- c(problem, "an argument changed")
  }
  problem
}

# A batch's calls, all drawn before any runs (the permutation draws from the
# same generator), so a batch seed names its calls.
batch_calls <- function(seed, calls) {
  set.seed(seed)
  lapply(seq_len(calls), function(i) random_call())
}

child <- function(seed, calls, progress, start) {
  suppressPackageStartupMessages(library(quorvel))
  all <- batch_calls(seed, calls)
  failures <- 0L
  for (i in seq(start, calls)) {
    call <- all[[i]]
    cat(i, "\n", file = progress)
    problem <- run_one(call)
    if (length(problem)) {
      failures <- failures + 1L
      cat(sprintf("FAIL call %d (batch seed %d): %s\n", i, seed,
                  paste(problem, collapse = "; ")))
      dput(call)
    }
  }
  cat("done\n", file = progress)
  failures
}

if (identical(Sys.getenv("QUORVEL_FUZZ_CHILD"), "1")) {
  a <- as.integer(args)
  quit(status = min(child(a[1], a[2], Sys.getenv("QUORVEL_FUZZ_PROGRESS"),
                          a[3]), 1L), save = "no")
}

# --- The parent -------------------------------------------------------------

self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                               value = TRUE)[1]))
rscript <- file.path(R.home("bin"), "Rscript")
cat(sprintf("fuzz: %d calls, seed %d, batches of %d\n", calls, seed, batch))
set.seed(seed)
batches <- ceiling(calls / batch)
batch_seeds <- sample.int(1e8, batches)
made <- 0L
crashes <- 0L
failures <- 0L
for (b in seq_len(batches)) {
  size <- min(batch, calls - (b - 1) * batch)
  start <- 1L
  while (start <= size) {
    progress <- tempfile()
    out <- suppressWarnings(system2(rscript, c(shQuote(self), batch_seeds[b], size, start),
                   env = c("QUORVEL_FUZZ_CHILD=1",
                           paste0("QUORVEL_FUZZ_PROGRESS=", progress)),
                   stdout = TRUE, stderr = TRUE, timeout = 600))
    status <- attr(out, "status")
    lines <- if (file.exists(progress)) readLines(progress) else character(0)
    if (length(out)) cat(out, sep = "\n")
    if (length(lines) && tail(lines, 1) == "done") {
      made <- made + size - start + 1L
      if (!is.null(status) && status != 0) failures <- failures + 1L
      break
    }
    # The child died or hung on its last started call: record it, go on.
    last <- if (length(lines)) as.integer(tail(lines, 1)) else start
    crashes <- crashes + 1L
    made <- made + last - start + 1L
    cat(sprintf("CRASH batch seed %d, call %d (status %s); reproducer:\n",
                batch_seeds[b], last, format(status)))
    dput(batch_calls(batch_seeds[b], size)[[last]])
    start <- last + 1L
  }
}
cat(sprintf("fuzz: %d calls made, %d crashes, %d batches with failures (seed %d)\n",
            made, crashes, failures, seed))
quit(status = if (crashes + failures > 0) 1 else 0, save = "no")
