# Benchmark of the command's data reader on wide and tall files, against
# utils::read.csv() and data.table::fread() reading the same file in the
# same run (both only parse: they check nothing the reader checks), and
# against the reader it replaced (given as a file of R code, e.g. taken
# from git: git show e8eabb1:R/read-data.R > /tmp/before.R). A second
# table times the tokenizing alone: R's scanner as the reader runs it
# (count.fields() for each line's fields, scan() for the cells, on the
# file's lines) against fread() splitting the file into text cells, the
# part of the reader that fread() could take over.
#
#   Rscript bench/read-data.R [BEFORE.R]     (from the repository root)
#
# Needs quorvel installed, with bench and data.table. Prints a table of
# medians; read.csv() and the old reader run once on the widest file,
# since each takes minutes there.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(quorvel))
before <- NULL
if (length(args)) {
  env <- new.env()
  sys.source(args[1], envir = env)
  before <- env$read_samples_file
}

write_table <- function(n, m, file) {
  set.seed(1)
  x <- matrix(rpois(n * m, 3), n, m)
  writeLines(c(paste(c("", sprintf("v%d", seq_len(m))), collapse = ","),
               vapply(seq_len(n), function(i) {
                 paste(c(sprintf("s%d", i), x[i, ]), collapse = ",")
               }, "")), file)
  file
}

shapes <- list(c(4, 30000), c(4, 100000), c(4, 300000), c(300000, 4))
rows <- list()
for (shape in shapes) {
  file <- write_table(shape[1], shape[2], tempfile(fileext = ".csv"))
  slow <- shape[2] >= 100000
  once <- function(expr) {
    bench::mark(expr, iterations = 1, check = FALSE, memory = FALSE)$median
  }
  fast <- bench::mark(
    quorvel = quorvel:::read_samples_file(file),
    fread = data.table::fread(file, header = TRUE, data.table = FALSE),
    iterations = 5, check = FALSE, memory = FALSE)
  csv <- if (slow) once(utils::read.csv(file, row.names = 1)) else
    bench::mark(utils::read.csv(file, row.names = 1), iterations = 5,
                memory = FALSE)$median
  old <- if (is.null(before)) NA else if (slow) once(before(file)) else
    bench::mark(before(file), iterations = 5, memory = FALSE)$median
  rows[[length(rows) + 1]] <- data.frame(
    file = sprintf("%d x %d (%.1f MB)", shape[1], shape[2], file.size(file) / 1e6),
    quorvel = format(fast$median[1]), fread = format(fast$median[2]),
    read.csv = format(csv), before = format(bench::as_bench_time(old)),
    "read.csv / quorvel" = sprintf("%.0f", as.numeric(csv) / as.numeric(fast$median[1])),
    "quorvel / fread" = sprintf("%.1f", as.numeric(fast$median[1]) / as.numeric(fast$median[2])),
    check.names = FALSE)
  unlink(file)
  print(rows[[length(rows)]])
}
print(do.call(rbind, rows), row.names = FALSE)

tokens <- list()
for (shape in shapes) {
  file <- write_table(shape[1], shape[2], tempfile(fileext = ".csv"))
  lines <- readLines(file)
  t <- bench::mark(
    scanner = {
      quorvel:::count_line_fields(",", lines)
      quorvel:::scan_fields(lines, ",")
    },
    fread = data.table::fread(file, sep = ",", header = FALSE, colClasses = "character",
                              data.table = FALSE),
    iterations = 5, check = FALSE, memory = FALSE)
  whole <- bench::mark(quorvel:::read_samples_file(file), iterations = 5,
                       memory = FALSE)$median
  tokens[[length(tokens) + 1]] <- data.frame(
    file = sprintf("%d x %d", shape[1], shape[2]),
    reader = format(whole), scanner = format(t$median[1]), fread = format(t$median[2]),
    "scanner / reader" = sprintf("%.2f", as.numeric(t$median[1]) / as.numeric(whole)),
    "scanner / fread" = sprintf("%.1f", as.numeric(t$median[1]) / as.numeric(t$median[2])),
    check.names = FALSE)
  unlink(file)
}
print(do.call(rbind, tokens), row.names = FALSE)
