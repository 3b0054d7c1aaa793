# The command's options: --help, the checks of every option's value, and
# the checks made before anything is installed.

test_that("--help lists every option with its meaning and default", {
  r <- run_main_here("--help")
  expect_identical(r$status, 0L)
  expect_identical(r$files, character(0))
  text <- gsub("\\s+", " ", paste(r$out, collapse = " "))
  for (o in quorvel:::main_options()) {
    expect_match(text, sprintf("--%s %s (default: %s)",
                               paste(c(o$name, o$value), collapse = " "),
                               o$meaning, o$shown), fixed = TRUE)
  }
  expect_match(text, "-h, --help", fixed = TRUE)
  # What to do when the bar stops: a stopped or stuck worker.
  expect_match(text, "A bar that stops moving for long means a worker is stopped or stuck", fixed = TRUE)
  expect_identical(run_main_here("-h")$out, r$out)
})

test_that("--help fits 80 columns, its usage broken only between options", {
  r <- run_main_here("--help")
  expect_identical(r$status, 0L)
  expect_lte(max(nchar(r$out, type = "width")), 80L)
  # The usage: the lines up to the first blank one. Each holds whole
  # options, their brackets opened and closed on it, and the lines after
  # the first stand under its first option.
  lead <- "usage: profile-test "
  check_usage <- function(usage, width) {
    expect_gt(length(usage), 1L)
    expect_lte(max(nchar(usage)), width)
    expect_true(startsWith(usage[1], lead))
    expect_true(all(startsWith(usage[-1], strrep(" ", nchar(lead)))))
    words <- trimws(substring(usage, nchar(lead) + 1L))
    for (line in words) expect_match(line, "^\\[[^][]+\\]( \\[[^][]+\\])*$")
    expect_identical(paste0(lead, paste(words, collapse = " ")),
                     quorvel:::main_usage())
  }
  check_usage(r$out[seq_len(match("", r$out) - 1L)], 80L)
  # Narrower too, as the options grow: [--plot FILE] is never split.
  check_usage(quorvel:::main_usage_lines(width = 50L), 50L)
  # Text is wrapped at spaces, and a word longer than a line is cut.
  expect_identical(quorvel:::wrap_text("a bb cccccccccc dd", 4L),
                   c("a bb", "cccc", "cccc", "cc", "dd"))
})

test_that("the script's comments name only options the command has", {
  # The script points to --help rather than copying the usage; any option
  # its comments do name must be one of the command's.
  script <- readLines(system.file("scripts", "profile-test.R", package = "quorvel"))
  comments <- paste(grep("^#", script, value = TRUE), collapse = " ")
  named <- unique(regmatches(comments, gregexpr("--[a-z][a-z-]*", comments))[[1]])
  expect_true("--help" %in% named)
  usage <- quorvel:::main_usage()
  for (option in named) expect_match(usage, option, fixed = TRUE, label = option)
})

test_that("bad input gets a one-line error, a non-zero exit and no output", {
  ragged <- write_csv(c("s,a,b", "x,1,2", "", "y,3", "z,4,5"))
  text <- write_csv(c("s,a,b", "x,1,2", "y,3,lots", "z,4,5"))
  infinite <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,-Inf,5"))
  two <- write_csv(c("s,a,b", "x,1,2", "y,3,4"))
  empty <- write_csv(character(0))
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  cases <- list(
    list(c("--csv", file.path(tempdir(), "nope.csv")), "no such file"),
    list(c("--csv", empty), "is empty"),
    list(c("--csv", ragged), "line 4 has 2 fields separated by ',' but the header has 3"),
    list(c("--csv", text), "line 3: the cell for sample 'y', variable 'b' is not a number: 'lots'"),
    list(c("--csv", infinite), "sample 'z', variable 'a' is not a finite number: '-Inf'"),
    list(c("--csv", two), "needs at least 3 samples, has 2"),
    list(c("--csv", ok, "--null", "-5"), "--null must be a whole number"),
    list(c("--csv", ok, "--seed", "abc"), "--seed must be a whole number"),
    list(c("--csv", ok, "--workers", "1.5"), "--workers must be a whole number"),
    list(c("--csv", ok, "--c", "Inf"), "--c must be a number, not 'Inf'"),
    list(c("--csv", ok, "--bogus", "1"), "unknown argument '--bogus'"),
    list(c("--csv", ok, "stray"), "unknown argument 'stray'"),
    list(c("--csv", "--seed", "3"), "--csv needs a value"),
    list(c("--csv", ok, "--seed"), "--seed needs a value"),
    list(c("--csv=", "--seed", "3"), "--csv needs a value"),
    list(c("--help=x"), "--help takes no value"),
    list(c("--csv", ok, "--groups=yes"), "--groups takes no value"),
    list(c("--csv", ok, "--plot", "out.jpg"),
         "--plot must name a .png, .pdf or .svg file, not 'out.jpg'"),
    list(c("--csv", ok, "--plot", "out"),
         "--plot must name a .png, .pdf or .svg file, not 'out'"),
    list(c("--csv", ok, "--plot", file.path(tempdir(), "no-such-folder", "p.png")),
         "cannot write the plot to "),
    list(c("--csv", ok, "--plot="), "--plot needs a value"),
    list(c("--csv", tempdir()),
         sprintf("cannot read %s: it is a folder, not a file", tempdir())),
    list(c("--csv", ok, "--workers", "100000"),
         sprintf("--workers must be at most %d, the number of cores this machine has, not 100000",
                 parallelly::availableCores())),
    list(c("--csv", ok, "--width", "0"),
         "--width must be a number of inches from 1 to 100, not '0'"),
    list(c("--csv", ok, "--height", "tall"),
         "--height must be a number of inches from 1 to 100, not 'tall'"),
    list(c("--csv", ok, "--res", "10"),
         "--res must be a whole number of at least 36, not '10'"),
    # Numbers are written as decimal numbers: not hexadecimal, not a bare
    # exponent mark, not one that underflows to 0.
    list(c("--csv", ok, "--c", "0x10"), "--c must be a number, not '0x10'"),
    list(c("--csv", ok, "--c", "1.5e"), "--c must be a number, not '1.5e'"),
    list(c("--csv", ok, "--c", "1e-400"), "--c must be a number, not '1e-400'"),
    list(c("--csv", ok, "--seed", "0x10"),
         "--seed must be a whole number of at least 0, not '0x10'"),
    list(c("--csv", ok, "--null", "1e-"),
         "--null must be a whole number of at least 1, not '1e-'"),
    list(c("--csv", ok, "--width", "0x5"),
         "--width must be a number of inches from 1 to 100, not '0x5'"),
    # An option that takes one value is given once.
    list(c("--csv", ok, "--plot", "a.png", "--plot", "b.png"),
         "--plot is given twice ('a.png', then 'b.png'); give it once"),
    list(c("--csv", ok, "--csv", ok),
         sprintf("--csv is given twice ('%s', then '%s'); give it once", ok, ok)),
    list(c("--csv", ok, "--seed", "1", "--seed=2"),
         "--seed is given twice ('1', then '2'); give it once")
  )
  for (case in cases) {
    r <- run_main_here(case[[1]])
    expect_false(r$status == 0L, label = case[[2]])
    expect_length(r$err, 1)
    expect_match(r$err, case[[2]], fixed = TRUE)
    expect_match(r$err, "^profile-test: ")
    expect_identical(r$out, character(0))
    expect_identical(r$files, character(0))
  }
  # The script exits with that status.
  r <- run_main(cases[[1]][[1]])
  expect_identical(r$status, 2L)
  expect_match(r$err, "^profile-test: no such file")
  expect_identical(r$out, character(0))
})

test_that("the check before any install answers --help and refuses bad options", {
  # What tools/profile-test runs from the checkout before installing: 3
  # after --help, 2 after an error, 0 when the run may go on.
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  cases <- list(list("--help", 3L), list(c("--csv", ok, "--nope"), 2L),
                list(c("--csv", tempdir()), 2L), list(c("--csv", ok), 0L),
                list(character(0), 0L))
  for (case in cases) {
    err <- utils::capture.output(out <- utils::capture.output(
      status <- quorvel:::profile_test_check(case[[1]])), type = "message")
    expect_identical(status, case[[2]], label = paste(case[[1]], collapse = " "))
    expect_identical(length(out) > 0, case[[2]] == 3L)
    expect_identical(length(err) > 0, case[[2]] == 2L)
  }
})

test_that("the clustering's options reach profileClusters() and are checked", {
  data <- two_groups()
  copies <- c("--expected", "50", "--null", "79")
  settings <- list(list(alpha = "0.01", "min-size" = "4", method = "complete",
                        adjust = "none"),
                   list(alpha = "0.2", "min-size" = "3", method = "ward.D2",
                        adjust = "hierarchical"))
  for (given in settings) {
    args <- c(rbind(paste0("--", names(given)), unlist(given)))
    r <- run_main_here(c("--csv", data$file, "--seed", "4", copies, "--groups", args))
    expect_identical(r$status, 0L)
    set.seed(4)
    groups <- profileClusters(data$x, method = given$method,
                              alpha = as.numeric(given$alpha),
                              adjust = given$adjust,
                              min.size = as.integer(given[["min-size"]]),
                              expected = 50, null = 79, progress = FALSE)
    shown <- utils::capture.output(print(groups))
    # The print-out as R's, but for the time the run took.
    same <- !grepl("time ", shown)
    expect_identical(r$out[match(shown[1], r$out) + which(same) - 1L], shown[same])
    expect_match(shown[1], sprintf("%s linkage", given$method), fixed = TRUE)
    expect_true(any(grepl(sprintf("at alpha = %s (%s adjustment)", given$alpha,
                                  given$adjust), shown, fixed = TRUE)))
  }
  # Bad values, each refused before any work with a message in the words
  # of the other options'.
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  nowhere <- file.path(tempfile("gone"), "g.csv")
  cases <- list(
    list(c("--alpha", "0"), "--alpha must be a number between 0 and 1, not '0'"),
    list(c("--alpha", "1"), "--alpha must be a number between 0 and 1, not '1'"),
    list(c("--alpha=-0.5"), "--alpha must be a number between 0 and 1, not '-0.5'"),
    list(c("--alpha", "5%"), "--alpha must be a number between 0 and 1, not '5%'"),
    list(c("--alpha", "0x1"), "--alpha must be a number between 0 and 1, not '0x1'"),
    list(c("--min-size", "2"), "--min-size must be a whole number of at least 3, not '2'"),
    list(c("--min-size", "4.5"), "--min-size must be a whole number of at least 3, not '4.5'"),
    list(c("--method", "avg"),
         "--method must be average, single, complete, ward.D, ward.D2, mcquitty, median or centroid, not 'avg'"),
    list(c("--method", "Ward.D2"),
         "--method must be average, single, complete, ward.D, ward.D2, mcquitty, median or centroid, not 'Ward.D2'; did you mean ward.D2?"),
    list(c("--adjust", "bonferroni"), "--adjust must be hierarchical or none, not 'bonferroni'"),
    list(c("--adjust", "hierarchical", "--adjust", "none"),
         "--adjust is given twice ('hierarchical', then 'none'); give it once"),
    list(c("--table="), "--table needs a value"),
    list(c("--table", nowhere),
         sprintf("cannot write the table to %s: no such folder %s", nowhere, dirname(nowhere))),
    list(c("--table", ok), sprintf("cannot write the table to %s: it is the data file (--csv)", ok)),
    list(c("--table", "profile-test.png"),
         "cannot write the table to profile-test.png: the plot goes there too")
  )
  for (case in cases) {
    r <- run_main_here(c("--csv", ok, "--groups", case[[1]]))
    expect_identical(r$status, 2L, label = case[[2]])
    expect_identical(r$err[1], paste("profile-test:", case[[2]]))
    expect_identical(r$out, character(0))
    expect_identical(r$files, character(0))
  }
  # Without --groups they would change nothing: refused, not ignored.
  alone <- list(
    list(c("--alpha", "0.1"),
         "--alpha applies only with --groups (the clustering); give --groups too, or leave --alpha out"),
    list(c("--method", "single", "--table", "g.csv"),
         "--method and --table apply only with --groups (the clustering); give --groups too, or leave them out"))
  for (case in alone) {
    r <- run_main_here(c("--csv", ok, case[[1]]))
    expect_identical(r$status, 2L)
    expect_identical(r$err, paste("profile-test:", case[[2]]))
    expect_identical(r$files, character(0))
  }
})
