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
  list(status = status, out = readLines(out), err = readLines(err),
       files = list.files(dir), dir = dir)
}

# The same, in this R process: the script only hands the status that
# profile_test_main() returns to quit().
run_main_here <- function(args, dir = tempfile("main")) {
  dir.create(dir, showWarnings = FALSE)
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- NULL
  err <- utils::capture.output(
    out <- utils::capture.output(status <- quorvel:::profile_test_main(args)),
    type = "message")
  list(status = status, out = out, err = err, files = list.files(dir), dir = dir)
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
  expect_identical(run_main_here("-h")$out, r$out)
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
    list(c("--csv", ok, "--plot="), "--plot needs a value")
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

test_that("--groups prints each sample's group and writes the dendrogram", {
  set.seed(3)
  x <- rbind(matrix(rpois(6 * 4, c(20, 20, 1, 1)), 6, 4, byrow = TRUE),
             matrix(rpois(6 * 4, c(1, 1, 20, 20)), 6, 4, byrow = TRUE))
  dimnames(x) <- list(paste0("s", 1:12), letters[1:4])
  file <- tempfile(fileext = ".csv")
  utils::write.csv(x, file)
  r <- run_main_here(c("--csv", file, "--seed", "5", small, "--groups",
                       "--plot", "mine.pdf"))
  expect_identical(r$status, 0L)
  expect_setequal(r$files, c("mine.pdf", "mine-groups.pdf"))
  # The numbers are those of the functions under the same seed.
  set.seed(5)
  test <- profileTest(x, expected = 20, null = 19, progress = FALSE)
  groups <- profileClusters(x, expected = 20, null = 19, progress = FALSE)
  listed <- r$out[match("group of each sample:", r$out) + 1:12]
  expect_identical(listed, sprintf("  %-3s  %d", names(groups$groups),
                                   unname(groups$groups)))
  expect_true(any(grepl(sprintf("  %d group%s at alpha = 0.05", max(groups$groups),
                                if (max(groups$groups) == 1) "" else "s"),
                        r$out, fixed = TRUE)))
  expect_true(any(grepl(format(test$statistic, digits = 4), r$out, fixed = TRUE)))
})

test_that("repeated sample names are refused, saying how to read a file without them", {
  lines <- c("s,a,b", "x,1,2", "y,3,4", "x,5,6")
  expect_error(read_data(lines), "sample name 'x' appears more than once ('x' at lines 2, 4); if the first column holds data rather than sample names, read the file with --no-sample-names",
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
