# The command-line job, run as a user runs it: Rscript on the installed
# script, in a fresh folder. Reading data files is tested on the reader
# itself, which the command calls.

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
  list(status = status, out = readLines(out), err = own_lines(readLines(err)),
       files = list.files(dir), dir = dir)
}

write_csv <- function(lines) {
  file <- tempfile(fileext = ".csv")
  writeLines(lines, file)
  file
}

read_data <- function(lines) quorvel:::read_samples_file(write_csv(lines))

small <- c("--expected", "20", "--null", "19")

test_that("the default run tests dune with 1000 + 999 copies and writes the plot", {
  skip_if_not_installed("vegan")
  r <- run_main(character(0))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("vegan's dune (seed 1)", r$out, fixed = TRUE)))
  expect_true(any(grepl("1000 for the expected profile, 999 in the null", r$out)))
  expect_true(any(grepl("statistic = .*, p-value = 0.001", r$out)))
  expect_true(any(grepl("^  time: ", r$out)))
  expect_identical(r$files, "profile-test.png")
  expect_identical(readBin(file.path(r$dir, "profile-test.png"), "raw", 4),
                   as.raw(c(0x89, 0x50, 0x4e, 0x47)))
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
  # The numbers are those of profileTest() under the same seed, every time.
  set.seed(7)
  direct <- profileTest(x, expected = 20, null = 19, progress = FALSE)
  stat <- grep("statistic = ", r$out, value = TRUE)
  expect_identical(stat, sprintf("  statistic = %s, p-value = %s",
                                 format(direct$statistic, digits = 4),
                                 format(direct$p.value, digits = 4)))
  again <- run_main(c("--csv", csv, "--seed", "7", small))
  expect_identical(grep("statistic = ", again$out, value = TRUE), stat)
  two <- run_main(c("--csv", csv, small, "--workers", "2"))
  expect_identical(two$status, 0L)
  expect_true(any(grepl("on 2 workers", two$out)))
})

test_that("--plot writes the format its extension names", {
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  magic <- list("out.png" = as.raw(c(0x89, 0x50, 0x4e, 0x47)),
                "out.PDF" = charToRaw("%PDF"), "out.svg" = charToRaw("<?xml"))
  if (!isTRUE(capabilities("cairo"))) magic["out.svg"] <- NULL
  for (file in names(magic)) {
    r <- run_main(c("--csv", csv, small, "--plot", file))
    expect_identical(r$status, 0L, label = file)
    expect_identical(r$files, file)
    head <- readBin(file.path(r$dir, file), "raw", length(magic[[file]]))
    expect_identical(head, magic[[file]], label = file)
  }
})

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

test_that("a plot path that is a folder is refused before the run", {
  folder <- file.path(tempfile("plots"), "p.png")
  dir.create(folder, recursive = TRUE)
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  r <- run_main_here(c("--csv", ok, "--plot", folder))
  expect_identical(r$status, 2L)
  expect_identical(r$err, sprintf("profile-test: cannot write the plot to %s: it is a folder", folder))
  expect_identical(r$out, character(0))
})

test_that("a missing data file and a bad plot folder are both reported", {
  nowhere <- file.path(tempfile("gone"), "p.png")
  missing <- file.path(tempdir(), "nope.csv")
  r <- run_main_here(c("--csv", missing, "--plot", nowhere, "--groups"))
  expect_identical(r$status, 2L)
  expect_identical(r$err, c(
    sprintf("profile-test: no such file: %s", missing),
    sprintf("profile-test: cannot write the plot to %s: no such folder %s",
            nowhere, dirname(nowhere)),
    sprintf("profile-test: cannot write the plot to %s: no such folder %s",
            sub("p.png$", "p-groups.png", nowhere), dirname(nowhere))))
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

test_that("off a terminal the run prints no progress, the data line first", {
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  r <- run_main(c("--csv", csv, "--expected", "200", "--null", "199", "--groups"))
  expect_identical(r$status, 0L)
  # Nothing of the command's own.
  expect_identical(own_lines(r$err), character(0))
  expect_match(r$out[1], "^data: ")
  expect_false(any(grepl("\r", r$out, fixed = TRUE)))
})

test_that("on a terminal a progress bar runs on standard error", {
  # A pseudo-terminal, as a person's: script(1) from util-linux.
  skip_if(!nzchar(Sys.which("script")), "script(1) is not installed")
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  dir <- tempfile("tty")
  dir.create(dir)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- paste("cd", shQuote(dir), "&&", shQuote(rscript), shQuote(script),
                   "--csv", shQuote(csv), "--expected 2000 --null 1999")
  seen <- tempfile()
  status <- system2("script", c("-qec", shQuote(command), "/dev/null"),
                    stdout = seen, stderr = seen)
  text <- paste(readLines(seen, warn = FALSE), collapse = "\n")
  expect_identical(status, 0L)
  expect_match(text, "|=+ *\\| *100%")
  expect_match(text, "data: .*\\|.*statistic = ")
  expect_identical(list.files(dir), "profile-test.png")
})

test_that("--width, --height and --res set the picture; a PDF embeds its fonts", {
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  r <- run_main(c("--csv", csv, small, "--width", "4", "--height", "3",
                  "--res", "100", "--plot", "small.png", "--groups"))
  expect_identical(r$status, 0L)
  for (file in c("small.png", "small-groups.png")) {
    head <- readBin(file.path(r$dir, file), "raw", 24)
    size <- readBin(head[17:24], "integer", 2, size = 4, endian = "big")
    expect_identical(size, c(400L, 300L), label = file)
  }
  r <- run_main(c("--csv", csv, small, "--width", "4", "--height", "3",
                  "--plot", "small.pdf"))
  expect_identical(r$status, 0L)
  pdf <- readBin(file.path(r$dir, "small.pdf"), "raw", 1e7)
  expect_true(length(grepRaw("/MediaBox \\[ *0 0 288 216 *\\]", pdf)) > 0)
  skip_if(!nzchar(Sys.which("pdffonts")), "pdffonts (poppler-utils) is not installed")
  fonts <- system2("pdffonts", shQuote(file.path(r$dir, "small.pdf")),
                   stdout = TRUE)
  rows <- fonts[-(1:2)]
  expect_true(length(rows) > 0)
  # The columns: name, type, encoding, then emb, sub, uni, object and ID.
  emb <- vapply(strsplit(trimws(rows), " +"), function(f) rev(f)[5], "")
  expect_identical(unique(emb), "yes")
})

# Runs the script in the background in `dir`; its output, error output and
# exit status go to files beside `dir`. Returns those paths.
start_main <- function(args, dir, wrapper = NULL, group = FALSE) {
  base <- tempfile("run")
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- if (is.null(wrapper)) {
    paste(shQuote(rscript), shQuote(script))
  } else {
    paste("bash", shQuote(wrapper))
  }
  # The inner shell writes its own process ID, which the run keeps (exec);
  # with `group`, under setsid, that is the ID of a process group of the
  # run's own, as a shell or a scheduler gives a command it starts.
  command <- sprintf("cd %s && echo $$ >%s.pid && exec %s %s >%s.out 2>%s.err",
                     shQuote(dir), base, run,
                     paste(shQuote(args), collapse = " "), base, base)
  system2("bash", c("-c", shQuote(sprintf("%sbash -c %s; echo $? >%s.status",
                                          if (group) "setsid " else "",
                                          shQuote(command), base))),
          wait = FALSE)
  base
}

wait_for <- function(file, pattern = NULL, seconds = 120) {
  until <- Sys.time() + seconds
  repeat {
    if (file.exists(file) &&
        (is.null(pattern) || any(grepl(pattern, readLines(file, warn = FALSE))))) {
      return(TRUE)
    }
    if (Sys.time() > until) return(FALSE)
    Sys.sleep(0.05)
  }
}

# The run's status (NA when it has not ended within the time), output and
# error output.
finished <- function(base) {
  done <- wait_for(paste0(base, ".status"), "^[0-9]+$")
  expect_true(done)
  list(status = if (done) as.integer(readLines(paste0(base, ".status"))) else NA_integer_,
       out = readLines(paste0(base, ".out")),
       err = readLines(paste0(base, ".err")))
}

test_that("two runs writing the same plot together leave one whole file", {
  csv <- write_csv(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3",
                     "v,0,1,4"))
  whole <- list(
    pdf = function(bytes) {
      identical(bytes[1:4], charToRaw("%PDF")) &&
        length(grepRaw("%%EOF", bytes, all = TRUE)) == 1
    },
    png = function(bytes) {
      n <- length(bytes)
      identical(bytes[1:4], as.raw(c(0x89, 0x50, 0x4e, 0x47))) &&
        identical(rawToChar(bytes[(n - 7):(n - 4)]), "IEND") &&
        length(grepRaw("IEND", bytes, all = TRUE)) == 1
    })
  for (format in names(whole)) {
    dir <- tempfile("same")
    dir.create(dir)
    file <- paste0("same.", format)
    runs <- lapply(1:2, function(i) {
      start_main(c("--csv", csv, "--seed", i, small, "--plot", file), dir)
    })
    for (run in runs) {
      r <- finished(run)
      expect_identical(r$status, 0L, label = format)
      expect_identical(tail(r$out, 1), sprintf("plot: %s", file))
    }
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), file)
    bytes <- readBin(file.path(dir, file), "raw", 1e7)
    expect_true(whole[[format]](bytes), label = format)
  }
})

test_that("a failed or interrupted drawing leaves the old plot and no temporary", {
  # In another R, so that the interrupt is a real SIGINT while the device
  # is open.
  dir <- tempfile("keep")
  dir.create(dir)
  files <- file.path(dir, c("old.png", "old.pdf", "old.svg", "new.pdf"))
  for (file in files[1:3]) writeLines("the old plot", file)
  code <- '
    files <- commandArgs(TRUE)
    interrupt <- function() {
      graphics::plot(1:10)
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(30)
    }
    fail <- function() {
      graphics::plot(1:10)
      stop("drawing failed")
    }
    for (file in files) {
      for (draw in list(interrupt, fail)) {
        got <- tryCatch(quorvel:::write_plot(file, draw, 4, 3, 72),
                        interrupt = function(e) "interrupted",
                        error = function(e) conditionMessage(e))
        cat(got, "\n")
      }
    }
  '
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(code), shQuote(files)), stdout = TRUE)
  expect_identical(trimws(out), rep(c("interrupted", "drawing failed"), 4))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  basename(files[1:3]))
  for (file in files[1:3]) expect_identical(readLines(file), "the old plot")
})

test_that("an interrupted run stops at once and leaves the old plot and table", {
  dir <- tempfile("stop")
  dir.create(dir)
  writeLines("the old plot", file.path(dir, "p.png"))
  writeLines("the old table", file.path(dir, "g.csv"))
  csv <- write_csv(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3"))
  long <- c("--csv", csv, "--expected", "2000000", "--null", "1999999",
            "--plot", "p.png", "--groups", "--table", "g.csv")
  # Ctrl-C reaches R as SIGINT; through tools/profile-test so does SIGTERM.
  wrapper <- normalizePath(file.path("..", "..", "tools", "profile-test"),
                           mustWork = FALSE)
  # A TERM to the command's whole process group (kill -TERM -PGID, a
  # scheduler's time limit) too.
  runs <- list(list(signal = "-INT", wrapper = NULL, group = FALSE),
               list(signal = "-TERM", wrapper = wrapper, group = FALSE),
               list(signal = "-TERM", wrapper = wrapper, group = TRUE))
  for (run in runs) {
    if (!is.null(run$wrapper) && !file.exists(run$wrapper)) {
      skip("tools/profile-test is not beside the tests")
    }
    if (run$group && !nzchar(Sys.which("setsid"))) next
    label <- paste(run$signal, if (run$group) "to the group")
    base <- start_main(long, dir, run$wrapper, run$group)
    expect_true(wait_for(paste0(base, ".out"), "^data: "), label = label)
    pid <- readLines(paste0(base, ".pid"))
    system2("kill", c(run$signal, if (run$group) paste0("-", pid) else pid))
    r <- finished(base)
    # A run that did not stop is not left behind.
    if (is.na(r$status)) system2("kill", c("-KILL", pid))
    expect_identical(r$status, 130L, label = label)
    expect_identical(tail(r$err, 1), "profile-test: interrupted")
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("g.csv", "p.png"))
    expect_identical(readLines(file.path(dir, "p.png")), "the old plot")
    expect_identical(readLines(file.path(dir, "g.csv")), "the old table")
  }
})

test_that("results that cannot reach standard output fail the run", {
  skip_if(!file.exists("/dev/full"), "no /dev/full here")
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  wrapper <- normalizePath(file.path("..", "..", "tools", "profile-test"),
                           mustWork = FALSE)
  direct <- paste(shQuote(c(rscript, script)), collapse = " ")
  cases <- list(
    # A full disk, as /dev/full is; the run stops at its first line, before
    # any work and any plot.
    list(direct, c("--csv", csv, small), "> /dev/full", "the results"),
    list(direct, "--help", "> /dev/full", "the help"),
    # A closed standard output.
    list(direct, c("--csv", csv, small), ">&-", "the results"),
    # The command as a user runs it.
    list(if (file.exists(wrapper)) shQuote(wrapper), c("--csv", csv, small),
         "> /dev/full", "the results")
  )
  for (case in cases) {
    if (is.null(case[[1]])) next
    dir <- tempfile("full")
    dir.create(dir)
    err <- tempfile()
    command <- sprintf("cd %s && %s %s %s 2>%s", shQuote(dir), case[[1]],
                       paste(shQuote(case[[2]]), collapse = " "), case[[3]], shQuote(err))
    status <- system2("bash", c("-c", shQuote(command)))
    label <- paste(case[[2]][1], case[[3]])
    expect_identical(status, 2L, label = label)
    lines <- own_lines(readLines(err))
    expect_length(lines, 1)
    expect_match(lines, sprintf("^profile-test: cannot write %s to standard output( [(][^()]+[)])?$",
                                case[[4]]), label = label)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character(0))
  }
  # Where the output goes, it goes whole and in order.
  r <- run_main(c("--csv", csv, small, "--groups"))
  expect_identical(r$status, 0L)
  expect_match(r$out[1], "^data: ")
  expect_identical(tail(r$out, 2), c("plot: profile-test.png", "plot: profile-test-groups.png"))
  expect_true(any(grepl("group of each sample:", r$out, fixed = TRUE)))
})

test_that("one variable is enough, and is printed as one", {
  r <- run_main_here(c("--csv", write_csv(c("s,a", "x,1", "y,3", "z,4", "w,0")),
                       small))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("4 samples x 1 variable; 6 pairs", r$out, fixed = TRUE)))
  expect_identical(r$err, c(
    "profile-test: warning: sample is empty (all zeros): 'w'; their dissimilarities may be meaningless",
    "profile-test: warning: the data have a single variable: every permutation gives the same profile, so the test has no power"))
})

test_that("negative values are warned about once, and the run goes on", {
  lines <- c("s,a,b", "x,1,-2", "y,3,4", "z,5,6", "v,2,2")
  r <- run_main_here(c("--csv", write_csv(lines), small, "--groups"))
  expect_identical(r$status, 0L)
  expect_identical(r$err, "profile-test: warning: the data have negative values; Bray-Curtis dissimilarities may be meaningless")
})

# Two groups of six samples, each dominated by two variables of its own:
# the root splits, and the clustering's options change what it finds.
two_groups <- function() {
  set.seed(3)
  x <- rbind(matrix(rpois(6 * 4, c(20, 20, 1, 1)), 6, 4, byrow = TRUE),
             matrix(rpois(6 * 4, c(1, 1, 20, 20)), 6, 4, byrow = TRUE))
  dimnames(x) <- list(paste0("s", 1:12), letters[1:4])
  file <- tempfile(fileext = ".csv")
  utils::write.csv(x, file)
  list(x = x, file = file)
}

test_that("--groups prints each sample's group and writes the dendrogram", {
  data <- two_groups()
  x <- data$x
  file <- data$file
  r <- run_main_here(c("--csv", file, "--seed", "5", small, "--groups",
                       "--plot", "mine.pdf"))
  expect_identical(r$status, 0L)
  expect_setequal(r$files, c("mine.pdf", "mine-groups.pdf"))
  # The numbers are those of the functions, each called after the seed is
  # set, as in R.
  set.seed(5)
  test <- profileTest(x, expected = 20, null = 19, progress = FALSE)
  set.seed(5)
  groups <- profileClusters(x, expected = 20, null = 19, progress = FALSE)
  listed <- r$out[match("group of each sample:", r$out) + 1:12]
  expect_identical(listed, sprintf("  %-3s  %d", names(groups$groups),
                                   unname(groups$groups)))
  expect_true(any(grepl(sprintf("  %d group%s at alpha = 0.05", max(groups$groups),
                                if (max(groups$groups) == 1) "" else "s"),
                        r$out, fixed = TRUE)))
  expect_true(any(grepl(format(test$statistic, digits = 4), r$out, fixed = TRUE)))
  # Every row of the node table as the clustering prints it.
  shown <- utils::capture.output(print(groups))
  table <- shown[grep("^ *node +size", shown):length(shown)]
  expect_identical(r$out[match(table[1], r$out) + seq_along(table) - 1L], table)
})

test_that("with --groups the root node's test is the profile test, said so", {
  # Planted structure, so that the root splits and further levels run on
  # seeds of their own; with 79 null copies every p-value is a multiple of
  # 1/80, which both print-outs show in full.
  data <- two_groups()
  x <- data$x
  file <- data$file
  for (workers in c("1", "2")) {
    r <- run_main_here(c("--csv", file, "--seed", "11", "--expected", "50",
                         "--null", "79", "--groups", "--workers", workers))
    expect_identical(r$status, 0L)
    test <- regmatches(r$out, regexec("^  statistic = (.*), p-value = (.*)$", r$out))
    test <- unlist(test[lengths(test) > 0])
    header <- grep("^ *node +size +statistic +p.value +adjusted +split$", r$out)
    expect_length(header, 1)
    root <- strsplit(trimws(r$out[header + 1]), " +")[[1]]
    expect_identical(root[1:2], c("11", "12"))
    expect_identical(root[3], test[2])
    expect_identical(as.numeric(root[4]), as.numeric(test[3]))
    # Below the node's rows (more than the root's), one line says so.
    after <- r$out[-seq_len(header)]
    k <- which(!grepl("^ +[0-9]+ +[0-9]+ ", after))[1]
    expect_gt(k - 1L, 1L)
    expect_identical(after[k], "  the root node (11) is the profile test above: the same seed and permuted copies")
  }
})

test_that("repeated sample names are refused, saying how to read a file without them", {
  lines <- c("s,a,b", "x,1,2", "y,3,4", "x,5,6")
  expect_error(read_data(lines), "sample name 'x' appears more than once ('x' at lines 2, 4); give each sample a name of its own, or, if the first column holds data rather than sample names, read the file with --no-sample-names, which numbers the samples 1 to 3",
               fixed = TRUE)
  r <- run_main_here(c("--csv", write_csv(lines), small))
  expect_identical(r$status, 2L)
  expect_match(r$err, "^profile-test: .*sample name 'x' appears more than once .*--no-sample-names")
  expect_identical(r$out, character(0))
  r <- run_main_here(c("--csv", write_csv(c("a,b,c", lines[-1])), "--no-sample-names", small))
  expect_identical(r$status, 2L)
  expect_match(r$err, "line 2: the cell for sample '1', variable 'a' is not a number: 'x'; its first column looks like sample names, which are read without --no-sample-names", fixed = TRUE)
})

test_that("files as spreadsheets and R export them are read alike", {
  want <- matrix(c(1.5, 0, 3, 2, 4.25, 0), 3,
                 dimnames = list(c("s 1", "s2", "s3"), c("a", "b")))
  df <- as.data.frame(want)
  written <- function(fun, ...) {
    file <- tempfile(fileext = ".csv")
    fun(df, file, ...)
    readLines(file)
  }
  cases <- list(
    comma = c("sample,a,b", "s 1,1.5,2", "s2,0,4.25", "s3,3,0"),
    semicolon = c("sample;a;b", "s 1;1,5;2", "s2;0;4,25", "s3;3;0"),
    semicolon_point = c("sample;a;b", "s 1;1.5;2", "s2;0;4.25", "s3;3;0"),
    tab = c("sample\ta\tb", "s 1\t1.5\t2", "s2\t0\t4.25", "s3\t3\t0"),
    tab_comma = c("sample\ta\tb", "s 1\t1,5\t2", "s2\t0\t4,25", "s3\t3\t0"),
    quoted = c("\"sample\",\"a\",\"b\"", "\"s 1\",1.5,2", "\"s2\",0,4.25",
               "\"s3\",3,0"),
    blank_lines_crlf = c("", "sample,a,b\r", "s 1,1.5,2\r", "", "s2,0,4.25\r",
                         "s3,3,0\r", ""),
    byte_order_mark = c("\xef\xbb\xbfsample,a,b", "s 1,1.5,2", "s2,0,4.25", "s3,3,0"),
    no_corner_cell = c("a,b", "s 1,1.5,2", "s2,0,4.25", "s3,3,0"),
    write.csv = written(utils::write.csv),
    write.csv2 = written(utils::write.csv2),
    write.table = written(utils::write.table),
    write.table_tab = written(utils::write.table, sep = "\t"),
    write.table_dec = written(utils::write.table, sep = ";", dec = ","),
    write.table_plain = written(utils::write.table, quote = FALSE, sep = ",")
  )
  for (name in names(cases)) {
    got <- read_data(cases[[name]])
    expect_identical(got$x, want, label = name)
  }
  expect_match(read_data(cases$semicolon)$label,
               "(fields separated by ';', decimal comma)", fixed = TRUE)
  expect_match(read_data(cases$tab)$label, "(fields separated by tabs)",
               fixed = TRUE)
})

test_that("files that cannot be read are refused with the file's line numbers", {
  cases <- list(
    list(c("s,a,b", "x,1,2", "", "y,3", "z,4,5"),
         "line 4 has 2 fields separated by ',' but the header has 3"),
    list(c("", "s;a;b", "x;1,5;2", "y;3;4;5", "z;4;5"),
         "line 4 has 4 fields separated by ';' but the header has 3"),
    list(c("a,b", "x,1,2", "y,3,4", "z,4"),
         "line 4 has 2 fields separated by ',' but line 2 has 3"),
    list(c("s|a|b", "x|1|2", "y|3|4", "z|4|5"),
         "no comma, semicolon, tab or space separates the fields of its header ('|' is not read as a separator)"),
    list(c("s,a,b", "x,\"1,2", "y,3,4", "z,4,5"),
         "line 2 has a quote (\") that is not closed"),
    list(c("s;a;b", "x;1,5;2", "", "y;3.5;4", "z;4;5"),
         "line 4: the cell for sample 'y', variable 'a' is '3.5', but the file's decimal mark is ','"),
    list(c("s,a,b", "x,1,2", "y,1,2", "z,NA,5"),
         "line 4: the cell for sample 'z', variable 'a' is not a number: 'NA'"),
    list(c("s,a,b", "x,1,2", "y,1,", "z,4,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: ''"),
    list(c("s\ta\tb", "x\t1\t2", "y\tInf\t2", "z\t4\t5"),
         "line 3: the cell for sample 'y', variable 'a' is not a finite number: 'Inf'"),
    list(c("s,a,b", "x,1,2", "y,1,NaN", "z,4,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: 'NaN'"),
    list(c("s,a,b"), "needs at least 3 samples, has 0"),
    list(c("s,a,b", "", "x,1,2"), "needs at least 3 samples, has 1")
  )
  for (case in cases) {
    expect_error(read_data(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a plot the device did not write whole never replaces the old one", {
  # Devices that stand in for one writing to a full disk: each leaves the
  # temporary as a failed write would (cut short, empty, or missing) and
  # draws nowhere.
  cut <- function(bytes) {
    function(file, format, width, height, res) {
      if (!is.null(bytes)) writeBin(bytes, gsub("%%", "%", file, fixed = TRUE))
      grDevices::pdf(NULL)
    }
  }
  png_start <- as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, rep(0, 40)))
  cases <- list(
    list("old.png", cut(png_start),
         "the device wrote an incomplete file (48 bytes, no IEND chunk at its end); is the disk full?"),
    list("old.png", cut(raw(0)), "the device wrote an empty file"),
    list("old.pdf", cut(charToRaw("%PDF-1.5\n1 0 obj\n<< /Type /Page")),
         "the device wrote an incomplete file (31 bytes, no %EOF at its end)"),
    list("old.svg", cut(charToRaw("<?xml version=\"1.0\"?>\n<svg>\n<g>")),
         "the device wrote an incomplete file (31 bytes, no </svg> at its end)"),
    list("old.pdf", cut(NULL), "the device wrote no file")
  )
  for (case in cases) {
    dir <- tempfile("cut")
    dir.create(dir)
    file <- file.path(dir, case[[1]])
    writeLines("the old plot", file)
    expect_error(quorvel:::write_plot(file, function() graphics::plot(1:3), 4, 3, 72,
                                      open = case[[2]]),
                 case[[3]], fixed = TRUE)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), case[[1]])
    expect_identical(readLines(file), "the old plot")
  }
})

test_that("a plot written to a full disk keeps the old one and fails the run", {
  # A file size limit (ulimit -f) makes the device's writes fail as a full
  # disk does: libpng says "Write Error" and goes on, cairo's PDF and SVG
  # writers stop silently.
  csv <- write_csv(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3"))
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  formats <- c("png", "pdf", if (isTRUE(capabilities("cairo"))) "svg")
  for (format in formats) {
    dir <- tempfile("full")
    dir.create(dir)
    plots <- paste0(c("p.", "p-groups."), format)
    for (file in plots) writeLines("the old plot", file.path(dir, file))
    command <- sprintf("cd %s && trap '' XFSZ && ulimit -f 4 && exec %s %s %s",
                       shQuote(dir), shQuote(rscript), shQuote(script),
                       paste(shQuote(c("--csv", csv, small, "--groups",
                                       "--plot", plots[1])), collapse = " "))
    out <- tempfile()
    err <- tempfile()
    status <- system2("bash", c("-c", shQuote(command)), stdout = out, stderr = err)
    err <- own_lines(readLines(err))
    expect_identical(status, 2L, label = format)
    expect_length(err, 1)
    expect_match(err, sprintf("^profile-test: cannot write the plot to p[.]%s: the device ", format))
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), plots)
    for (file in plots) {
      expect_identical(readLines(file.path(dir, file)), "the old plot", label = file)
    }
    expect_false(any(grepl("^plot: ", readLines(out))))
  }
})

test_that("a plot path that is a symbolic link is written through the link", {
  csv <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  dir <- tempfile("link")
  dir.create(file.path(dir, "real"), recursive = TRUE)
  writeLines("the old plot", file.path(dir, "real", "target.png"))
  file.symlink(file.path("real", "target.png"), file.path(dir, "p.png"))
  skip_if(is.na(Sys.readlink(file.path(dir, "p.png"))) ||
            !nzchar(Sys.readlink(file.path(dir, "p.png"))),
          "no symbolic links here")
  r <- run_main_here(c("--csv", csv, small, "--plot", "p.png"), dir = dir)
  expect_identical(r$status, 0L)
  expect_identical(tail(r$out, 1), "plot: p.png")
  expect_identical(Sys.readlink(file.path(dir, "p.png")), file.path("real", "target.png"))
  expect_identical(readBin(file.path(dir, "real", "target.png"), "raw", 4),
                   as.raw(c(0x89, 0x50, 0x4e, 0x47)))
  expect_identical(list.files(file.path(dir, "real"), all.files = TRUE, no.. = TRUE),
                   "target.png")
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

test_that("--table writes one row per sample and one per tested node", {
  data <- two_groups()
  r <- run_main_here(c("--csv", data$file, "--seed", "4", "--expected", "50",
                       "--null", "79", "--groups", "--table", "g.csv"))
  expect_identical(r$status, 0L)
  expect_setequal(r$files, c("g.csv", "g-nodes.csv", "profile-test.png",
                             "profile-test-groups.png"))
  expect_identical(grep("^(table|plot): ", r$out, value = TRUE),
                   c("table: g.csv", "table: g-nodes.csv", "plot: profile-test.png",
                     "plot: profile-test-groups.png"))
  set.seed(4)
  groups <- profileClusters(data$x, expected = 50, null = 79, progress = FALSE)
  samples <- utils::read.csv(file.path(r$dir, "g.csv"))
  nodes <- utils::read.csv(file.path(r$dir, "g-nodes.csv"))
  expect_identical(names(samples), c("sample", "group"))
  expect_identical(samples$sample, rownames(data$x))
  expect_identical(samples$group, unname(groups$groups))
  expect_identical(names(nodes), c("node", "size", "statistic", "p.value",
                                   "adjusted", "split"))
  expect_gt(nrow(nodes), 1L)
  expect_identical(nodes[c("node", "size", "split")],
                   groups$nodes[c("node", "size", "split")])
  # Numbers to 15 significant digits, as write.csv() writes them.
  expect_equal(nodes$statistic, groups$nodes$statistic, tolerance = 1e-14)
  expect_identical(nodes$p.value, groups$nodes$p.value)
})

test_that("a table that cannot be written whole keeps the old one and fails the run", {
  # Long sample names make the table pass a file size limit of 1 KB
  # (ulimit -f 1), under which the write fails as on a full disk.
  data <- two_groups()
  rownames(data$x) <- sprintf("%s, number %02d",
                              strrep("a sample with a rather long name", 3), 1:12)
  utils::write.csv(data$x, data$file)
  dir <- tempfile("full")
  dir.create(dir)
  writeLines("the old table", file.path(dir, "g.csv"))
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- sprintf("cd %s && trap '' XFSZ && ulimit -f 1 && exec %s %s %s >/dev/null",
                     shQuote(dir), shQuote(rscript), shQuote(script),
                     paste(shQuote(c("--csv", data$file, small, "--groups",
                                     "--table", "g.csv")), collapse = " "))
  err <- tempfile()
  status <- system2("bash", c("-c", shQuote(command)), stderr = err)
  err <- own_lines(readLines(err))
  expect_identical(status, 2L)
  expect_length(err, 1)
  expect_match(err, "^profile-test: cannot write the table to g.csv: ")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "g.csv")
  expect_identical(readLines(file.path(dir, "g.csv")), "the old table")
  # The writer itself: a table is written whole or not at all.
  written <- file.path(dir, "t.csv")
  quorvel:::write_table_file(written, data.frame(a = c("x", "y"), b = 1:2))
  expect_identical(readLines(written), c("\"a\",\"b\"", "\"x\",1", "\"y\",2"))
})

test_that("on a terminal the progress names each stage: the test, then each level", {
  skip_if(!nzchar(Sys.which("script")), "script(1) is not installed")
  data <- two_groups()
  dir <- tempfile("tty")
  dir.create(dir)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- paste("cd", shQuote(dir), "&&", shQuote(rscript), shQuote(script),
                   "--csv", shQuote(data$file), "--expected 200 --null 199 --groups")
  seen <- tempfile()
  status <- system2("script", c("-qec", shQuote(command), "/dev/null"),
                    stdout = seen, stderr = seen)
  expect_identical(status, 0L)
  lines <- unlist(strsplit(readLines(seen, warn = FALSE), "\r", fixed = TRUE))
  said <- grep("^(profile test|clusters: .*)$", lines, value = TRUE)
  # The root node's test is the profile test: the clustering's stages
  # start at level 2, one line each, in order.
  expect_identical(said[1], "profile test")
  levels <- as.integer(sub("^clusters: level ([0-9]+) of at most [0-9]+, [0-9]+ nodes?$",
                           "\\1", said[-1]))
  expect_false(anyNA(levels))
  expect_identical(levels, seq_along(levels) + 1L)
  expect_gt(length(levels), 0L)
  # Each stage's line comes before its bar runs, and the results after.
  expect_lt(match("profile test", lines), grep("statistic = ", lines)[1])
})
