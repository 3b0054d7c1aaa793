# Benchmark of the main job, profileTest(), against the design it replaced
# (a serial loop of columnPermuter under R's default generator, braycurtis
# and a sort per copy, every profile kept), all in one run. Every
# measurement runs in a fresh R process, so that its peak memory (the
# resident set's high-water mark, reset after the workers have started) is
# that of the job alone.
#
#   Rscript bench/main-job.R [quick]      (from the repository root)
#
# Needs quorvel installed, with vegan and bench. Writes its section of
# bench/RESULTS.md. "quick" runs fewer copies and worker counts.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "main-job.R")))
quick <- "quick" %in% args
source(file.path(root, "bench", "results.R"))

cores <- parallelly::availableCores()
worker_counts <- unique(c(1, 2, 4, 8, cores))
worker_counts <- worker_counts[worker_counts <= cores]
if (quick) worker_counts <- unique(c(1, min(4, cores)))

# One measurement, in a child R process: prints "seconds peak-bytes".
child <- '
args <- commandArgs(trailingOnly = TRUE)
what <- args[1]; data <- args[2]; workers <- as.integer(args[3])
expected <- as.integer(args[4]); null <- as.integer(args[5])
reps <- as.integer(args[6])
suppressPackageStartupMessages(library(quorvel))
x <- switch(data,
  dune = { e <- new.env(); utils::data("dune", package = "vegan", envir = e); as.matrix(e$dune) },
  BCI = { e <- new.env(); utils::data("BCI", package = "vegan", envir = e); as.matrix(e$BCI) },
  { d <- as.integer(strsplit(data, "x")[[1]]); set.seed(1)
    matrix(rpois(d[1] * d[2], 2), d[1], d[2]) })
peak <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", s, value = TRUE))) * 1024
}
reset_peak <- function() try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
reference <- function(x, expected, null) {
  n <- nrow(x); m <- ncol(x)
  low <- lower.tri(matrix(0, n, n)); L <- sum(low)
  values <- matrix(0, expected + null, L)
  for (i in seq_len(expected + null)) {
    p <- .Call("columnPermuter", x, n, m, PACKAGE = "quorvel")
    d <- .Call("braycurtis", p, n, m, 0, PACKAGE = "quorvel")
    values[i, ] <- sort(d[low])
  }
  profiles <- lapply(seq_len(expected), function(i) rbind(values[i, ], seq_len(L)))
  avg <- computeAverage(profiles, expected)
  d <- .Call("braycurtis", x, n, m, 0, PACKAGE = "quorvel")
  stat <- computeTestStatistic(rbind(sort(d[low]), 0), avg)
  nulls <- vapply(expected + seq_len(null), function(i)
    computeTestStatistic(rbind(values[i, ], 0), avg), 0)
  env <- apply(values[seq_len(expected), , drop = FALSE], 2, stats::quantile,
               probs = c(0.025, 0.975), names = FALSE)
  list(stat, (1 + sum(nulls >= stat)) / (null + 1), env)
}
start <- NA
if (what != "reference" && workers > 1) {
  options(socketOptions = "no-delay")
  t0 <- proc.time()[["elapsed"]]
  future::plan(future::multisession, workers = workers)
  # The first future on each worker loads quorvel there.
  warm <- lapply(seq_len(workers), function(i) future::future(loadNamespace("quorvel")))
  invisible(lapply(warm, future::value))
  start <- proc.time()[["elapsed"]] - t0
}
set.seed(1)
times <- numeric(reps); peaks <- numeric(reps); tested <- NA
for (r in seq_len(reps)) {
  gc(); reset_peak()
  t0 <- proc.time()[["elapsed"]]
  if (what == "reference") {
    invisible(reference(x, expected, null))
  } else if (what == "clusters") {
    tested <- nrow(profileClusters(x, expected = expected, null = null,
                                   progress = FALSE)$nodes)
  } else {
    invisible(profileTest(x, expected = expected, null = null, progress = FALSE))
  }
  times[r] <- proc.time()[["elapsed"]] - t0
  peaks[r] <- peak()
}
cat(median(times), max(peaks), start, tested, "\\n")
'
child_file <- tempfile(fileext = ".R")
writeLines(child, child_file)

measure <- function(what, data, workers, expected, null, reps) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(child_file, what, data, workers, expected, null, reps),
                 stdout = TRUE, stderr = FALSE)
  # "NA" where a run has no start time or no node count.
  v <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  list(time = v[1], peak = v[2], start = v[3], tested = v[4])
}

bytes <- function(b) format(structure(b, class = "object_size"), units = "auto",
                             standard = "SI", digits = 3)

# data, copies for the test (expected = null), copies for the reference
# (fewer where keeping every profile would take too long or too much memory;
# its time is then scaled up per copy), repetitions.
sets <- list(
  list(data = "dune", copies = 999, ref = 999, reps = 5),
  list(data = "BCI", copies = 999, ref = 999, reps = 3),
  list(data = "500x200", copies = 999, ref = 199, reps = 1),
  list(data = "2000x200", copies = 199, ref = 25, reps = 1)
)
if (quick) {
  sets <- lapply(sets, function(s) {
    s$copies <- min(s$copies, 99); s$ref <- min(s$ref, 25); s$reps <- 1; s })
}

lines <- c(
  sprintf("Medians; `profileTest()` with expected = null = copies, on a `future::plan(multisession)` whose workers were started (and quorvel loaded on them) before the timing, with `options(socketOptions = \"no-delay\")`. The reference is the replaced design: a serial loop of `columnPermuter` under Mersenne-Twister, `braycurtis` and a sort per copy, every profile kept; where it ran fewer copies its time is scaled per copy. Peak = the measuring process's resident high-water mark during the run (workers not included). %d cores; %s.",
          cores, format(Sys.Date())),
  "",
  "| data | copies | workers | time | vs reference | speed-up over 1 worker | efficiency | peak memory |",
  "|---|---|---|---|---|---|---|---|")
starts <- list()
for (s in sets) {
  ref <- measure("reference", s$data, 1, s$ref, s$ref, s$reps)
  ref_time <- ref$time * s$copies / s$ref
  lines <- c(lines, sprintf("| %s | %d | reference | %.3g s%s | 1 | | | %s%s |",
    s$data, s$copies, ref_time, if (s$ref < s$copies) sprintf(" (from %d)", s$ref) else "",
    bytes(ref$peak), if (s$ref < s$copies) sprintf(" (for %d)", s$ref) else ""))
  cat(tail(lines, 1), "\n")
  one <- NA
  for (w in worker_counts) {
    r <- measure("test", s$data, w, s$copies, s$copies, s$reps)
    if (w == 1) one <- r$time
    if (!is.na(r$start)) starts[[as.character(w)]] <- c(starts[[as.character(w)]], r$start)
    lines <- c(lines, sprintf("| %s | %d | %d | %.3g s | %.1f× | %.2f | %.2f | %s |",
      s$data, s$copies, w, r$time, ref_time / r$time, one / r$time,
      one / r$time / w, bytes(r$peak)))
    cat(tail(lines, 1), "\n")
  }
}
if (!quick) {
  # The memory target: 2000 x 200 with 999 + 999 copies on every core.
  r <- measure("test", "2000x200", cores, 999, 999, 1)
  lines <- c(lines, sprintf("| 2000x200 | 999 | %d | %.3g s | | | | %s |",
                            cores, r$time, bytes(r$peak)))
  cat(tail(lines, 1), "\n")
}
lines <- c(lines, "", "Starting the workers (`plan(multisession)` and a first future on each), median over the runs above:", "",
           "| workers | start |", "|---|---|",
           vapply(names(starts), function(w) sprintf("| %s | %.2f s |", w,
                  stats::median(starts[[w]])), ""))

lines <- c(lines, "", sprintf("`profileClusters()` with %s + %s copies per tested node:",
                             if (quick) 99 else 999, if (quick) 99 else 999), "",
           "| data | workers | time | nodes tested |", "|---|---|---|---|")
for (data in c("dune", "BCI")) {
  for (w in unique(c(1, cores))) {
    k <- if (quick) 99 else 999
    r <- measure("clusters", data, w, k, k, 1)
    lines <- c(lines, sprintf("| %s | %d | %.3g s | %d |", data, w, r$time, r$tested))
    cat(tail(lines, 1), "\n")
  }
}

write_section(file.path(root, "bench", "RESULTS.md"), "profileTest (the main job)",
              lines)
cat("wrote", file.path(root, "bench", "RESULTS.md"), "\n")
