# Benchmark of the main job, profileTest(), in this design against the one
# it replaced (installed from an older checkout into its own library), all
# in one run. Every measurement runs in a fresh R process, so that its peak
# memory (the resident set's high-water mark, reset after the workers have
# started) is that of the job alone; the workers' peaks are read from
# their /proc entries the same way.
#
#   Rscript bench/main-job.R [quick] [--before=LIBRARY] [--rows=NAMES]
#                            [--workers=LIST] [--runs=K] [--section=TITLE]
#                            [--about=TEXT]
#
# Needs quorvel installed, with vegan. --before names a library holding
# the replaced design's quorvel (without it, only this design is
# measured). --rows picks data sets (comma-separated: BCI, 500x200,
# 2000x200, 5000x100, 10000x100), --workers the worker counts (comma-separated;
# 1 is the run in this session, without futures, that efficiency is taken
# against). --runs=K runs each measurement K times, the two
# designs taking turns, and keeps the run of median time. --section names
# the section of bench/RESULTS.md to write (by default the main job's) and
# --about says what "before" is there. Prints one line a measurement and
# writes its section. The machine is shared: times are medians where a row
# runs more than once, and ratios are taken within this run.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "main-job.R")))
quick <- "quick" %in% args
source(file.path(root, "bench", "results.R"))
before <- bench_option("before")
rows <- bench_option("rows")
runs <- as.integer(bench_option("runs", 1))
section <- bench_option("section", "profileTest (the main job)")
about <- bench_option("about", "the replaced design")

cores <- parallelly::availableCores()
worker_counts <- if (quick) c(1, 4) else c(1, 8, min(14, cores))
if (length(bench_option("workers"))) {
  worker_counts <- as.integer(strsplit(bench_option("workers"), ",")[[1]])
}

# One measurement, in a child R process: prints "seconds expected-phase
# master-peak worker-peak futures".
child <- '
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]; data <- args[2]; workers <- as.integer(args[3])
expected <- as.integer(args[4]); null <- as.integer(args[5])
if (lib != "-") .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(quorvel))
x <- switch(data,
  dune = { e <- new.env(); utils::data("dune", package = "vegan", envir = e); as.matrix(e$dune) },
  BCI = { e <- new.env(); utils::data("BCI", package = "vegan", envir = e); as.matrix(e$BCI) },
  { d <- as.integer(strsplit(data, "x")[[1]]); set.seed(1)
    matrix(rpois(d[1] * d[2], 2), d[1], d[2]) })
peak <- function(pid = "self") {
  s <- readLines(sprintf("/proc/%s/status", pid))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", grep("^VmHWM", s, value = TRUE))) * 1024
}
reset_peak <- function(pid = "self") try(writeLines("5", sprintf("/proc/%s/clear_refs", pid)), silent = TRUE)
pids <- character(0)
if (workers > 1) {
  options(socketOptions = "no-delay")
  future::plan(future::multisession, workers = workers)
  # The first future on each worker loads quorvel there.
  warm <- lapply(seq_len(workers), function(i) future::future({
    loadNamespace("quorvel"); Sys.sleep(0.3); Sys.getpid() }))
  pids <- as.character(unique(unlist(lapply(warm, future::value))))
}
# The end of the expected phase: when the first test finishes it.
ns <- asNamespace("quorvel")
phase_end <- NA
t0 <- NA
suppressMessages(trace("finish_expected", where = ns, print = FALSE,
  exit = quote(if (is.na(phase_end)) phase_end <<- proc.time()[["elapsed"]] - t0)))
gc(); reset_peak(); for (p in pids) reset_peak(p)
set.seed(1)
t0 <- proc.time()[["elapsed"]]
r <- profileTest(x, expected = expected, null = null, progress = FALSE)
time <- proc.time()[["elapsed"]] - t0
wpeak <- if (length(pids)) max(vapply(pids, peak, 0)) else NA
cat(time, phase_end, peak(), wpeak, if (is.null(r$futures)) NA else r$futures, "\\n")
'
child_file <- tempfile(fileext = ".R")
writeLines(child, child_file)

measure_once <- function(lib, data, workers, expected, null) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(child_file, lib, data, workers, expected, null),
                 stdout = TRUE, stderr = FALSE)
  v <- suppressWarnings(as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]]))
  list(time = v[1], expected = v[2], peak = v[3], worker = v[4], futures = v[5])
}

# The run of median time of `runs`, the libraries `libs` taking turns:
# one measurement for each library.
measure <- function(libs, data, workers, expected, null) {
  all <- lapply(libs, function(lib) list())
  for (k in seq_len(runs)) {
    for (i in seq_along(libs)) {
      all[[i]][[k]] <- measure_once(libs[[i]], data, workers, expected[i],
                                    null[i])
    }
  }
  lapply(all, function(ms) {
    times <- vapply(ms, function(m) m$time, 0)
    ms[[order(times)[ceiling(length(times) / 2)]]]
  })
}

bytes <- function(b) {
  if (is.na(b)) return("")
  format(structure(b, class = "object_size"), units = "auto", standard = "SI",
         digits = 3)
}

# data, copies (expected = null), copies for the replaced design's single
# worker where its full run would take too long (its time is then scaled
# per copy, and its phases are not given).
sets <- list(
  list(data = "BCI", copies = 999, before1 = 999),
  list(data = "500x200", copies = 999, before1 = 199),
  list(data = "2000x200", copies = 999, before1 = 49),
  list(data = "5000x100", copies = 999, before1 = 0, workers = 8),
  # The replaced design refuses this one (it estimated 94 GB).
  list(data = "10000x100", copies = 999, before1 = 0, workers = 8, before = FALSE)
)
if (length(rows)) {
  pick <- strsplit(rows, ",")[[1]]
  sets <- Filter(function(s) s$data %in% pick, sets)
}
if (quick) {
  sets <- lapply(sets, function(s) {
    s$copies <- min(s$copies, 49); s$before1 <- min(s$before1, 49); s })
}

lines <- c(
  sprintf("%s (the machine is shared with other jobs: treat differences under about 10%% as noise; the 14-worker rows are the noisiest); `profileTest()` with expected = null = copies on a `future::plan(multisession)` whose workers were started (and quorvel loaded) before the timing, with `options(socketOptions = \"no-delay\")`. %s Expected = the expected phase (until the expected profile is finished). Peaks: resident high-water marks of the main session and of the largest worker during the run. %d cores; %s.",
          if (runs == 1) "Times of one run each" else if (length(before))
            sprintf("Medians of %d runs, the designs taking turns", runs) else
            sprintf("Medians of %d runs", runs),
          if (length(before)) sprintf("\"before\" is %s, measured in the same run (where marked, from fewer copies, its time scaled per copy).", about) else
            "This design only.",
          cores, format(Sys.Date())),
  "",
  "| data | copies | workers | design | time | expected phase | null phase | speed-up over 1 worker | efficiency | vs before | futures | main peak | worker peak |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for (s in sets) {
  counts <- if (is.null(s$workers)) worker_counts else s$workers
  one <- c(now = NA, before = NA)
  for (w in counts) {
    k <- if (w == 1 && s$before1 < s$copies) s$before1 else s$copies
    both <- length(before) && k > 0 && !isFALSE(s$before)
    got <- measure(c("-", if (both) before), s$data, w, c(s$copies, k),
                   c(s$copies, k))
    now <- got[[1]]
    if (w == 1) one[["now"]] <- now$time
    old <- NULL
    if (both) {
      old <- got[[2]]
      old$scaled <- k < s$copies
      if (old$scaled) {
        old$time <- old$time * s$copies / k
        old$expected <- NA
      }
      if (w == 1) one[["before"]] <- old$time
    }
    row <- function(r, design, vs) {
      sprintf("| %s | %d | %d | %s | %.3g s%s | %s | %s | %s | %s | %s | %s | %s | %s |",
        s$data, s$copies, w, design, r$time,
        if (isTRUE(r$scaled)) " (scaled)" else "",
        if (is.na(r$expected)) "" else sprintf("%.3g s", r$expected),
        if (is.na(r$expected)) "" else sprintf("%.3g s", r$time - r$expected),
        if (is.na(one[[design]])) "" else sprintf("%.2f", one[[design]] / r$time),
        if (is.na(one[[design]])) "" else sprintf("%.2f", one[[design]] / r$time / w),
        vs, if (is.na(r$futures)) "" else format(r$futures),
        bytes(r$peak), bytes(r$worker))
    }
    lines <- c(lines, row(now, "now",
      if (is.null(old)) "" else sprintf("%.2f×", old$time / now$time)))
    cat(tail(lines, 1), "\n")
    if (!is.null(old)) {
      lines <- c(lines, row(old, "before", ""))
      cat(tail(lines, 1), "\n")
    }
  }
}

write_section(file.path(root, "bench", "RESULTS.md"), section, lines)
cat("wrote", file.path(root, "bench", "RESULTS.md"), "\n")
