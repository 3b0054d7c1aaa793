# The command-line job, run as a user runs it: Rscript on the installed
# script, in a fresh folder.

run_main <- function(args, dir = tempfile("main")) {
  dir.create(dir, showWarnings = FALSE)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- tempfile()
  err <- tempfile()
  status <- system2(rscript, c(shQuote(script), args), stdout = out,
                    stderr = err)
  list(status = status, out = readLines(out), err = readLines(err),
       files = list.files(dir), dir = dir)
}

write_csv <- function(lines) {
  file <- tempfile(fileext = ".csv")
  writeLines(lines, file)
  file
}

test_that("the default run tests dune and writes the plot", {
  skip_if_not_installed("vegan")
  r <- run_main(character(0))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("vegan's dune", r$out)))
  expect_true(any(grepl("statistic = .*, p-value = 0.001", r$out)))
  expect_true(any(grepl("^  time: ", r$out)))
  expect_identical(r$files, "profile-test.png")
  # The same seed gives the same numbers again.
  again <- run_main(character(0))
  expect_identical(grep("statistic", again$out, value = TRUE),
                   grep("statistic", r$out, value = TRUE))
})

test_that("a CSV file, a seed, permutation counts and workers are taken", {
  set.seed(1)
  x <- matrix(rpois(6 * 4, 3), 6, 4)
  lines <- c("sample,a,b,c,d",
             sprintf("s%d,%s", 1:6, apply(x, 1, paste, collapse = ",")))
  csv <- write_csv(lines)
  r <- run_main(c("--csv", csv, "--seed", "7", "--expected", "20",
                  "--null=19", "--plot", "out.png"))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("6 samples x 4 variables; 15 pairs", r$out)))
  expect_true(any(grepl("20 for the expected profile, 19 in the null", r$out)))
  expect_identical(r$files, "out.png")
  # The numbers are those of profileTest() under the same seed.
  set.seed(7)
  direct <- profileTest(x, expected = 20, null = 19, progress = FALSE)
  expect_true(any(grepl(format(direct$p.value, digits = 4), r$out, fixed = TRUE)))
  two <- run_main(c("--csv", csv, "--expected", "20", "--null", "19",
                    "--workers", "2"))
  expect_identical(two$status, 0L)
})

test_that("bad input gets a one-line error, a non-zero exit and no output", {
  ragged <- write_csv(c("s,a,b", "x,1,2", "y,3", "z,4,5"))
  text <- write_csv(c("s,a,b", "x,1,2", "y,3,lots", "z,4,5"))
  two <- write_csv(c("s,a,b", "x,1,2", "y,3,4"))
  empty <- write_csv(character(0))
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  cases <- list(
    list(c("--csv", file.path(tempdir(), "nope.csv")), "no such file"),
    list(c("--csv", empty), "is empty"),
    list(c("--csv", ragged), "line 3 has 2 fields but the header has 3"),
    list(c("--csv", text), "sample 'y', variable 'b' is not a number: 'lots'"),
    list(c("--csv", two), "needs at least 3 samples, has 2"),
    list(c("--csv", ok, "--null", "-5"), "--null must be a whole number"),
    list(c("--csv", ok, "--seed", "abc"), "--seed must be a whole number"),
    list(c("--csv", ok, "--workers", "1.5"), "--workers must be a whole number"),
    list(c("--csv", ok, "--bogus", "1"), "unknown argument '--bogus'")
  )
  for (case in cases) {
    r <- run_main(case[[1]])
    expect_false(r$status == 0L, label = case[[2]])
    expect_length(r$err, 1)
    expect_match(r$err, case[[2]], fixed = TRUE)
    expect_match(r$err, "^profile-test: ")
    expect_identical(r$files, character(0))
  }
})
