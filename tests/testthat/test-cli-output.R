# What the command writes: the plot and table files, whole or not at all,
# their paths, and its lines on standard output.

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

test_that("a plot path that is a folder is refused before the run", {
  folder <- file.path(tempfile("plots"), "p.png")
  dir.create(folder, recursive = TRUE)
  ok <- write_csv(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"))
  r <- run_main_here(c("--csv", ok, "--plot", folder))
  expect_identical(r$status, 2L)
  expect_identical(r$err, sprintf("profile-test: cannot write the plot to %s: it is a folder", folder))
  expect_identical(r$out, character(0))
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
