# What this machine lets any dealing of the profile tests' work reach: the
# same chunk of copies (80 copies of a 500 x 200 count matrix, each phase)
# timed on one worker alone and on 8 and 14 workers at once, in rounds
# that take turns. A phase dealt into equal chunks ends with its slowest
# worker, so alone / slowest is the efficiency equal chunks can reach;
# alone / median is what a perfect balance of the work could reach (every
# worker busy to the end, none of the main session's costs counted).
#
#   Rscript bench/concurrency.R [--rounds=K] [--workers=LIST] [--runs=R]
#                               [--pause=SECONDS]
#
# --runs repeats the whole measurement, --pause seconds apart, each run
# its own table: on a shared machine what workers reach at once changes
# from one few minutes to the next. Needs quorvel installed. Writes its
# section of bench/RESULTS.md.
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "concurrency.R")))
source(file.path(root, "bench", "results.R"))
rounds <- as.integer(bench_option("rounds", 7))
runs <- as.integer(bench_option("runs", 1))
pause <- as.numeric(bench_option("pause", 0))
counts <- as.integer(strsplit(bench_option("workers", "1,8,14"), ",")[[1]])
suppressPackageStartupMessages(library(quorvel))
ns <- asNamespace("quorvel")

set.seed(1)
x <- matrix(rpois(500 * 200, 2), 500, 200)
copies <- 80
test <- ns$new_test(x, 0, NULL, 1000, 999,
                    parallel::nextRNGStream(c(10407L, 1L, 2L, 3L, 4L, 5L, 6L)),
                    "the test")
blocks <- seq_len(copies / test$counts$expected[1])
jobs <- list(expected = ns$chunk_job(test, "expected", blocks,
                                     ns$seed_of_block(test$cursor, 1)))
test$average <- matrix(test$observed, 1L)
jobs$null <- ns$chunk_job(test, "null", blocks,
                          ns$seed_of_block(test$cursor, 1))
# A worker's seconds for each phase's chunk.
timed <- function(jobs) {
  vapply(jobs, function(job) {
    t0 <- proc.time()[["elapsed"]]
    quorvel:::run_chunk(job)
    proc.time()[["elapsed"]] - t0
  }, 0)
}

options(socketOptions = "no-delay")
future::plan(future::multisession, workers = max(counts))
warm <- lapply(seq_len(max(counts)), function(i) future::future({
  loadNamespace("quorvel"); Sys.sleep(0.3); Sys.getpid() }))
invisible(lapply(warm, future::value))

# One run: the rows of its table.
measure <- function() {
  # times[[k]]: a list of rounds, each a 2 x k matrix (phase by worker).
  times <- list()
  for (r in seq_len(rounds)) {
    for (k in counts) {
      fs <- lapply(seq_len(k), function(i) {
        future::future(timed(jobs), globals = list(timed = timed, jobs = jobs),
                       seed = TRUE)
      })
      times[[as.character(k)]][[r]] <- do.call(cbind, lapply(fs, future::value))
      cat(sprintf("round %d, %2d at once: %s\n", r, k,
                  paste(sprintf("%.2f", times[[as.character(k)]][[r]][1, ]),
                        collapse = " ")))
    }
  }
  ms <- function(s) sprintf("%.1f ms", 1000 * s / copies)
  alone <- vapply(c("expected", "null"), function(p) {
    median(vapply(times[["1"]], function(m) m[p, 1], 0))
  }, 0)
  rows <- character(0)
  for (k in counts) for (p in c("expected", "null")) {
    per_round <- lapply(times[[as.character(k)]], function(m) m[p, ])
    all <- unlist(per_round)
    slowest <- median(vapply(per_round, max, 0))
    spread <- median(vapply(per_round, function(v) max(v) / min(v), 0))
    rows <- c(rows, sprintf("| %d | %s | %s | %s-%s | %s | %.2f | %.2f | %.2f |",
                            k, p, ms(median(all)), ms(min(all)), ms(max(all)),
                            ms(slowest), spread, alone[[p]] / slowest,
                            alone[[p]] / median(all)))
  }
  rows
}

header <- c(paste("| workers at once | phase | per copy | least-most | slowest",
                  "| spread | alone / slowest | alone / median |"),
            "|---|---|---|---|---|---|---|---|")
tables <- character(0)
for (run in seq_len(runs)) {
  if (run > 1) Sys.sleep(pause)
  started <- format(Sys.time(), "%H:%M UTC", tz = "UTC")
  tables <- c(tables, "",
              sprintf("Run %d of %d, started %s:", run, runs, started), "",
              header, measure())
}
future::plan(future::sequential)

lines <- c(
  sprintf(paste("The same chunk of %d copies (500 x 200 counts, rpois(2); each phase as",
                "`profileTest()` runs it on a worker) timed on one worker alone and on",
                "several at once, on `future::plan(multisession)` workers started before",
                "the timing; %d rounds a run, the worker counts taking turns. Per copy: median over",
                "every worker and round, and the least and most; slowest: the median",
                "over rounds of the slowest worker of a round; spread: the median over",
                "rounds of slowest / fastest. An equal split of a phase ends with its",
                "slowest worker, so alone / slowest bounds the efficiency of equal",
                "chunks; alone / median bounds any dealing of the work. %d cores; %s."),
          copies, rounds, parallelly::availableCores(), format(Sys.Date())),
  tables)
write_section(file.path(root, "bench", "RESULTS.md"),
              "What concurrent workers reach on this machine", lines)
cat("wrote", file.path(root, "bench", "RESULTS.md"), "\n")
