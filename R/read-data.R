# The reader: a table of samples (rows) by variables (columns) in a text
# file, as spreadsheets and R export it. readCommunity() reads such a file
# in R; the command reads its --csv file with the same functions.

#' Read a community table from a text file
#'
#' Reads a table of samples (rows) by variables (columns) from a text file
#' as spreadsheets and R export it, exactly as the command
#' `tools/profile-test --csv FILE` reads it, and refuses what could be
#' misread, naming the line and what is wrong there.
#'
#' The first non-blank line is the header: the variable names, after a
#' cell above the sample names or without one (as [utils::write.table()]
#' writes it). Every further non-blank line is a sample: its name, then one
#' number per variable. The fields are separated by commas, semicolons,
#' tabs or spaces (the first of these under which every line splits
#' alike); numbers have a decimal point, or a decimal comma where the
#' fields are not separated by commas. Names may be quoted; a single quote
#' before `=`, `+`, `-`, `@`, a tab or a carriage return, as the command's
#' `--table` writes a name a spreadsheet would take for a formula, is taken
#' off (`'=a` is read as `=a`). The text may be
#' UTF-8 (with or without a byte order mark), or UTF-16 or UTF-32 with a
#' byte order mark, or UTF-16 without one; other text is read as
#' Windows-1252 (Latin-1), with a warning. Blank lines are skipped, and
#' line numbers in messages are the file's own.
#'
#' Refused, with the line: rows of another number of fields than the
#' others, a cell that is not a finite number written as a decimal number
#' (text, an empty cell, `NA`, `Inf`, `0x1A`, `1e400`), a sample name given
#' twice, fewer than 3 samples, comment lines starting with `#` above the
#' header, and control characters. A variable name given twice gets a
#' warning.
#'
#' @param file the path of the file (a pipe such as `/dev/stdin` too).
#' @param sample.names `TRUE` when the first column holds the sample names;
#'   `FALSE` when every field is a number (as
#'   `write.csv(x, row.names = FALSE)` writes a table): the samples are
#'   then numbered 1 to n.
#' @return A numeric matrix with the samples in rows, named by the sample
#'   names, and the variables in columns, named by the header. Its
#'   attribute `"label"` says how the file was read, as the command's
#'   `data:` line does: the file's name, followed in parentheses by its
#'   encoding, separator and decimal mark where they are not UTF-8, commas
#'   and a point, and "no sample names" for `sample.names = FALSE`.
#' @seealso [profileTest()] and [profileClusters()], which take the matrix.
#' @examples
#' file <- tempfile(fileext = ".csv")
#' writeLines(c("sample;a;b;c", "s1;1,5;0;2", "s2;0;3;1", "s3;2;2,25;0",
#'              "s4;4;0;1"), file)
#' x <- readCommunity(file)
#' x
#' attr(x, "label")
#' set.seed(1)
#' profileTest(x, expected = 99, null = 99)
#' unlink(file)
#' @export
readCommunity <- function(file, sample.names = TRUE) {
  caller <- "readCommunity"
  if (!is.character(file) || length(file) != 1L || is.na(file) ||
      !nzchar(file)) {
    stop_argument(caller, "file", "must be the path of a file, as one string")
  }
  sample.names <- check_flag(sample.names, "sample.names", caller)
  # The reader's messages name the file; here they name the function too
  # (the same conditions, for this caller), and say how to read a file in
  # R's words.
  read <- withCallingHandlers(
    tryCatch({
      check_data_path(file)
      read_samples_file(file, sample.names, hint = r_hint)
    }, quorvelError = function(e) stop(for_caller(e, caller))),
    quorvelWarning = function(w) {
      warning(for_caller(w, caller))
      invokeRestart("muffleWarning")
    })
  x <- read$x
  attr(x, "label") <- read$label
  x
}

# The separators tried, in this order: the first one under which every
# line splits alike is taken. "" stands for runs of spaces, the layout of
# R's write.table().
data_separators <- c("\t", ";", ",", "")
separator_name <- function(sep) {
  switch(sep, "\t" = "tabs", "," = "','", ";" = "';'", "spaces")
}

# How the reader says, in its messages, that a file is read without
# sample names or with them: in readCommunity()'s words, unless its caller
# passes its own (the command passes its options: command_hint in
# cli-run.R).
r_hint <- list(off = "readCommunity(file, sample.names = FALSE)",
               on = "with sample.names = TRUE")

# Refuses a data path that is not a readable file (NULL: the default data).
check_data_path <- function(file) {
  if (is.null(file)) return(invisible(TRUE))
  if (dir.exists(file)) stopf("cannot read %s: it is a folder, not a file", file)
  if (!file.exists(file)) stopf("no such file: %s", file)
  if (file.access(file, 4) != 0) stopf("cannot read %s: it is not readable", file)
  invisible(TRUE)
}

# A file whose first non-blank line is the header: the variable names,
# after a corner cell above the sample names, or without one (R's
# write.table() layout, whose header has one field fewer than the rows).
# Every further non-blank line is one sample: its name, then one number per
# variable (without sample names, only the numbers). The separator (comma,
# semicolon, tab or spaces) and the decimal mark ('.', or ',' where the
# separator is not a comma) are found from the file; UTF-8 (with or without
# a byte order mark), and UTF-16 or UTF-32 with a byte order mark or
# UTF-16 without one, are read, and other text is taken for Windows-1252
# (see read_text_bytes()). Line numbers in messages are the file's
# own, blank lines included.
#
# The file is read in one piece and split by R's own scanner (scan(),
# count.fields()) into one flat vector of fields, so the cost follows the
# file's size whatever its shape: a row of 300,000 fields costs what
# 300,000 rows of one field cost.
#
# Returns list(x, label); stops on anything that could be misread, and
# warns about repeated variable names and about text that is not UTF-8.
# `hint` says in the messages how to read the file with or without sample
# names (r_hint, or the command's command_hint).
read_samples_file <- function(file, sample.names = TRUE, hint = r_hint) {
  if (!file.exists(file) || dir.exists(file)) stopf("no such file: %s", file)
  text <- read_text_bytes(file)
  read <- text_lines(text$bytes)
  if (!length(read$lines) && !length(read$control)) stopf("%s is empty", file)
  layout <- choose_separator(read$lines, read$occurs, sample.names)
  if (length(read$control)) {
    at <- read$control[1]
    refuse_control(file, text$bytes, at, as.integer(text$bytes[at]),
                   layout$sep)
  }
  refuse_comments(file, read, layout, sample.names)
  if (is.null(layout$sep)) {
    refuse_layout(file, read$lines, read$line_no, layout$fields, sample.names)
  }
  table <- read_cells(file, read$lines, read$line_no, layout, sample.names,
                      hint)
  numbers <- cell_numbers(file, table, layout$sep, sample.names, hint)
  x <- numbers$x
  check_names(file, table, nrow(x), hint)
  # A name written after a single quote, as the command writes one that a
  # spreadsheet would take for a formula ('=a, '-b), loses that one quote.
  dimnames(x) <- list(sub("^'('*[-=+@\t\r])", "\\1", table$samples),
                      table$variables)
  format <- c(if (!is.null(text$encoding)) text$encoding,
              if (layout$sep != ",") sprintf("fields separated by %s", separator_name(layout$sep)),
              if (numbers$dec == ",") "decimal comma",
              if (!sample.names) sprintf("no sample names: samples numbered 1 to %d", nrow(x)))
  label <- if (length(format)) sprintf("%s (%s)", file, paste(format, collapse = ", ")) else file
  list(x = x, label = label)
}

# The non-blank lines of the text (UTF-8 bytes), with their line numbers
# in the file, the positions of any control bytes (NUL and the like, which
# are not text) and which byte values occur. The control bytes are
# reported with their line and field once the separator is known; until
# then each one stands in as '?', so that its line splits into its true
# fields. Lines end in LF, CRLF or CR, as readLines() takes them.
text_lines <- function(bytes) {
  codes <- as.integer(bytes)
  # Which byte values occur, in one pass: control bytes are searched for
  # only when there are some.
  occurs <- tabulate(codes + 1L, 256L) > 0
  controls <- c(0:8, 11:12, 14:31, 127)
  control <- if (any(occurs[controls + 1L])) which(codes %in% controls) else integer(0)
  if (length(control)) bytes[control] <- as.raw(0x3f)
  con <- rawConnection(bytes)
  # The bytes are UTF-8 (read_text_bytes() converts them), whatever the
  # locale: marked so, names read in a C locale keep their letters.
  lines <- readLines(con, warn = FALSE, encoding = "UTF-8")
  close(con)
  line_no <- which(grepl("[^ \t]", lines, useBytes = TRUE))
  list(lines = lines[line_no], line_no = line_no, control = control,
       occurs = occurs)
}

# The separator of the lines: the first of data_separators under which
# every line splits alike (see fits_layout()). Returns `sep` (NULL when
# none fits) and `fields`, the fields of each line under each separator.
choose_separator <- function(lines, occurs, sample.names) {
  # A separator found nowhere in the file leaves every line one field,
  # and needs no counting; runs of spaces are always counted.
  found <- vapply(data_separators, function(sep) {
    !nzchar(sep) || occurs[utf8ToInt(sep) + 1L]
  }, TRUE, USE.NAMES = FALSE)
  fields <- unname(Map(function(sep, found) {
    if (found) count_line_fields(sep, lines) else rep(1L, length(lines))
  }, data_separators, found))
  fits <- vapply(fields, fits_layout, TRUE, sample.names = sample.names)
  header <- vapply(fields, function(f) if (length(f)) f[1] else NA_integer_, 0L)
  marks <- which(nzchar(data_separators))
  spaces <- which(!nzchar(data_separators))
  # A comma, semicolon or tab that splits the header is taken over spaces,
  # even when its rows disagree: a ragged comma file is reported as one,
  # not read as two fields per line split at its spaces.
  # Without sample names a file of one variable fits every separator: it
  # is read so only when no separator splits any of its lines.
  split <- vapply(fields, function(f) any(f >= 2, na.rm = TRUE), TRUE)
  choose <- function(fits) {
    choice <- marks[fits[marks]][1]
    if (is.na(choice) && fits[spaces] && !any(header[marks] >= 2, na.rm = TRUE)) {
      choice <- spaces
    }
    choice
  }
  choice <- choose(fits & split)
  if (is.na(choice) && !any(split)) choice <- choose(fits)
  list(sep = if (!is.na(choice)) data_separators[choice],
       fields = fields, counts = if (!is.na(choice)) fields[[choice]])
}

# The cells of the lines split at the chosen separator: the sample names
# (the first column, or the numbers 1 to n), the variable names, the cells
# as text (a row for each sample) and the file's line of each row.
read_cells <- function(file, lines, line_no, layout, sample.names,
                       hint = r_hint) {
  sep <- layout$sep
  h <- layout$counts[1]
  width <- layout$counts[2]
  rows <- line_no[-1]
  header <- scan_fields(lines[1], sep)
  body <- scan_fields(lines[-1], sep)
  if (length(header) != h || length(body) != width * length(rows)) {
    stopf("%s: the fields of its lines could not be told apart; check its quotes (\")", file)
  }
  cells <- matrix(body, nrow = length(rows), ncol = width, byrow = TRUE)
  if (sample.names) {
    samples <- cells[, 1]
    cells <- cells[, -1, drop = FALSE]
  } else {
    samples <- as.character(seq_along(rows))
  }
  corner <- sample.names && h == width
  if (corner) check_corner(file, lines, rows, sep, header, samples, hint)
  if (sample.names && !corner) {
    check_no_corner(file, lines, rows, sep, h, samples, cells)
  }
  list(cells = cells, samples = samples,
       variables = if (corner) header[-1] else header, rows = rows)
}

# The cells as numbers, and the decimal mark they were read with: ','
# where the fields are not separated by commas and some cell has a decimal
# comma, '.' otherwise. Stops at the first cell (in reading order) that is
# not a finite number.
cell_numbers <- function(file, table, sep, sample.names, hint = r_hint) {
  cells <- table$cells
  rows <- table$rows
  samples <- table$samples
  variables <- table$variables
  dec <- "."
  if (sep != ",") {
    comma <- grepl("^[-+]?([0-9]+,[0-9]*|,[0-9]+)([eE][-+]?[0-9]+)?$", cells,
                   useBytes = TRUE)
    if (any(comma)) dec <- ","
  }
  if (dec == ",") {
    dot <- first_in_reading_order(matrix(grepl(".", cells, fixed = TRUE, useBytes = TRUE),
                                         nrow(cells)))
    if (!is.null(dot)) {
      stopf("%s: line %d: the cell for sample '%s', variable '%s' is '%s', but the file's decimal mark is ','",
            file, rows[dot[1]], samples[dot[1]], variables[dot[2]],
            cells[dot[1], dot[2]])
    }
    cells[] <- chartr(",", ".", cells)
  }
  if (dec == "." && sep != ",") refuse_thousands(file, table, cells)
  x <- matrix(parse_decimal(cells), nrow(cells), ncol(cells))
  tiny <- matrix(FALSE, nrow(cells), ncol(cells))
  zero <- !is.na(x) & x == 0
  if (any(zero)) tiny[zero] <- underflows(cells[zero], x[zero])
  bad <- first_in_reading_order(!is.finite(x) | tiny)
  if (!is.null(bad)) {
    original <- if (dec == ",") chartr(".", ",", cells[bad[1], bad[2]]) else
      cells[bad[1], bad[2]]
    value <- x[bad[1], bad[2]]
    literal <- grepl(decimal_pattern, cells[bad[1], bad[2]], perl = TRUE)
    where <- sprintf("%s: line %d: the cell for sample '%s', variable '%s'",
                     file, rows[bad[1]], samples[bad[1]], variables[bad[2]])
    if (tiny[bad[1], bad[2]]) {
      stopf("%s is '%s', a number too small to be told from 0 (the smallest double is 4.9e-324)",
            where, original)
    }
    if (literal && is.infinite(value)) {
      stopf("%s is '%s', a number beyond the largest double (1.797693e+308)",
            where, original)
    }
    # Read without sample names, a first column of names only is one.
    names_first <- !sample.names && bad[2] == 1 && all(is.na(x[, 1]))
    stopf("%s is not a %snumber: '%s'%s", where,
          if (is.na(value)) "" else "finite ", original,
          if (names_first) sprintf("; its first column looks like sample names, which are read %s", hint$on) else "")
  }
  list(x = x, dec = dec)
}

# A number as the cells and the options are written: digits with at most
# one decimal point and an optional exponent ("1", "-2.5", ".5", "3e-4").
# R's as.numeric() also reads hexadecimal ("0x1A", "0x1p3") and cuts off a
# bare exponent mark ("1.5e" as 1.5, "1e-" as 1): those are not numbers
# here (NA). Inf, -Inf and NaN keep the values as.numeric() gives them, for
# the callers' own messages.
decimal_pattern <- "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"

parse_decimal <- function(text) {
  x <- suppressWarnings(as.numeric(text))
  odd <- is.finite(x)
  if (any(odd)) odd[odd] <- !grepl(decimal_pattern, text[odd], perl = TRUE)
  x[odd] <- NA_real_
  x
}

# Whether each number read as 0 was written as a nonzero one (1e-400):
# a digit other than 0 before its exponent.
underflows <- function(text, x) {
  x == 0 & grepl("^[-+]?[0-9.]*[1-9]", text, perl = TRUE)
}

# In a file whose fields are not separated by commas, a cell such as
# '1.250' is 1.25 with a decimal point or 1250 with a thousands mark (as
# spreadsheets that write a decimal comma group the digits). Where every
# cell with a point has that form and none shows the decimal mark, the
# file does not say which: refused, naming the first such cell.
refuse_thousands <- function(file, table, cells) {
  dotted <- grepl(".", cells, fixed = TRUE, useBytes = TRUE)
  if (!any(dotted)) return(invisible())
  grouped <- grepl("^[-+]?[1-9][0-9]{0,2}[.][0-9]{3}$", cells[dotted],
                   perl = TRUE)
  if (!all(grouped)) return(invisible())
  at <- first_in_reading_order(matrix(dotted, nrow(cells)))
  cell <- cells[at[1], at[2]]
  stopf("%s: line %d: the cell for sample '%s', variable '%s' is '%s', which is %s with a decimal point or %s with a thousands mark, and no other cell shows the file's decimal mark; write it without the thousands mark, or with a decimal comma",
        file, table$rows[at[1]], table$samples[at[1]], table$variables[at[2]],
        cell, format(as.numeric(cell), digits = 15),
        gsub(".", "", cell, fixed = TRUE))
}

# At least 3 samples, each name once; a variable name given twice is
# warned about.
check_names <- function(file, table, n, hint = r_hint) {
  samples <- table$samples
  rows <- table$rows
  if (n < 3) stopf("%s: needs at least 3 samples, has %d", file, n)
  repeated <- unique(samples[duplicated(samples)])
  if (length(repeated)) {
    at <- which(samples == repeated[1])
    stopf("%s: sample name%s %s appear%s more than once (%s at lines %s); give each sample a name of its own, or, if the first column holds data rather than sample names, read the file with %s, which numbers the samples 1 to %d",
          file, if (length(repeated) == 1) "" else "s",
          quoted_list(repeated), if (length(repeated) == 1) "s" else "",
          sprintf("'%s'", repeated[1]),
          paste(c(rows[utils::head(at, 3)], if (length(at) > 3) "..."),
                collapse = ", "),
          hint$off, n)
  }
  twice <- unique(table$variables[duplicated(table$variables)])
  if (length(twice)) {
    warnf("%s: variable name%s %s appear%s more than once",
          file, if (length(twice) == 1) "" else "s",
          quoted_list(twice), if (length(twice) == 1) "s" else "")
  }
}

# The file's bytes as UTF-8, and the encoding they were converted from
# (NULL for UTF-8). A byte order mark names the encoding; without one,
# text whose every second byte is NUL is UTF-16 (ASCII characters written
# in two bytes each), and other text that is not valid UTF-8 is taken for
# Windows-1252, what spreadsheets on Windows write by default (Latin-1
# where it holds bytes that Windows-1252 leaves undefined), with a warning:
# nothing in such a file says which single-byte encoding it is in.
read_text_bytes <- function(file) {
  bytes <- read_all_bytes(file)
  starts <- function(mark) {
    length(bytes) >= length(mark) &&
      identical(as.integer(bytes[seq_along(mark)]), as.integer(mark))
  }
  marks <- list("UTF-32LE" = c(0xff, 0xfe, 0, 0), "UTF-32BE" = c(0, 0, 0xfe, 0xff),
                "UTF-8" = c(0xef, 0xbb, 0xbf), "UTF-16LE" = c(0xff, 0xfe),
                "UTF-16BE" = c(0xfe, 0xff))
  mark <- NULL
  for (name in names(marks)) {
    if (starts(marks[[name]])) {
      bytes <- bytes[-seq_along(marks[[name]])]
      mark <- name
      break
    }
  }
  encoding <- if (is.null(mark)) guess_utf16(bytes) else if (mark != "UTF-8") mark
  if (!is.null(encoding)) {
    converted <- convert_bytes(bytes, encoding)
    if (is.null(converted)) {
      stopf("%s: reads as %s text but is not valid %s; save it as UTF-8 text",
            file, encoding, encoding)
    }
    return(list(bytes = converted, encoding = encoding))
  }
  bad <- first_line_not_utf8(bytes)
  if (is.na(bad)) return(list(bytes = bytes, encoding = NULL))
  # The line as the file numbers it (the byte order mark is not a line).
  if (identical(mark, "UTF-8")) {
    stopf("%s: starts with a UTF-8 byte order mark, but line %d is not UTF-8 text; save the file as UTF-8 text",
          file, bad)
  }
  encoding <- "Windows-1252"
  converted <- convert_bytes(bytes, "CP1252")
  if (is.null(converted)) {
    encoding <- "Latin-1"
    converted <- convert_bytes(bytes, "latin1")
  }
  warnf("%s: line %d is not UTF-8 text, so the file is read as %s; some names may not read as written: save it as UTF-8 text to be sure of them",
        file, bad, if (encoding == "Latin-1") "Latin-1" else "Windows-1252 (Latin-1)")
  list(bytes = converted, encoding = encoding)
}

# The bytes converted from `encoding` to UTF-8, or NULL where they are not
# valid in it: iconv() then gives NULL or (R 4.2) the bytes unchanged,
# which no valid text that needs converting converts to.
convert_bytes <- function(bytes, encoding) {
  converted <- iconv(list(bytes), from = encoding, to = "UTF-8", toRaw = TRUE)[[1]]
  if (is.null(converted) || (length(bytes) && identical(converted, bytes))) {
    return(NULL)
  }
  converted
}

# The first line (counted as readLines() counts them) that is not valid
# UTF-8, or NA when all are. NUL bytes, which are refused later with their
# line, are left out of the check: R's strings cannot hold them.
first_line_not_utf8 <- function(bytes) {
  if (!any(bytes > as.raw(0x7f))) return(NA_integer_)
  bytes[bytes == as.raw(0)] <- as.raw(0x20)
  text <- rawToChar(bytes)
  if (validUTF8(text)) return(NA_integer_)
  lines <- strsplit(text, "\r\n|\r|\n", useBytes = TRUE)[[1]]
  which(!validUTF8(lines))[1]
}

# Every byte of the file, read until its end: a pipe or FIFO (--csv
# <(cat d.csv), /dev/stdin) has no size to go by, and is opened raw, so
# that R does not warn that it takes it so. (Opening a FIFO that no
# process writes to waits for a writer, as any reader of it does.)
read_all_bytes <- function(file) {
  con <- file(file, "rb", raw = TRUE)
  on.exit(close(con))
  size <- suppressWarnings(file.size(file))
  first <- if (is.na(size) || size <= 0) 65536 else size + 1
  chunks <- list(readBin(con, "raw", n = first))
  while (length(chunks[[length(chunks)]])) {
    chunks[[length(chunks) + 1L]] <- readBin(con, "raw", n = 1048576)
  }
  if (length(chunks) == 2L) chunks[[1]] else do.call(c, chunks)
}

guess_utf16 <- function(bytes) {
  head <- as.integer(bytes[seq_len(min(length(bytes), 4096))])
  if (length(head) < 4 || !any(head == 0L)) return(NULL)
  first <- head[c(TRUE, FALSE)] == 0L
  second <- head[c(FALSE, TRUE)] == 0L
  if (mean(second) > 0.5 && mean(first) < 0.1) return("UTF-16LE")
  if (mean(first) > 0.5 && mean(second) < 0.1) return("UTF-16BE")
  NULL
}

# The fields of each line, NA for a line whose quote runs on into the
# next (quote = "" reads quotes as any other character). A quote still open at the end of the file is an error of
# count.fields(): every line is then NA, and attribute "unclosed" holds
# the line where the quote opened.
count_line_fields <- function(sep, lines, quote = "\"") {
  con <- textConnection(lines)
  on.exit(close(con))
  tryCatch(utils::count.fields(con, sep = sep, quote = quote, comment.char = "",
                               blank.lines.skip = FALSE),
           error = function(e) {
             at <- regmatches(conditionMessage(e),
                              regexpr("[0-9]+", conditionMessage(e)))
             structure(rep(NA_integer_, length(lines)),
                       unclosed = if (length(at)) as.integer(at) else 1L)
           })
}

# Every row splits into the same number of fields, the header into as
# many or (with sample names) one fewer.
fits_layout <- function(f, sample.names) {
  rows <- f[-1]
  if (!length(rows) || anyNA(f) || any(rows != rows[1])) return(FALSE)
  if (sample.names) rows[1] >= 2 && f[1] %in% c(rows[1], rows[1] - 1)
  else f[1] == rows[1]
}

scan_fields <- function(lines, sep) {
  scan(text = lines, what = "", sep = sep, quote = "\"", strip.white = TRUE,
       na.strings = character(0), quiet = TRUE, comment.char = "",
       blank.lines.skip = TRUE, allowEscapes = FALSE, encoding = "UTF-8")
}

# The row and column of the first TRUE cell, row by row (the order in
# which the file is read), or NULL.
first_in_reading_order <- function(flags) {
  if (!any(flags)) return(NULL)
  row <- which(rowSums(flags) > 0)[1]
  if (is.na(row)) return(NULL)
  c(row, which(flags[row, ])[1])
}

quoted_list <- function(values, most = 5) {
  shown <- paste0("'", utils::head(values, most), "'", collapse = ", ")
  if (length(values) > most) paste0(shown, ", ...") else shown
}

# A control byte at `at` (in the file's bytes): its line, and its field
# when the separator is known.
refuse_control <- function(file, bytes, at, value, sep) {
  codes <- as.integer(bytes[seq_len(at - 1)])
  breaks <- which(codes == 10L | (codes == 13L & c(codes[-1], -1L) != 10L))
  line <- length(breaks) + 1
  start <- if (length(breaks)) breaks[length(breaks)] + 1 else 1
  what <- if (value == 0L) "a NUL byte" else
    sprintf("a control character (byte 0x%02X)", value)
  where <- ""
  if (!is.null(sep)) {
    rest <- bytes[at:length(bytes)]
    end <- which(as.integer(rest) %in% c(10L, 13L))[1]
    whole <- bytes[start:(if (is.na(end)) length(bytes) else at + end - 2)]
    whole[as.integer(whole) < 32L & as.integer(whole) != 9L] <- as.raw(0x3f)
    before <- if (at > start) rawToChar(whole[seq_len(at - start)]) else ""
    field <- if (nzchar(before)) count_line_fields(sep, before) else 1L
    total <- count_line_fields(sep, rawToChar(whole))
    if (!is.na(field) && !is.na(total)) {
      where <- sprintf(" in field %d of its %d (separated by %s)", field,
                       total, separator_name(sep))
    }
  }
  stopf("%s: line %d holds %s%s; a data file must be text, without control characters other than tabs and line ends",
        file, line, what, where)
}

# A header with as many fields as the rows: its first cell stands above
# the sample names when it is empty, when the first column is quoted on
# every line (write.table() quotes names, not numbers) or when the first
# column holds something other than numbers. A first column of numbers
# under a named header cell, some of them not whole, is what
# write.csv(x, row.names = FALSE) writes of continuous data, a variable
# like the others: it is refused rather than taken for names. Whole
# numbers there (plot or site numbers under "plot" or "id") stay names, as
# they always read. Repeated numbers are left to the check of repeated
# sample names, which says the same.
check_corner <- function(file, lines, rows, sep, header, samples,
                         hint = r_hint) {
  if (!nzchar(header[1])) return(invisible())
  quoted <- all(startsWith(sub("^[ \t]+", "", lines[-1], useBytes = TRUE), "\""))
  if (quoted || anyDuplicated(samples)) return(invisible())
  numbers <- parse_decimal(if (sep != ",") chartr(",", ".", samples) else samples)
  if (!all(is.finite(numbers)) || all(numbers == round(numbers))) {
    return(invisible())
  }
  first <- which(numbers != round(numbers))[1]
  stopf("%s: the first column, '%s' in the header, holds only numbers ('%s' at line %d), which are read as sample names only under an empty header cell; if it holds data, read the file with %s; if it holds sample names, leave its header cell empty",
        file, header[1], samples[first], rows[first], hint$off)
}

# Lines at the top that start with '#' and split into another number of
# fields than the lines after them: notes that some programs write above
# the header, which would otherwise be read as the header (or make the
# lines look ragged). A header whose first cell starts with '#' ("#OTU ID")
# splits as the rows do, and reads as any other. The separator is the
# file's, or that of the lines after the '#' lines where the file as a
# whole splits under none.
refuse_comments <- function(file, read, layout, sample.names) {
  lines <- read$lines
  hash <- startsWith(sub("^[ \t]+", "", lines, useBytes = TRUE), "#")
  if (!length(hash) || !hash[1]) return(invisible())
  top <- if (all(hash)) length(lines) else which(!hash)[1] - 1L
  # Many '#' lines are sample names, not notes above the header.
  if (top == length(lines) || top > 50) return(invisible())
  sep <- layout$sep
  if (is.null(sep)) {
    rest <- lines[-seq_len(top)]
    sep <- choose_separator(rest, read$occurs, sample.names)$sep
    if (is.null(sep)) return(invisible())
  }
  counts <- count_line_fields(sep, lines[seq_len(top + 1L)])
  if (anyNA(counts)) {
    # A quote that a note leaves open ('a 5" core') runs on into the next
    # lines: each line is counted alone, a '#' line without quotes.
    counts <- vapply(seq_len(top + 1L), function(i) {
      n <- count_line_fields(sep, lines[i], quote = if (i <= top) "" else "\"")
      if (length(n) == 1L) n else NA_integer_
    }, 0L)
    if (anyNA(counts)) return(invisible())
  }
  data <- counts[top + 1L]
  k <- which(counts[seq_len(top)] == data)[1]
  k <- if (is.na(k)) top else k - 1L
  if (k == 0L) return(invisible())
  fields <- function(n) sprintf("%d field%s", n, if (n == 1) "" else "s")
  if (k == 1L) {
    stopf("%s: line %d looks like a comment line: it starts with '#' and has %s where line %d has %d (separated by %s); remove it, so that the file starts with its header",
          file, read$line_no[1], fields(counts[1]), read$line_no[2], data,
          separator_name(sep))
  }
  stopf("%s: lines %d to %d look like comment lines: they start with '#' and none has the %d fields (separated by %s) of line %d; remove them, so that the file starts with its header",
        file, read$line_no[1], read$line_no[k], data, separator_name(sep),
        read$line_no[k + 1L])
}

# Rows one field longer than the header: R's write.table() layout, without
# a cell above the sample names, but only when every row starts with a
# sample name and no other reading explains the extra field.
check_no_corner <- function(file, lines, rows, sep, h, samples, cells) {
  counts <- sprintf("line %d has %d fields separated by %s but the header has %d",
                    rows[1], h + 1, separator_name(sep), h)
  m <- ncol(cells)
  if (all(cells[, m] == "")) {
    stopf("%s: %s: the row has one field more than the header, an empty one after a separator at the end of the line",
          file, counts)
  }
  # R quotes the names it writes: quoted names in the header and at the
  # start of every row say that the header has no corner cell.
  quoted <- all(startsWith(sub("^[ \t]+", "", lines, useBytes = TRUE), "\""))
  if (quoted) return(invisible())
  number <- !is.na(suppressWarnings(as.numeric(chartr(",", ".", samples))))
  if (any(number)) {
    k <- which(number)[1]
    stopf("%s: line %d has %d fields separated by %s but the header has %d, and its first field '%s' is a number, not a sample name; give the header a first cell above the sample names",
          file, rows[k], h + 1, separator_name(sep), h, samples[k])
  }
  if (sep == "," && m >= 2 && !any(grepl(".", cells, fixed = TRUE, useBytes = TRUE))) {
    # Could each row be read as many fields as the header, two of its
    # numbers being one number with a decimal comma?
    whole <- matrix(grepl("^[-+]?[0-9]+$", cells, useBytes = TRUE), nrow(cells))
    fraction <- matrix(grepl("^[0-9]+$", cells, useBytes = TRUE), nrow(cells))
    pair <- whole[, -m, drop = FALSE] & fraction[, -1, drop = FALSE]
    if (all(rowSums(pair) > 0)) {
      j <- which(pair[1, ])[1]
      stopf("%s: %s; is ',' also the decimal mark ('%s,%s')? Separate the fields by ';' (as write.csv2() does), or quote the sample names if the header has no cell above them",
            file, counts, cells[1, j], cells[1, j + 1])
    }
  }
  invisible()
}

# No separator splits every line alike: say what the lines look like under
# the separator that splits the header into the most fields.
refuse_layout <- function(file, lines, line_no, fields, sample.names = TRUE) {
  header <- vapply(fields, function(f) f[1], 0L)
  if (anyNA(header) && max(header, 0L, na.rm = TRUE) < 2) {
    f <- fields[[which(is.na(header))[1]]]
    at <- attr(f, "unclosed")
    stopf("%s: line %d has a quote (\") that is not closed", file,
          line_no[min(if (is.null(at)) 1L else at, length(line_no))])
  }
  header[is.na(header)] <- 0L
  best <- which(header == max(header))[1]
  f <- fields[[best]]
  h <- f[1]
  rows <- f[-1]
  if (h < 2 && sample.names) {
    others <- strsplit(gsub("[[:alnum:][:space:]\"._-]", "", lines[1],
                            useBytes = TRUE), "", useBytes = TRUE)[[1]]
    others <- others[grepl("^[[:punct:]]$", others, useBytes = TRUE)]
    found <- if (length(others)) {
      sprintf(" ('%s' is not read as a separator)",
              names(sort(table(others), decreasing = TRUE))[1])
    } else ""
    stopf("%s: needs sample names and at least one variable, but no comma, semicolon, tab or space separates the fields of its header%s",
          file, found)
  }
  if (!length(rows)) stopf("%s: needs at least 3 samples, has 0", file)
  # Rows have as many fields as the header, or (with sample names) one
  # more, where the header has no corner cell: whichever more rows have.
  expected <- h
  if (sample.names && sum(rows == h + 1, na.rm = TRUE) > sum(rows == h, na.rm = TRUE)) {
    expected <- h + 1
  }
  bad <- which(is.na(rows) | rows != expected)[1]
  count <- rows[bad]
  if (is.na(count)) {
    stopf("%s: line %d has a quote (\") that is not closed", file,
          line_no[bad + 1])
  }
  sep <- data_separators[best]
  trailing <- ""
  if (count == expected + 1 && sep != "" &&
      endsWith(sub("[ ]+$", "", lines[bad + 1]), sep)) {
    trailing <- sprintf(": the row has one field more than %s, an empty one after a separator at the end of the line",
                        if (expected == h) "the header" else "the others")
  }
  stopf("%s: line %d has %d field%s separated by %s but %s%s",
        file, line_no[bad + 1], count, if (count == 1) "" else "s",
        separator_name(sep),
        if (expected == h) sprintf("the header has %d", h) else
          sprintf("line %d has %d", line_no[which(rows == expected)[1] + 1],
                  expected),
        trailing)
}
