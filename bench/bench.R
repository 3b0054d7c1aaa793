# Benchmarks of quorvel's kernels against their peers, all contenders of one
# table measured in the same run. Medians; ratios against a peer.
#
#   Rscript bench/bench.R        (from the repository root)
#
# Needs quorvel installed (tools/test does it) plus vegan and bench
# (tools/install-deps). Writes bench/RESULTS.md.
suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})

root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "bench.R")))
work <- tempfile("quorvel-bench")
dir.create(work)

# The library's own scalar path, from a build that pins it. Its shared
# object is loaded under another name so that it does not shadow the
# installed one.
lib <- file.path(work, "lib")
status <- system2("bash", c(file.path(root, "tools", "build-variant"),
                            "scalar", shQuote(lib)), stdout = FALSE, stderr = FALSE)
stopifnot(status == 0)
scalar_so <- file.path(work, paste0("quorvel_scalar", .Platform$dynlib.ext))
invisible(file.copy(file.path(lib, "quorvel", "libs",
                    paste0("quorvel", .Platform$dynlib.ext)), scalar_so))
scalar_bc <- getNativeSymbolInfo("braycurtis", dyn.load(scalar_so))

# The permutation's floor: n * m rounds of load state, draw, store state.
floor_src <- file.path(work, "rng-floor.c")
invisible(file.copy(file.path(root, "bench", "rng-floor.c"), floor_src))
system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(floor_src)),
        stdout = FALSE)
rng_floor <- getNativeSymbolInfo(
  "rng_floor", dyn.load(sub("\\.c$", .Platform$dynlib.ext, floor_src)))

cpu <- local({
  info <- readLines("/proc/cpuinfo", warn = FALSE)
  model <- sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
  if (is.na(model)) "unknown CPU" else model
})
flags <- readLines("/proc/cpuinfo", warn = FALSE)
path <- if (any(grepl("^flags.* avx2( |$)", flags))) "AVX2" else "SSE2"

community <- function(n, m, seed = 1) {
  set.seed(seed)
  x <- matrix(rpois(n * m, 3), n, m)
  x[runif(n * m) < 0.4] <- 0
  x + 0
}

# Medians in seconds, named by contender (bench::mark keeps their order).
medians <- function(b, names) setNames(as.numeric(b$median), names)
iterations <- function(n, m) if (n * n * m > 1e9) 3 else 20

sizes <- list(c(20, 30), c(50, 225), c(200, 500), c(1000, 200), c(2000, 1000))
lines <- c(
  "# quorvel benchmarks", "",
  sprintf("CPU: %s; braycurtis path chosen at run time: %s.", cpu, path),
  sprintf("R %s; %s. Medians of `bench::mark` runs; every row's contenders ran in the same process, one after another.",
          getRversion(), format(Sys.Date())), "")

# The permutation runs first: every draw makes R allocate a copy of the
# generator state, and a heap grown by the large braycurtis results makes
# those allocations, and so the comparison, noisier.
# --- columnPermuter -----------------------------------------------------
lines <- c(lines, "## columnPermuter", "",
  "Median time; floor = n · m rounds of GetRNGstate, unif_rand, PutRNGstate in a tight C loop.",
  "",
  "| n × m | quorvel | floor | apply(x, 2, sample) | quorvel / floor | apply / quorvel |",
  "|---|---|---|---|---|---|")
for (s in sizes) {
  n <- s[1]; m <- s[2]
  x <- community(n, m)
  iters <- if (n * m <= 2e4) 200 else if (n * m <= 2.5e5) 20 else 5
  # Warm both up and start from a collected heap: the first expression
  # measured otherwise pays for the garbage of whatever ran before.
  invisible(.Call("columnPermuter", x, n, m, PACKAGE = "quorvel"))
  invisible(.Call(rng_floor, n * m))
  invisible(gc())
  b <- bench::mark(
    quorvel = .Call("columnPermuter", x, n, m, PACKAGE = "quorvel"),
    floor = .Call(rng_floor, n * m),
    apply = apply(x, 2, sample),
    # Every draw allocates R's saved generator state, so collections land
    # in some iterations and not others: many iterations keep the medians
    # steady where they are cheap.
    check = FALSE, min_iterations = iters, max_iterations = iters,
    filter_gc = FALSE, time_unit = "s")
  t <- medians(b, c("quorvel", "floor", "apply"))
  lines <- c(lines, sprintf("| %d × %d | %s | %s | %s | %.3f | %.1f× |",
    n, m, format(bench::as_bench_time(t[1])), format(bench::as_bench_time(t[2])),
    format(bench::as_bench_time(t[3])), t[1] / t[2], t[3] / t[1]))
  cat(tail(lines, 1), "\n")
}

# --- braycurtis ---------------------------------------------------------
lines <- c(lines, "", "## braycurtis",
  "",
  "ns per pair-variable (n (n - 1) / 2 · m); ratio = vegdist median / contender median.",
  "",
  "| n × m | quorvel | quorvel scalar | vegan::vegdist | stats::dist manhattan | vs vegdist | scalar vs vegdist | memory (quorvel) |",
  "|---|---|---|---|---|---|---|---|")
for (s in sizes) {
  n <- s[1]; m <- s[2]
  x <- community(n, m)
  k <- iterations(n, m)
  b <- bench::mark(
    quorvel = .Call("braycurtis", x, n, m, 0, PACKAGE = "quorvel"),
    scalar = .Call(scalar_bc, x, n, m, 0),
    vegdist = vegan::vegdist(x, "bray"),
    dist = stats::dist(x, "manhattan"),
    check = FALSE, min_iterations = k, max_iterations = k,
    filter_gc = FALSE, time_unit = "s")
  pv <- n * (n - 1) / 2 * m
  t <- medians(b, c("quorvel", "scalar", "vegdist", "dist"))
  mem <- as.numeric(b$mem_alloc[1])
  lines <- c(lines, sprintf(
    "| %d × %d | %.3f | %.3f | %.3f | %.3f | %.1f× | %.1f× | %s (n² doubles: %s) |",
    n, m, t[1] / pv * 1e9, t[2] / pv * 1e9, t[3] / pv * 1e9, t[4] / pv * 1e9,
    t[3] / t[1], t[3] / t[2], format(bench::as_bench_bytes(mem)),
    format(bench::as_bench_bytes(8 * n * n))))
  cat(tail(lines, 1), "\n")
}

# --- computeAverage -----------------------------------------------------
lines <- c(lines, "", "## computeAverage", "",
  "1,000 profiles (2 × 10,000 matrices). Base R: `Reduce(\"+\", lapply(p, function(q) q[1, ])) / k`.",
  "",
  "| storage | quorvel | base R | base R / quorvel |",
  "|---|---|---|---|")
set.seed(2)
k <- 1000L
L <- 10000L
ints <- lapply(seq_len(k), function(i) rbind(sample(1000L, L, TRUE), 0L))
dbls <- lapply(ints, function(p) p + 0.5)
for (kind in c("integer", "double")) {
  p <- if (kind == "integer") ints else dbls
  b <- bench::mark(
    quorvel = .Call("computeAverage", p, k, PACKAGE = "quorvel"),
    base = matrix(Reduce("+", lapply(p, function(q) q[1, ])) / k, 1),
    check = TRUE, min_iterations = 10, filter_gc = FALSE, time_unit = "s")
  t <- medians(b, c("quorvel", "base"))
  lines <- c(lines, sprintf("| %s | %s | %s | %.1f× |", kind,
    format(bench::as_bench_time(t[1])), format(bench::as_bench_time(t[2])),
    t[2] / t[1]))
  cat(tail(lines, 1), "\n")
}

out <- file.path(root, "bench", "RESULTS.md")
writeLines(lines, out)
cat("wrote", out, "\n")
