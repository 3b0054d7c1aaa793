# Runs the test suite against the installed package and prints the count
# line "N passed, N failed" from the real results. Exits non-zero when any
# expectation failed or a test errored. The run never stops early:
# testthat's progress reporter would give up after 10 failures, so that
# the failures past them went uncounted.
#
#   Rscript tools/run-tests.R [test directory] [file filter]
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[1] else "tests/testthat"
filter <- if (length(args) >= 2) args[2] else NULL

suppressPackageStartupMessages(library(testthat))
testthat::set_max_fails(Inf)
results <- testthat::test_dir(dir, filter = filter, package = "quorvel",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(
                                show_praise = FALSE, max_failures = Inf),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped) - sum(df$warning)
skipped <- sum(df$skipped)
# The tests that failed, named again just above the count line, so that
# the end of a long log says which they were.
bad <- df[df$failed > 0 | df$error, , drop = FALSE]
for (i in seq_len(nrow(bad)))
  cat(sprintf("failed test: %s: %s\n", bad$file[i], gsub("[\t\n]", " ", bad$test[i])))
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
# With QUORVEL_TEST_RESULTS set, every test's outcome goes to that file too,
# one a line: the file, a tab, the test's name, a tab, and "failed" (a
# failed expectation or an error), "skipped" or "passed"; tools/check-mutants
# compares these between builds.
out <- Sys.getenv("QUORVEL_TEST_RESULTS")
if (nzchar(out) && nrow(df)) {
  outcome <- ifelse(df$failed > 0 | df$error, "failed",
                    ifelse(df$skipped > 0, "skipped", "passed"))
  writeLines(sprintf("%s\t%s\t%s", df$file, gsub("[\t\n]", " ", df$test), outcome), out)
}
quit(status = if (failed > 0) 1 else 0)
