# The command's run: what it reads, prints and computes, its progress, an
# interrupt, and the clustering of --groups.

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
  csv <- data_file(lines)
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

test_that("off a terminal the run prints no progress, the data line first", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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

test_that("an interrupted run stops at once and leaves the old plot and table", {
  dir <- tempfile("stop")
  dir.create(dir)
  writeLines("the old plot", file.path(dir, "p.png"))
  writeLines("the old table", file.path(dir, "g.csv"))
  csv <- data_file(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3"))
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

test_that("one variable is enough, and is printed as one", {
  r <- run_main_here(c("--csv", data_file(c("s,a", "x,1", "y,3", "z,4", "w,0")),
                       small))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("4 samples x 1 variable; 6 pairs", r$out, fixed = TRUE)))
  expect_identical(r$err, c(
    "profile-test: warning: sample is empty (all zeros): 'w'; their dissimilarities may be meaningless",
    "profile-test: warning: the data have a single variable: every permutation gives the same profile, so the test has no power"))
})

test_that("negative values are warned about once, and the run goes on", {
  lines <- c("s,a,b", "x,1,-2", "y,3,4", "z,5,6", "v,2,2")
  r <- run_main_here(c("--csv", data_file(lines), small, "--groups"))
  expect_identical(r$status, 0L)
  expect_identical(r$err, "profile-test: warning: the data have negative values; Bray-Curtis dissimilarities may be meaningless")
})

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
  # The clustering as print() shows it, its groups' members included.
  shown <- utils::capture.output(print(groups))
  at <- match(shown[1], r$out)
  same <- !grepl("time ", shown)
  expect_identical(r$out[at + which(same) - 1L], shown[same])
  expect_true(any(grepl("^Groups [(]size[)]: members", shown)))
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

run_command <- function(args) run_main_here(args)

test_that("the command reads files without sample names and refuses repeated ones", {
  skip_if_not_installed("vegan")
  file <- data_file(dune_lines(row.names = FALSE))
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.png"))
  expect_identical(r$status, 2L)
  expect_match(r$err, "^profile-test: .*: sample names '0', '2' appear more than once .* read the file with --no-sample-names")
  expect_identical(r$out, character(0))
  r <- run_command(c("--csv", file, "--no-sample-names", "--expected", "5",
                     "--null", "5", "--plot", "p.png"))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("(no sample names: samples numbered 1 to 20)", r$out, fixed = TRUE)))
  expect_true(any(grepl("20 samples x 30 variables", r$out, fixed = TRUE)))
  help <- run_command("--help")$out
  expect_true(any(grepl("^  --no-sample-names +the data file has no sample-name column", help)))
  expect_match(run_command(c("--no-sample-names=yes"))$err,
               "--no-sample-names takes no value", fixed = TRUE)
})

test_that("the command refuses bad values and warns about odd data in its own words", {
  cases <- list(
    list(c("s,a,b", "x,1,2", "y,NaN,4", "z,5,6"), 2L,
         "line 3: the cell for sample 'y', variable 'a' is not a number: 'NaN'"),
    list(c("s,a,b", "x,1,2", "y,3,4", "z,5,Inf"), 2L,
         "line 4: the cell for sample 'z', variable 'b' is not a finite number: 'Inf'"),
    list(c("s,a,b", "x,1,2", "y,0,0", "z,5,6", "w,1,1"), 0L,
         "profile-test: warning: sample is empty (all zeros): 'y'; their dissimilarities may be meaningless"),
    list(c("s,a,b", "x,1,2", "y,-3,4", "z,5,6", "w,1,1"), 0L,
         "profile-test: warning: the data have negative values; Bray-Curtis dissimilarities may be meaningless"),
    list(c("s,a", "x,1", "y,3", "z,5", "w,1"), 0L,
         "profile-test: warning: the data have a single variable")
  )
  for (case in cases) {
    r <- run_command(c("--csv", data_file(case[[1]]), "--expected", "5", "--null", "5",
                       "--plot", "p.png"))
    expect_identical(r$status, case[[2]])
    expect_length(r$err, 1)
    expect_match(r$err, case[[3]], fixed = TRUE)
  }
})
