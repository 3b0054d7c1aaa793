# The command's options: --help, the checks of every option's value, and
# the checks made before anything is installed.

test_that("--help lists every option once, with the default the command takes", {
  r <- run_main_here("--help")
  expect_identical(r$status, 0L)
  expect_identical(r$files, character(0))
  # The entries: from "options:" to the next blank line, each starting
  # with its option, its text continued on the lines under it.
  body <- r$out[seq(match("options:", r$out) + 1L, length(r$out))]
  body <- body[seq_len(match("", body) - 1L)]
  starts <- grep("^  -", body)
  ends <- c(starts[-1] - 1L, length(body))
  entries <- vapply(seq_along(starts), function(k) {
    paste(trimws(body[starts[k]:ends[k]]), collapse = " ")
  }, "")
  heads <- sub("^(-h, --help|--[a-z-]+( [A-Z]+)?) .*$", "\\1", entries)
  defaults <- sub("^.*\\(default: (.*)\\)$", "\\1", entries)
  # What a user reads there: every option, its value's word and default.
  shown <- c("--csv FILE" = "vegan's dune data", "--seed N" = "1",
             "--expected N" = "1000", "--null N" = "999", "--workers N" = "1",
             "--c X" = "0", "--dissimilarity NAME" = "braycurtis",
             "--plot FILE" = "profile-test.png", "--width INCHES" = "9",
             "--height INCHES" = "4.5", "--res DPI" = "300",
             "--no-sample-names" = "off", "--groups" = "off",
             "--alpha X" = "0.05", "--min-size N" = "3",
             "--method NAME" = "average", "--adjust NAME" = "hierarchical",
             "--table FILE" = "none")
  expect_identical(heads, c(names(shown), "-h, --help"))
  expect_identical(defaults[seq_along(shown)], unname(shown))
  expect_match(entries[length(entries)], "print this help and exit$")
  # Each entry says what its option does (more than its default), and the
  # default shown is the value the command takes when the option is not
  # given.
  expect_true(all(nchar(sub(" \\(default: .*$", "", entries)) > nchar(heads) + 10L))
  taken <- quorvel:::parse_main_args(character(0))
  for (k in seq_along(shown)) {
    name <- sub("^--([a-z-]+).*$", "\\1", names(shown)[k])
    value <- taken[[name]]
    said <- if (is.null(value)) NA else if (isFALSE(value)) "off" else format(value)
    if (!is.na(said)) expect_identical(said, unname(shown[k]), label = name)
  }
  # What to do when the bar stops: a stopped or stuck worker.
  text <- gsub("\\s+", " ", paste(r$out, collapse = " "))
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
  ragged <- data_file(c("s,a,b", "x,1,2", "", "y,3", "z,4,5"))
  text <- data_file(c("s,a,b", "x,1,2", "y,3,lots", "z,4,5"))
  infinite <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,-Inf,5"))
  two <- data_file(c("s,a,b", "x,1,2", "y,3,4"))
  empty <- data_file(character(0))
  ok <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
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
    list(c("--csv", ok, "--c", "Inf"), "--c must be a finite number, not 'Inf'"),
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
    list(c("--csv", ok, "--c", "0x10"), "--c must be a finite number, not '0x10'"),
    list(c("--csv", ok, "--c", "1.5e"), "--c must be a finite number, not '1.5e'"),
    list(c("--csv", ok, "--c", "1e-400"), "--c must be a finite number, not '1e-400'"),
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
  ok <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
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
    wording <- c(hierarchical = "hierarchical adjustment", none = "no adjustment")
    expect_true(any(grepl(sprintf("at alpha = %s (%s)", given$alpha,
                                  wording[[given$adjust]]), shown, fixed = TRUE)))
  }
  # Bad values, each refused before any work with a message in the words
  # of the other options'.
  ok <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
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

test_that("the command refuses a value with the facts R gives for the argument, in its own words", {
  # Each case: the command line, the R call refusing the same value, and
  # the command's line. The command names the option and shows the value
  # as it was written; what is said of it (and what may have been meant)
  # is R's, from the same check.
  ok <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  x <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)
  linkages <- "average, single, complete, ward.D, ward.D2, mcquitty, median or centroid"
  cases <- list(
    list(c("--null", "0"), quote(profileTest(x, null = 0)),
         "--null must be a whole number of at least 1, not '0'"),
    list(c("--expected", "2.50"), quote(profileTest(x, expected = 2.5)),
         "--expected must be a whole number of at least 1, not '2.50'"),
    list(c("--null", "3e9"), quote(profileTest(x, null = 3e9)),
         "--null must be a whole number of at most 2,147,483,647, not '3e9'"),
    list(c("--workers", "0"), quote(profileTest(x, workers = 0)),
         "--workers must be a whole number of at least 1, not '0'"),
    list(c("--c", "-Inf"), quote(profileTest(x, c = -Inf)),
         "--c must be a finite number, not '-Inf'"),
    list(c("--groups", "--alpha", "1.5"), quote(profileClusters(x, alpha = 1.5)),
         "--alpha must be a number between 0 and 1, not '1.5'"),
    list(c("--groups", "--min-size", "2"), quote(profileClusters(x, min.size = 2)),
         "--min-size must be a whole number of at least 3, not '2'"),
    list(c("--groups", "--method", "Ward.D2"),
         quote(profileClusters(x, method = "Ward.D2")),
         sprintf("--method must be %s, not 'Ward.D2'; did you mean ward.D2?", linkages)),
    list(c("--groups", "--method", "avg"), quote(profileClusters(x, method = "avg")),
         sprintf("--method must be %s, not 'avg'", linkages)),
    list(c("--groups", "--adjust", "nne"), quote(profileClusters(x, adjust = "nne")),
         "--adjust must be hierarchical or none, not 'nne'; did you mean none?")
  )
  for (case in cases) {
    r <- run_main_here(c("--csv", ok, case[[1]]))
    label <- paste(case[[1]], collapse = " ")
    expect_identical(r$status, 2L, label = label)
    expect_identical(r$err, paste("profile-test:", case[[3]]), label = label)
    expect_identical(r$out, character(0))
    e <- tryCatch(eval(case[[2]]), error = identity)
    expect_s3_class(e, "quorvelArgumentError")
    # R's message: the function, the argument, the same words, R's value.
    expect_match(conditionMessage(e), sprintf("^[a-zA-Z]+\\(\\): '%s' must ",
                                              gsub("[.]", "\\\\.", e$argument)))
    facts <- if (is.null(e$choices)) e$says else e$choices
    for (fact in facts) expect_match(case[[3]], fact, fixed = TRUE, label = label)
    expect_identical(grepl("did you mean", case[[3]]), !is.null(e$hint), label = label)
    if (!is.null(e$hint)) expect_match(case[[3]], e$near, fixed = TRUE)
    expect_false(grepl("()", r$err, fixed = TRUE), label = label)
  }
})
