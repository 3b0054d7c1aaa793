# Runs the test suite against the installed package and prints the count
# line "N passed, N failed" from the real results. Exits non-zero when any
# expectation failed or a test errored.
#
#   Rscript tools/run-tests.R [test directory] [file filter]
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
filter <- if (length(args) >= 2) args[2] else NULL

suppressPackageStartupMessages(library(testthat))
results <- testthat::test_dir(dir, filter = filter, package = "quorvel",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(
                                show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped) - sum(df$warning)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
