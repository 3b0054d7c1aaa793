# Benchmarks of quorvel's kernels against their peers, all contenders of one
# table measured in the same run. Medians; ratios against a peer.
#
#   Rscript bench/bench.R                (from the repository root)
#   Rscript bench/bench.R braycurtis     (only the sections named; the
#                                         others are kept from RESULTS.md)
#
# Needs quorvel installed (tools/test does it) plus vegan and bench
# (tools/install-deps), and git for the braycurtis contender built from an
# earlier commit. Writes bench/RESULTS.md.
suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})

root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "bench.R")))
work <- tempfile("quorvel-bench")
dir.create(work)

# Another build of braycurtis, loaded under its own name so that it does
# not shadow the installed one.
contender <- function(label, install) {
  lib <- file.path(work, paste0("lib-", label))
  dir.create(lib)
  stopifnot(install(lib) == 0)
  so <- file.path(work, paste0("quorvel_", label, .Platform$dynlib.ext))
  invisible(file.copy(file.path(lib, "quorvel", "libs",
                                paste0("quorvel", .Platform$dynlib.ext)), so))
  getNativeSymbolInfo("braycurtis", dyn.load(so))
}
# The library's own scalar path, from a build that pins it.
scalar_bc <- contender("scalar", function(lib)
  system2("bash", c(file.path(root, "tools", "build-variant"), "scalar",
                    shQuote(lib)), stdout = FALSE, stderr = FALSE))
# The library as it was before the whole-number path (its AVX2 path chosen
# at run time, as the installed build chooses its own).
before <- "11b875b"
before_bc <- tryCatch(contender("before", function(lib) {
  tree <- file.path(work, "before")
  dir.create(tree)
  status <- system(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root),
                           before, shQuote(tree)))
  if (status != 0) return(status)
  system2(file.path(R.home("bin"), "R"),
          c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
            shQuote(tree)), stdout = FALSE, stderr = FALSE)
}), error = function(e) NULL)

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
iterations <- function(n, m) if (as.numeric(n) * n * m > 1e9) 3 else 20

sizes <- list(c(20, 30), c(50, 225), c(200, 500), c(1000, 200), c(2000, 1000))
sections <- commandArgs(TRUE)
run <- function(name) length(sections) == 0 || name %in% sections
lines <- c(
  "# quorvel benchmarks", "",
  sprintf("CPU: %s; braycurtis path chosen at run time: %s.", cpu, path),
  sprintf("R %s; %s. Medians of `bench::mark` runs; every row's contenders ran in the same process, one after another.",
          getRversion(), format(Sys.Date())), "")

# The permutation runs first: every draw makes R allocate a copy of the
# generator state, and a heap grown by the large braycurtis results makes
# those allocations, and so the comparison, noisier.
# --- columnPermuter -----------------------------------------------------
if (run("columnPermuter")) {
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
}

# --- braycurtis ---------------------------------------------------------
# Medians of rounds: each round is one bench::mark of every contender, the
# rounds run one after another, and each contender's figure is the median
# of its round medians.
mark_rounds <- function(exprs, iters, env, rounds = 3) {
  runs <- lapply(seq_len(rounds), function(r) {
    invisible(gc())
    b <- bench::mark(exprs = exprs, env = env, check = FALSE, min_iterations = iters,
                     max_iterations = iters, filter_gc = FALSE, time_unit = "s")
    list(t = as.numeric(b$median), mem = as.numeric(b$mem_alloc))
  })
  list(t = apply(sapply(runs, `[[`, "t"), 1, median), mem = runs[[1]]$mem)
}
ns <- function(t, pv) sprintf("%.3f", t / pv * 1e9)
ratio <- function(a, b) if (is.na(a) || is.na(b)) "–" else sprintf("%.1f×", a / b)
bc_rows <- function(cases, with_scalar) {
  out <- character(0)
  for (k in seq_along(cases)) {
    name <- names(cases)[k]
    x <- cases[[k]]
    n <- nrow(x); m <- ncol(x)
    stopifnot(identical(.Call("braycurtis", x, n, m, 0, PACKAGE = "quorvel"),
                        .Call(scalar_bc, x, n, m, 0)))
    exprs <- list(quorvel = quote(.Call("braycurtis", x, n, m, 0, PACKAGE = "quorvel")),
                  vegdist = quote(vegan::vegdist(x, "bray")))
    if (!is.null(before_bc)) exprs$before <- quote(.Call(before_bc, x, n, m, 0))
    if (with_scalar) exprs$scalar <- quote(.Call(scalar_bc, x, n, m, 0))
    r <- mark_rounds(exprs, iterations(n, m), environment())
    t <- setNames(r$t, names(exprs))
    pv <- n * (n - 1) / 2 * m
    get <- function(k) if (k %in% names(t)) t[[k]] else NA
    cells <- c(sprintf("%s %d × %d", name, n, m), ns(get("quorvel"), pv),
               if (is.na(get("before"))) "–" else ns(get("before"), pv),
               if (with_scalar) ns(get("scalar"), pv),
               ns(get("vegdist"), pv), ratio(get("vegdist"), get("quorvel")),
               ratio(get("before"), get("quorvel")),
               sprintf("%s (n² doubles: %s)", format(bench::as_bench_bytes(r$mem[1])),
                       format(bench::as_bench_bytes(8 * n * n))))
    out <- c(out, paste0("| ", paste(cells, collapse = " | "), " |"))
    cat(tail(out, 1), "\n")
  }
  out
}
if (run("braycurtis")) {
  env <- new.env()
  utils::data("BCI", package = "vegan", envir = env)
  counts <- list(BCI = as.matrix(env$BCI) + 0,
                 "rpois" = community(200, 500), "rpois" = community(1000, 200),
                 "rpois" = community(2000, 1000))
  wider <- list("rpois × 100" = community(1000, 200) * 100,
                "rpois × 10^5" = community(1000, 200) * 1e5)
  set.seed(3)
  real <- lapply(sizes, function(s) community(s[1], s[2]) + runif(s[1] * s[2]))
  names(real) <- rep("real", length(real))
  header <- function(scalar) c(
    paste0("| data | quorvel | before", if (scalar) " | quorvel scalar",
           " | vegan::vegdist | vegdist / quorvel | before / quorvel | memory (quorvel) |"),
    paste0("|---|---|---|", if (scalar) "---|", "---|---|---|---|"))
  lines <- c(lines, "", "## braycurtis", "",
    "ns per pair-variable (n (n - 1) / 2 · m), medians of 3 rounds of `bench::mark`; ratios of medians in the same run.",
    sprintf("`before`: the library at commit %s, before the whole-number path; `quorvel scalar`: a build pinned to the ordered scalar loop.", before),
    "",
    sprintf("### Counts (whole numbers, all at most 255: BCI's largest is %g)", max(counts$BCI)), "",
    header(FALSE), bc_rows(counts, FALSE), "",
    "### Larger whole numbers (16-bit lanes up to 32767, 32-bit lanes above)", "",
    header(FALSE), bc_rows(wider, FALSE), "",
    "### Real values (counts + uniform(0, 1))", "",
    "`before` has the AVX2 real-valued path without FMA, which the library still takes on processors without FMA and below 48 rows: elsewhere their ratio is the FMA form's gain, within the shared machine's noise.", "",
    header(TRUE), bc_rows(real, TRUE))
}

# --- computeAverage -----------------------------------------------------
if (run("computeAverage")) {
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
}

out <- file.path(root, "bench", "RESULTS.md")
source(file.path(root, "bench", "results.R"))
# Only the sections measured now are replaced; the others (those not run,
# and those of bench/main-job.R) stay as they were.
write_sections(out, lines)
cat("wrote", out, "\n")
