# What the command writes: the plot and table files, whole or not at all,
# their paths, and its lines on standard output.

test_that("--plot writes the format its extension names", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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

test_that("a plot path that is a folder is refused before the run", {
  folder <- file.path(tempfile("plots"), "p.png")
  dir.create(folder, recursive = TRUE)
  ok <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  r <- run_main_here(c("--csv", ok, "--plot", folder))
  expect_identical(r$status, 2L)
  expect_identical(r$err, sprintf("profile-test: cannot write the plot to %s: it is a folder", folder))
  expect_identical(r$out, character(0))
})

test_that("--width, --height and --res set the picture; a PDF embeds its fonts", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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

test_that("two runs writing the same plot together leave one whole file", {
  csv <- data_file(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3",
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

test_that("results that cannot reach standard output fail the run", {
  skip_if(!file.exists("/dev/full"), "no /dev/full here")
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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
  expect_true(any(grepl("Groups (size): members", r$out, fixed = TRUE)))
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
  csv <- data_file(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3"))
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
    # (Where even the preflight's trial drawing passes the limit, the run
    # stops before any work.)
    expect_match(err, sprintf("^profile-test: cannot write the plot to p[.]%s: (a trial drawing on the %s device failed: )?the device ",
                              format, format))
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), plots)
    for (file in plots) {
      expect_identical(readLines(file.path(dir, file)), "the old plot", label = file)
    }
    expect_false(any(grepl("^plot: ", readLines(out))))
  }
})

test_that("a plot path that is a symbolic link is written through the link", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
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
  expect_identical(names(nodes), c("node", "size", "statistic", "ses",
                                   "p.value", "adjusted", "split"))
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
  quorvel:::write_table_files(written, list(data.frame(a = c("x", "y"), b = 1:2)))
  expect_identical(readLines(written), c("\"a\",\"b\"", "\"x\",1", "\"y\",2"))
})

test_that("outputs that must not be replaced, and output options that would fail late, are refused before any work", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  # Each case: how the folder is made ready (in it), the options, what
  # the one line says after "cannot write ... to FILE: " (or in full,
  # for an option's value), and a redirection of standard output.
  special <- function(kind) {
    function() {
      ok <- switch(kind,
                   device = system2("mknod", c("node.csv", "c", "1", "7"), stderr = FALSE),
                   fifo = system2("mkfifo", "fifo.csv", stderr = FALSE))
      identical(as.integer(ok), 0L)
    }
  }
  link <- function(to) function() file.symlink(to, "out.csv")
  cases <- list(
    list("device", special("device"), c("--table", "node.csv"),
         "cannot write the table to node.csv: it is a device, not a regular file"),
    list("fifo", special("fifo"), c("--table", "fifo.csv"),
         "cannot write the table to fifo.csv: it is a FIFO (named pipe), not a regular file"),
    list("stdout by name", link("/dev/stdout"), c("--table", "out.csv"),
         "cannot write the table to out.csv: it is standard output"),
    list("stdout's descriptor", link("/proc/self/fd/1"), c("--table", "out.csv"),
         "cannot write the table to out.csv: it is standard output"),
    list("the file stdout goes to", function() TRUE, c("--table", "out.csv"),
         "cannot write the table to out.csv: it is the file standard output goes to",
         "> out.csv"),
    list("write-protected", function() {
      writeLines("the old table", "old.csv")
      Sys.chmod("old.csv", "444")
    }, c("--table", "old.csv"),
    "cannot write the table to old.csv: it is write-protected (mode 444)"),
    list("extension", function() TRUE, c("--table", "out.xlsx"),
         "--table must name a .csv or .tsv file, not 'out.xlsx'"),
    list("resolution", function() TRUE, c("--res", "4000", "--plot", "p.png"),
         "cannot write the plot to p.png: at --width 9, --height 4.5 and --res 4000 it would be 36000 x 18000 pixels; a PNG plot is at most 32767 pixels a side (--res at most 3640 at this size)"),
    list("slash", function() TRUE, c("--plot", "out.png/"),
         "cannot write the plot to out.png/: a file name cannot end in '/'")
  )
  for (case in cases) {
    dir <- tempfile("refused")
    dir.create(dir)
    old <- setwd(dir)
    ready <- tryCatch(isTRUE(case[[2]]()), error = function(e) FALSE)
    setwd(old)
    if (!ready) next
    before <- list.files(dir, all.files = TRUE, no.. = TRUE)
    if (length(case) >= 5) before <- c(before, "out.csv")
    out <- tempfile()
    err <- tempfile()
    redirect <- if (length(case) >= 5) case[[5]] else sprintf("> %s", shQuote(out))
    command <- sprintf("cd %s && %s %s %s %s 2>%s", shQuote(dir), shQuote(rscript),
                       shQuote(script),
                       paste(shQuote(c("--csv", csv, small, "--groups", case[[3]])),
                             collapse = " "), redirect, shQuote(err))
    status <- system2("bash", c("-c", shQuote(command)))
    expect_identical(status, 2L, label = case[[1]])
    expect_identical(own_lines(readLines(err)), paste("profile-test:", case[[4]]),
                     label = case[[1]])
    # Nothing was done: no results printed, no file made or replaced.
    printed <- if (length(case) >= 5) file.path(dir, "out.csv") else out
    expect_identical(readLines(printed), character(0), label = case[[1]])
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), before)
  }
  # The devices themselves, checked without writing to them.
  skip_if(!file.exists("/dev/null"), "no /dev/null here")
  expect_error(quorvel:::check_output_path("/dev/null", "the table"),
               "cannot write the table to /dev/null: it is a device, not a regular file",
               fixed = TRUE)
  expect_error(quorvel:::check_output_path("/dev/stdout", "the plot"),
               "cannot write the plot to /dev/stdout: it is standard output", fixed = TRUE)
})

test_that("the two tables land together or not at all", {
  dir <- tempfile("pair")
  dir.create(dir)
  files <- file.path(dir, c("t.csv", "t-nodes.csv"))
  writeLines("the old groups", files[1])
  writeLines("the old nodes", files[2])
  small_table <- data.frame(sample = c("a", "b"), group = 1:2)
  # A second table that passes a file size limit of 1 KB (ulimit -f 1),
  # under which its write fails as on a full disk, after the first was
  # written whole.
  big_table <- data.frame(node = 1:60, note = strrep("n", 40))
  tables <- tempfile(fileext = ".rds")
  saveRDS(list(small_table, big_table), tables)
  code <- sprintf("x <- readRDS(%s); r <- tryCatch(quorvel:::write_table_files(commandArgs(TRUE), x), error = function(e) conditionMessage(e)); cat(r)",
                  deparse(tables))
  command <- sprintf("trap '' XFSZ && ulimit -f 1 && exec %s -e %s %s",
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(code),
                     paste(shQuote(files), collapse = " "))
  said <- system2("bash", c("-c", shQuote(command)), stdout = TRUE)
  expect_match(paste(said, collapse = " "), "is the disk full|File too large|wrote")
  expect_identical(readLines(files[1]), "the old groups")
  expect_identical(readLines(files[2]), "the old nodes")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
  # The second rename fails (its place has become a folder): the first
  # table is put back as it was.
  unlink(files[2])
  dir.create(files[2])
  expect_error(quorvel:::write_table_files(files, list(small_table, small_table)),
               "cannot write the table to .*t-nodes.csv: it is a folder|cannot rename")
  expect_identical(readLines(files[1]), "the old groups")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
  # A plot that cannot be drawn leaves the tables as they were too.
  unlink(files[2], recursive = TRUE)
  writeLines("the old nodes", files[2])
  writes <- c(Map(quorvel:::table_write, files, list(small_table, small_table)),
              list(quorvel:::plot_write(file.path(dir, "p.png"),
                                        function() stop("cannot draw"), 4, 3, 72)))
  expect_error(quorvel:::write_together(writes), "cannot draw")
  expect_identical(readLines(files[1]), "the old groups")
  expect_identical(readLines(files[2]), "the old nodes")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
})

test_that("table text is UTF-8 in any locale, and a spreadsheet shows formulas as text", {
  names <- c("=HYPERLINK(\"http://x\")", "+1", "-2", "@sum", "'=b", "plain",
             "\u00c5ngstr\u00f6m", "S\u00e8te")
  bytes <- charToRaw(paste0("s,a,b\n", paste0("\"", gsub("\"", "\"\"", names), "\",",
                                              seq_along(names), ",", rev(seq_along(names)),
                                              collapse = "\n"), "\n"))
  csv <- data_file(bytes = bytes)
  for (format in c("csv", "tsv")) {
    dir <- tempfile("text")
    dir.create(dir)
    script <- system.file("scripts", "profile-test.R", package = "quorvel")
    out <- tempfile()
    command <- sprintf("cd %s && env -u LANG -u LANGUAGE -u LC_CTYPE LC_ALL=C %s %s %s >%s",
                       shQuote(dir), shQuote(file.path(R.home("bin"), "Rscript")),
                       shQuote(script),
                       paste(shQuote(c("--csv", csv, small, "--groups", "--table",
                                       paste0("t.", format))), collapse = " "),
                       shQuote(out))
    err <- tempfile()
    status <- system2("bash", c("-c", shQuote(command)), stderr = err)
    expect_identical(status, 0L, label = format)
    expect_identical(own_lines(readLines(err)), character(0), label = format)
    # The printed groups' members too.
    printed <- readLines(out, encoding = "UTF-8")
    expect_true(any(grepl("^ +[0-9]+ [(][0-9]+[)]: .*\u00c5ngstr\u00f6m", printed)), label = format)
    lines <- readLines(file.path(dir, paste0("t.", format)), encoding = "UTF-8")
    sep <- if (format == "tsv") "\t" else ","
    shown <- c("'=HYPERLINK(\"\"http://x\"\")", "'+1", "'-2", "'@sum", "'=b", "plain",
               "\u00c5ngstr\u00f6m", "S\u00e8te")
    expect_identical(lines[1], paste0("\"sample\"", sep, "\"group\""), label = format)
    expect_identical(sub(paste0(sep, "[0-9]+$"), "", lines[-1]),
                     paste0("\"", shown, "\""), label = format)
    # Read back, the quote is taken off again: the same names. (The data
    # file's "'=b" was read so too, as "=b".)
    back <- readCommunity(file.path(dir, paste0("t.", format)))
    expect_identical(enc2utf8(rownames(back)), sub("^'=", "=", names), label = format)
  }
  # A name that starts with a quote before a formula keeps it.
  file <- tempfile(fileext = ".csv")
  quorvel:::write_table_files(file, list(data.frame(sample = c("'=b", "''+c", "'d"), a = 1:3)))
  expect_identical(rownames(readCommunity(file)), c("'=b", "''+c", "'d"))
  # Tabs and carriage returns that start a cell get the quote too.
  expect_identical(quorvel:::spreadsheet_text(c("\tx", "\rx", "x=1", "''-1", NA)),
                   c("'\tx", "'\rx", "x=1", "'''-1", NA))
})

test_that("a drawing that ends its process costs the plot only, with one line", {
  dir <- tempfile("apart")
  dir.create(dir)
  writeLines("the old plot", file.path(dir, "p.png"))
  writeLines("the old groups", file.path(dir, "t.csv"))
  # As GLib does where it cannot start a thread for pango: the process
  # that draws ends at once.
  dies <- function() {
    graphics::plot(1:3)
    tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(30)
  }
  writes <- list(quorvel:::table_write(file.path(dir, "t.csv"), data.frame(a = 1)),
                 quorvel:::plot_write(file.path(dir, "p.png"), dies, 4, 3, 72,
                                      apart = TRUE))
  expect_error(quorvel:::write_together(writes),
               "the drawing process ended before the plot was done; is memory short?",
               fixed = TRUE)
  expect_identical(readLines(file.path(dir, "p.png")), "the old plot")
  expect_identical(readLines(file.path(dir, "t.csv")), "the old groups")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("p.png", "t.csv"))
})

test_that("where memory is short the run ends with its line and a status, the old files kept", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")) || grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD")),
          "a sanitizer or valgrind needs more address space than ulimit -v leaves")
  csv <- data_file(c("s,a,b,c", "x,1,2,0", "y,3,4,1", "z,5,0,2", "w,2,2,3"))
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  # Limits of the address space from where this R loads quorvel (below
  # that nothing of the command runs) up to ample: somewhere between,
  # memory runs short for a process, a thread or the plot.
  fits <- function(kb) {
    command <- sprintf("ulimit -v %d && exec %s -e %s", kb, shQuote(rscript),
                       shQuote("suppressMessages(library(quorvel)); cat('ok')"))
    identical(suppressWarnings(system2("bash", c("-c", shQuote(command)),
                                       stdout = TRUE, stderr = FALSE)), "ok")
  }
  limits <- Filter(fits, seq(120000L, 400000L, by = 40000L))
  skip_if(length(limits) < 2, "ulimit -v leaves R too little here")
  statuses <- integer(0)
  for (kb in limits) {
    dir <- tempfile("short")
    dir.create(dir)
    old <- c("p.png", "p-groups.png", "t.csv", "t-nodes.csv")
    for (file in old) writeLines("old", file.path(dir, file))
    err <- tempfile()
    command <- sprintf("cd %s && ulimit -v %d && exec %s %s %s >/dev/null", shQuote(dir), kb,
                       shQuote(rscript), shQuote(script),
                       paste(shQuote(c("--csv", csv, small, "--groups", "--plot", "p.png",
                                       "--table", "t.csv")), collapse = " "))
    status <- system2("bash", c("-c", shQuote(command)), stderr = err)
    statuses <- c(statuses, status)
    label <- sprintf("ulimit -v %d", kb)
    expect_true(status %in% c(0L, 2L), label = label)
    ours <- grep("^profile-test: ", own_lines(readLines(err)), value = TRUE)
    kept <- vapply(file.path(dir, old), function(f) identical(readLines(f, 1), "old"), TRUE)
    if (identical(status, 2L)) {
      expect_length(ours, 1)
      expect_match(ours, "^profile-test: cannot ", label = label)
      expect_true(all(kept), label = label)
    } else {
      expect_length(ours, 0)
      expect_false(any(kept), label = label)
    }
  }
})

test_that("where cgroups are mounted twice, parallelly's warnings are passed on once each, marked as its own", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("unshare")), "no unshare here")
  skip_if(suppressWarnings(system2("unshare", c("-m", "true"), stdout = FALSE,
                                   stderr = FALSE)) != 0L,
          "private mount namespaces are not permitted here")
  skip_if(parallelly::availableCores() < 2, "one core: --workers 2 is refused")
  # CRAN's parallelly warns there (Debian's 1.34 says nothing): the library
  # tools/cran-stack makes goes first where it is (CI runs the whole suite
  # on it too).
  cache <- file.path(Sys.getenv("XDG_CACHE_HOME", file.path(Sys.getenv("HOME"), ".cache")),
                     "quorvel", "cran-stack")
  libs <- c(if (dir.exists(file.path(cache, "parallelly"))) cache, .libPaths())
  rscript <- file.path(R.home("bin"), "Rscript")
  # /sys bound a second time, in a mount namespace of the command's own:
  # the host's mounts are not touched.
  bound <- tempfile("sys")
  dir.create(bound)
  apart <- function(command, err) {
    inside <- sprintf("mount --make-rprivate / && mount --rbind /sys %s && %s",
                      shQuote(bound), command)
    suppressWarnings(system2("unshare", c("-m", "sh", "-c", shQuote(inside)),
                             stdout = TRUE, stderr = err,
                             env = sprintf("R_LIBS=%s", shQuote(paste(libs, collapse = ":")))))
  }
  err <- tempfile()
  apart(sprintf("%s -e %s", shQuote(rscript),
                shQuote("invisible(parallelly::availableCores())")), err)
  skip_if(!any(grepl("more than one 'cgroup", readLines(err), fixed = TRUE)),
          "this parallelly does not warn where cgroups are mounted twice")
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  dir <- tempfile("cgroups")
  dir.create(dir)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  out <- apart(sprintf("cd %s && %s %s %s", shQuote(dir), shQuote(rscript), shQuote(script),
                       paste(shQuote(c("--csv", csv, small, "--workers", "2")),
                             collapse = " ")), err)
  expect_null(attr(out, "status"))
  expect_identical(tail(out, 1), "plot: profile-test.png")
  lines <- readLines(err)
  expect_identical(own_lines(lines), character(0))
  # Each of its texts once, whatever number of times parallelly is asked.
  marked <- grep("^profile-test: warning from parallelly: Detected more than one 'cgroup",
                 lines, value = TRUE)
  expect_gte(length(marked), 1)
  expect_false(anyDuplicated(marked) > 0)
  expect_false(any(grepl("^Warning message|^In |^ *Detected more", lines)))
})
