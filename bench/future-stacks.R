# profileTest(BCI) on Debian's future stack and on CRAN's current one, the
# two taking turns in one run: workers started for the call (workers = 8),
# a multisession plan of 8, and a plan on a cluster of 8 made beforehand,
# with future's default garbage collection on its workers and without it.
# Each measurement runs in a fresh R process with the stack's library first
# on the path, the plan set before the calls are timed; times are medians
# of `--runs` calls (3 by default) after one that is not counted.
#
#   Rscript bench/future-stacks.R --cran=LIBRARY [--runs=K] [--rounds=R]
#
# LIBRARY is a library holding CRAN's future stack (tools/cran-stack
# prints one). Prints a table of medians, one row per setting and stack.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "future-stacks.R")))
source(file.path(root, "bench", "results.R"))
cran <- bench_option("cran")
runs <- as.integer(bench_option("runs", 3))
rounds <- as.integer(bench_option("rounds", 2))
if (!length(cran)) stop("future-stacks.R: --cran=LIBRARY is needed")

# Each setting: the plan set up before the timed calls, and the call.
settings <- list(
  workers = c("NULL", "profileTest(BCI, workers = 8, progress = FALSE)"),
  multisession = c("future::plan(future::multisession, workers = 8)",
                   "profileTest(BCI, progress = FALSE)"),
  cluster = c("future::plan(future::cluster, workers = cl)",
              "profileTest(BCI, progress = FALSE)"),
  `cluster, gc = FALSE` = c("future::plan(future::cluster, workers = cl, gc = FALSE)",
                            "profileTest(BCI, progress = FALSE)"))

one <- function(setting, lib) {
  code <- sprintf('
    suppressMessages(library(quorvel)); data(BCI, package = "vegan")
    cl <- parallelly::makeClusterPSOCK(8)
    %s
    t <- replicate(%d + 1, {
      set.seed(1)
      system.time(%s)[["elapsed"]]
    })
    cat(format(packageVersion("future")), median(t[-1]), "\\n")
    future::plan(future::sequential); parallel::stopCluster(cl)',
    settings[[setting]][1], runs, settings[[setting]][2])
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  libs <- paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":")
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(file),
                 stdout = TRUE, stderr = FALSE, env = sprintf("R_LIBS=%s", libs))
  fields <- strsplit(utils::tail(out, 1), " ")[[1]]
  data.frame(setting = setting, future = fields[1],
             seconds = as.numeric(fields[2]))
}

rows <- list()
for (r in seq_len(rounds)) {
  for (setting in names(settings)) {
    for (lib in c("", cran)) rows[[length(rows) + 1L]] <- one(setting, lib[nzchar(lib)])
  }
}
all <- do.call(rbind, rows)
table <- stats::aggregate(seconds ~ setting + future, all, stats::median)
table <- table[order(match(table$setting, names(settings)), table$future), ]
print(table, row.names = FALSE)
