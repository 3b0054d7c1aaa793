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
#' writes it). A first line `sep=;` (or `sep=,`, or a tab after
#' `sep=`), which Excel writes and reads, names the separator and is not
#' the header. Every further non-blank line is a sample: its name, then
#' one number per variable. The fields are separated by commas,
#' semicolons, tabs or spaces (the first of these under which every line
#' splits alike, unless a `sep=` line names one). Blank lines are skipped, and line numbers in
#' messages are the file's own (for a row that spans lines, the line where
#' it starts).
#'
#' Which column holds the sample names is decided from the file:
#' * rows one field longer than the header (R's `write.table()` layout):
#'   the first field of every row is its name, whatever it looks like,
#'   numbers too;
#' * rows as long as the header: the first column is the names when its
#'   header cell is empty, when it is quoted on every line, or when it
#'   holds anything but numbers. Under a named header cell, a first
#'   column of numbers some of which are not whole is data (as
#'   `write.csv(x, row.names = FALSE)` writes it) and is refused; one of
#'   whole numbers only (plot numbers, or counts) is read as the names,
#'   with a warning that names the column and says to read the file with
#'   `sample.names = FALSE` if it is data (an empty header cell above them
#'   says that they are names, and gives no warning);
#' * `sample.names = FALSE`: every field is a number.
#'
#' Numbers have a decimal point, or a decimal comma where the fields are
#' not separated by commas. A cell such as `1.250` or `1,250` is a decimal
#' number or a whole one with a thousands mark: where every cell with the
#' file's decimal mark has that form, the file does not say which, and it
#' is refused. `TRUE` and `FALSE` (also `True`, `true`, `False`, `false`,
#' as [as.logical()] reads them) are read as 1 and 0, as R's functions
#' take a logical matrix; a column that holds them holds nothing else. `T`
#' and `F` are refused, as a letter in a vegetation table may be a cover
#' code.
#'
#' Names may be quoted (`"`); a quote opens or closes a quoted field
#' wherever it stands, as R's [scan()] reads fields, and a doubled quote
#' inside one stands for itself; in a file without commas, semicolons or
#' tabs, whose fields only spaces can separate, a quote opens a field only
#' at its start (`5"` stands for itself). A line end inside quotes (as
#' `write.csv()` writes a name that holds one) is part of the name. A
#' single quote before `=`, `+`, `-`, `@`, a tab or a carriage return, as
#' the command's `--table` writes a name a spreadsheet would take for a
#' formula, is taken off (`'=a` is read as `=a`). Where
#' every line, the header too, ends with a separator (as Excel writes an
#' empty last column), that empty, unnamed last column is left out, with
#' a warning; an empty column with a name is refused.
#'
#' The text may be UTF-8 (with or without a byte order mark), or UTF-16
#' or UTF-32 with a byte order mark, or UTF-16 without one; other text is
#' read as Windows-1252 (Latin-1), with a warning. A file compressed with
#' gzip, bzip2 or xz (known by its first bytes, whatever its name) is read
#' as the text it holds; a zip archive (an `.xlsx` workbook is one) is
#' refused.
#'
#' Refused, with the line: rows of another number of fields than the
#' others, a quote that is not closed, a cell that is not a finite number
#' written as a decimal number (text, an empty cell, `NA`, `Inf`, `0x1A`,
#' `1e400`), a sample name given twice, fewer than 3 samples, comment
#' lines starting with `#` above the header, and control characters. A
#' variable name given twice gets a warning.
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
#'   compression, its encoding, separator and decimal mark where they are
#'   not UTF-8, commas and a point, "TRUE and FALSE read as 1 and 0" where
#'   it held them, and "no sample names" for `sample.names = FALSE`.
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
# (see read_text_bytes()), gzip, bzip2 and xz files as the text they hold.
# An Excel sep= first line names the separator. A quoted field may hold
# line ends (see text_lines()). Line numbers in messages are the file's
# own, blank lines included. Where the file leaves a reading open (a
# thousands mark or a decimal mark, a separator at the end of the line or
# a field) it is refused; where the documented default decides (whole
# numbers under a named header cell are names), a warning says so.
#
# The file is read in one piece and split by R's own scanner (scan(),
# count.fields()) into one flat vector of fields, so the cost follows the
# file's size whatever its shape: a row of 300,000 fields costs what
# 300,000 rows of one field cost. (Why not data.table::fread(): see
# DEVELOPING.md, "The reader".)
#
# Returns list(x, label); stops on anything that could be misread, and
# warns about repeated variable names, names read from whole numbers, an
# empty last column left out and text that is not UTF-8.
# `hint` says in the messages how to read the file with or without sample
# names (r_hint, or the command's command_hint).
read_samples_file <- function(file, sample.names = TRUE, hint = r_hint) {
  if (!file.exists(file) || dir.exists(file)) stopf("no such file: %s", file)
  text <- read_text_bytes(file)
  read <- text_lines(text$bytes)
  if (!length(read$lines) && !length(read$control)) stopf("%s is empty", file)
  read <- excel_separator_line(file, read)
  separators <- if (is.null(read$sep)) data_separators else read$sep
  layout <- choose_separator(read$lines, read$occurs, sample.names, separators,
                             odd = read$odd, odd_spaces = read$odd_spaces)
  if (length(read$control)) {
    at <- read$control[1]
    refuse_control(file, text$bytes, at, as.integer(text$bytes[at]),
                   layout$sep)
  }
  refuse_comments(file, read, layout, sample.names, separators)
  if (!is.na(read$unclosed)) {
    stopf("%s: line %d has a quote (\") that is not closed", file,
          read$unclosed)
  }
  if (is.null(layout$sep)) {
    refuse_layout(file, read$lines, read$line_no, layout$fields, sample.names,
                  separators, excel = read$sep_line)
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
  format <- c(if (!is.null(text$compression)) sprintf("%s-compressed", text$compression),
              if (!is.null(text$encoding)) text$encoding,
              if (layout$sep != ",") sprintf("fields separated by %s", separator_name(layout$sep)),
              if (numbers$dec == ",") "decimal comma",
              if (numbers$logical) "TRUE and FALSE read as 1 and 0",
              if (!sample.names) sprintf("no sample names: samples numbered 1 to %d", nrow(x)))
  label <- if (length(format)) sprintf("%s (%s)", file, paste(format, collapse = ", ")) else file
  list(x = x, label = label)
}

# The records of the text (UTF-8 bytes): its lines, where a quoted field
# that holds a line end (as write.csv() writes a name with one) joins the
# lines it spans into one record, blank records left out; with the line
# of the file where each record starts, the positions of any control
# bytes (NUL and the like, which are not text), which byte values occur,
# and the line where a quote opens that the file never closes (NA when
# none). The control bytes are reported with their line and field once
# the separator is known; until then each one stands in as '?', so that
# its line splits into its true fields. Lines end in LF, CRLF or CR, as
# readLines() takes them.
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
  start <- seq_along(lines)
  unclosed <- NA_integer_
  odd <- logical(length(lines))
  odd_spaces <- NULL
  if (occurs[utf8ToInt("\"") + 1L]) {
    # The quotes of each line, counted in the bytes: a line ends at LF, at
    # CR not followed by LF, as readLines() ends them.
    breaks <- which(bytes == as.raw(10L))
    if (occurs[14L]) {
      cr <- which(bytes == as.raw(13L))
      alone <- cr == length(bytes)
      alone[!alone] <- bytes[cr[!alone] + 1L] != as.raw(10L)
      breaks <- sort(c(breaks, cr[alone]))
    }
    line <- findInterval(which(bytes == as.raw(34L)), breaks) + 1L
    odd <- tabulate(line, nbins = length(lines)) %% 2L == 1L
    # Without a comma, semicolon or tab anywhere, the fields can only be
    # separated by spaces, where R's scanner takes a quote only at the
    # start of a field.
    spaces <- !any(occurs[c(9L, 44L, 59L) + 1L])
    open <- if (spaces) open_quotes_spaces(lines) else open_quotes(lines, odd)
    end <- seq_along(lines)
    if (any(open)) {
      # A record starts on each line after one that leaves no quote open.
      first <- c(TRUE, !open[-length(open)])
      start <- which(first)
      end <- c(start[-1] - 1L, length(lines))
      if (open[length(open)]) unclosed <- start[length(start)]
      spans <- which(end > start)
      joined <- vapply(spans, function(k) {
        paste(lines[start[k]:end[k]], collapse = "\n")
      }, "")
      lines <- lines[start]
      lines[spans] <- joined
      counted <- cumsum(odd)
      odd <- (counted[end] - c(0L, counted)[start]) %% 2L > 0L
    }
    if (spaces) odd_spaces <- open[end]
  }
  if (is.null(odd_spaces)) odd_spaces <- odd
  keep <- grepl("[^ \t\n]", lines, useBytes = TRUE)
  list(lines = lines[keep], line_no = start[keep], odd = odd[keep],
       odd_spaces = odd_spaces[keep], control = control, occurs = occurs,
       unclosed = unclosed)
}

# For each line, whether a quoted field is still open at its end. A quote
# opens or closes a quoted field wherever it stands, as R's scanner reads
# fields with a separator; a doubled quote inside a quoted field ("a ""b""",
# as write.csv() writes one) closes and opens it again. Lines at the top
# that start with '#' are notes (see refuse_comments()): their quotes
# ('a 5" core') open nothing.
open_quotes <- function(lines, odd = odd_quotes(lines)) {
  if (!any(odd)) return(odd)
  odd[seq_len(note_lines(lines))] <- FALSE
  cumsum(odd) %% 2L == 1L
}

# How many lines at the top are notes starting with '#', blank lines
# among them: those before the header, where there are at most 50 (more
# are sample names, as refuse_comments() reads them).
note_lines <- function(lines) {
  head <- lines[seq_len(min(length(lines), 101L))]
  text <- grepl("[^ \t]", head, useBytes = TRUE)
  notes <- startsWith(sub("^[ \t]+", "", head, useBytes = TRUE), "#")
  top <- which(text & !notes)[1]
  if (is.na(top) || sum(notes[seq_len(top)]) > 50L) 0L else top - 1L
}

# open_quotes() for fields separated by spaces, where a quote opens a
# quoted field only at the start of a field ('5"x' and '5"' stand for
# themselves) and the next quote closes it. Each line is read twice, as if
# it started outside quotes and inside, and the lines are then followed in
# order.
open_quotes_spaces <- function(lines) {
  quoted <- "(^|[ \t])\"[^\"]*\""
  opens <- function(text) grepl("(^|[ \t])\"", gsub(quoted, " ", text, perl = TRUE), perl = TRUE)
  outside <- opens(lines)
  outside[seq_len(note_lines(lines))] <- FALSE
  open <- logical(length(lines))
  if (!any(outside)) return(open)
  closes <- grepl("\"", lines, fixed = TRUE)
  inside <- !closes
  inside[closes] <- opens(sub("^[^\"]*\"", "", lines[closes]))
  state <- FALSE
  for (i in seq_along(lines)) {
    state <- if (state) inside[i] else outside[i]
    open[i] <- state
  }
  open
}

# Whether each line holds an odd number of quotes.
odd_quotes <- function(lines) {
  odd <- logical(length(lines))
  has <- grepl("\"", lines, fixed = TRUE)
  if (!any(has)) return(odd)
  left <- gsub("\"", "", lines[has], fixed = TRUE)
  odd[has] <- (nchar(lines[has], type = "bytes") - nchar(left, type = "bytes")) %% 2L == 1L
  odd
}

# Excel reads a first line 'sep=;' as the separator of the lines after it,
# and writes one so: it is read so, and is not the header. Returns `read`
# without that line and with `sep`, the separator it names (NULL where
# the file has no such line); a separator that the reader does not read
# is refused.
excel_separator_line <- function(file, read) {
  first <- if (length(read$lines)) read$lines[1] else ""
  if (!grepl("^\"?sep=.\"?[ ]*$", first, useBytes = TRUE)) {
    read[c("sep", "sep_line")] <- list(NULL)
    return(read)
  }
  mark <- sub("^\"?sep=(.)\"?[ ]*$", "\\1", first, useBytes = TRUE)
  sep <- if (mark == " ") "" else mark
  if (!sep %in% data_separators) {
    stopf("%s: line %d says that the fields are separated by '%s' (as Excel writes sep=), which is not read; separate them by commas, semicolons, tabs or spaces",
          file, read$line_no[1], mark)
  }
  list(lines = read$lines[-1], line_no = read$line_no[-1], odd = read$odd[-1],
       odd_spaces = read$odd_spaces[-1], control = read$control, occurs = read$occurs, unclosed = read$unclosed,
       sep = sep, sep_line = read$line_no[1])
}

# The separator of the lines: the first of `separators` (data_separators,
# or the one the file names) under which every line splits alike (see
# fits_layout()). Returns `sep` (NULL when none fits) and `fields`, the
# fields of each line under each separator.
choose_separator <- function(lines, occurs, sample.names,
                             separators = data_separators, odd = NULL,
                             odd_spaces = odd) {
  # A separator found nowhere in the file leaves every line one field
  # (NA where a quote is left open), and needs no counting; runs of spaces
  # are always counted, with quotes read as between spaces.
  found <- vapply(separators, function(sep) {
    !nzchar(sep) || occurs[utf8ToInt(sep) + 1L]
  }, TRUE, USE.NAMES = FALSE)
  fields <- unname(Map(function(sep, found) {
    if (!nzchar(sep)) return(count_line_fields(sep, lines, odd = odd_spaces))
    if (found) return(count_line_fields(sep, lines, odd = odd))
    if (is.null(odd)) odd <- odd_quotes(lines)
    ifelse(odd, NA_integer_, 1L)
  }, separators, found))
  fits <- vapply(fields, fits_layout, TRUE, sample.names = sample.names)
  header <- vapply(fields, function(f) if (length(f)) f[1] else NA_integer_, 0L)
  marks <- which(nzchar(separators))
  spaces <- which(!nzchar(separators))
  # A comma, semicolon or tab that splits the header is taken over spaces,
  # even when its rows disagree: a ragged comma file is reported as one,
  # not read as two fields per line split at its spaces.
  # Without sample names a file of one variable fits every separator: it
  # is read so only when no separator splits any of its lines.
  split <- vapply(fields, function(f) any(f >= 2, na.rm = TRUE), TRUE)
  choose <- function(fits) {
    choice <- marks[fits[marks]][1]
    if (is.na(choice) && length(spaces) && fits[spaces] &&
        !any(header[marks] >= 2, na.rm = TRUE)) {
      choice <- spaces
    }
    choice
  }
  choice <- choose(fits & split)
  if (is.na(choice) && !any(split)) choice <- choose(fits)
  list(sep = if (!is.na(choice)) separators[choice],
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
  # Excel ends every line with a separator where the sheet's last column
  # is empty: a last column with neither a name nor a value is left out,
  # with a warning.
  if (sep != "" && h >= 2 && h >= width - 1L && !nzchar(header[h]) &&
      all(cells[, width] == "")) {
    warnf("%s: every line ends with a separator (%s), which leaves the last column empty and without a name: it is left out",
          file, separator_name(sep))
    header <- header[-h]
    cells <- cells[, -width, drop = FALSE]
    h <- h - 1L
    width <- width - 1L
  }
  if (sample.names) {
    samples <- cells[, 1]
    cells <- cells[, -1, drop = FALSE]
  } else {
    samples <- as.character(seq_along(rows))
  }
  corner <- sample.names && h == width
  if (corner) check_corner(file, lines, rows, sep, header, samples, hint)
  if (sample.names && !corner) {
    check_no_corner(file, lines, rows, sep, h, cells)
  }
  list(cells = cells, samples = samples,
       variables = if (corner) header[-1] else header, rows = rows)
}

# The cells as numbers, the decimal mark they were read with (',' where
# the fields are not separated by commas and some cell has a decimal
# comma, '.' otherwise) and whether TRUE and FALSE were read as 1 and 0.
# Stops at the first cell (in reading order) that is not a finite number.
cell_numbers <- function(file, table, sep, sample.names, hint = r_hint) {
  cells <- table$cells
  rows <- table$rows
  samples <- table$samples
  variables <- table$variables
  where <- function(at) {
    sprintf("%s: line %d: the cell for sample '%s', variable '%s'",
            file, rows[at[1]], samples[at[1]], variables[at[2]])
  }
  empty <- which(colSums(cells != "") == 0)
  if (length(empty)) {
    stopf("%s: variable '%s' (field %d of each line) is empty on every line; give it numbers, or leave the column out",
          file, variables[empty[1]], empty[1] + as.integer(sample.names))
  }
  logical <- read_logicals(cells, where)
  if (logical$any) cells <- logical$cells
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
      stopf("%s is '%s', but the file's decimal mark is ','",
            where(dot), cells[dot[1], dot[2]])
    }
  }
  if (sep != ",") refuse_thousands(cells, dec, where)
  if (dec == ",") cells[] <- chartr(",", ".", cells)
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
    if (tiny[bad[1], bad[2]]) {
      stopf("%s is '%s', a number too small to be told from 0 (the smallest double is 4.9e-324)",
            where(bad), original)
    }
    if (literal && is.infinite(value)) {
      stopf("%s is '%s', a number beyond the largest double (1.797693e+308)",
            where(bad), original)
    }
    # Read without sample names, a first column of names only is one.
    names_first <- !sample.names && bad[2] == 1 && all(is.na(x[, 1]))
    stopf("%s is not a %snumber: '%s'%s", where(bad),
          if (is.na(value)) "" else "finite ", original,
          if (names_first) sprintf("; its first column looks like sample names, which are read %s", hint$on) else
          if (original %in% c("T", "F")) "; presence and absence are read as TRUE and FALSE, or 1 and 0" else "")
  }
  list(x = x, dec = dec, logical = logical$any)
}

# TRUE and FALSE (also written True, true, False, false, as R's
# as.logical() reads them) are 1 and 0, as R's functions take a logical
# matrix; a column holds them alone, as a column of a data frame does, so
# that a number among them is refused. T and F are not read so: a single
# letter in a vegetation table is as likely a cover code, and is refused
# as text. Returns the cells with them replaced, and whether there were any.
read_logicals <- function(cells, where) {
  truth <- c("TRUE", "True", "true")
  flags <- cells %in% c(truth, "FALSE", "False", "false")
  if (!any(flags)) return(list(any = FALSE, cells = cells))
  flags <- matrix(flags, nrow(cells))
  columns <- colSums(flags) > 0
  mixed <- first_in_reading_order(!flags & rep(columns, each = nrow(cells)))
  if (!is.null(mixed)) {
    other <- which(flags[, mixed[2]])[1]
    stopf("%s is '%s', but the column holds TRUE or FALSE elsewhere ('%s' for sample %d); write the column as TRUE and FALSE, or as numbers",
          where(mixed), cells[mixed[1], mixed[2]], cells[other, mixed[2]], other)
  }
  cells[flags] <- ifelse(cells[flags] %in% truth, "1", "0")
  list(any = TRUE, cells = cells)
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
# spreadsheets that write a decimal comma group the digits), and '1,250'
# is 1.25 with a decimal comma or 1250 with a thousands mark (as those
# that write a decimal point do). Where every cell with the file's decimal
# mark has that form, nothing in the file shows which it is: refused,
# naming the first such cell.
refuse_thousands <- function(cells, dec, where) {
  marked <- grepl(dec, cells, fixed = TRUE, useBytes = TRUE)
  if (!any(marked)) return(invisible())
  grouped <- grepl(sprintf("^[-+]?[1-9][0-9]{0,2}[%s][0-9]{3}$", dec),
                   cells[marked], perl = TRUE)
  if (!all(grouped)) return(invisible())
  at <- first_in_reading_order(matrix(marked, nrow(cells)))
  cell <- cells[at[1], at[2]]
  decimal <- format(as.numeric(chartr(",", ".", cell)), digits = 15)
  stopf("%s is '%s', which is %s with a decimal %s or %s with a thousands mark, and no other cell shows the file's decimal mark; write it as '%s' or as '%s', whichever it is",
        where(at), cell, chartr(".", dec, decimal),
        if (dec == ".") "point" else "comma", gsub(dec, "", cell, fixed = TRUE),
        gsub(dec, "", cell, fixed = TRUE), chartr(".", dec, decimal))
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
  packed <- decompress_bytes(file, bytes)
  bytes <- packed$bytes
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
    return(list(bytes = converted, encoding = encoding,
                compression = packed$compression))
  }
  bad <- first_line_not_utf8(bytes)
  if (is.na(bad)) {
    return(list(bytes = bytes, encoding = NULL, compression = packed$compression))
  }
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
  list(bytes = converted, encoding = encoding, compression = packed$compression)
}

# A compressed file, known by its first bytes: gzip, bzip2 and xz, which
# R's own connections (gzfile()) read, are decompressed and read as the
# text they hold, and the label says so; a zip archive (an .xlsx workbook
# is one) holds files rather than a text, and is refused. Returns the
# bytes and the compression (NULL for none).
decompress_bytes <- function(file, bytes) {
  starts <- function(mark) {
    length(bytes) >= length(mark) &&
      identical(as.integer(bytes[seq_along(mark)]), as.integer(mark))
  }
  if (starts(c(0x50, 0x4b, 0x03, 0x04)) || starts(c(0x50, 0x4b, 0x05, 0x06))) {
    stopf("%s: is a zip archive (as an .xlsx workbook is), not a text file; save the table as text (CSV), or unpack the archive and read the file inside",
          file)
  }
  type <- if (starts(c(0x1f, 0x8b))) "gzip" else
    if (starts(c(0x42, 0x5a, 0x68)) && length(bytes) > 3 &&
        bytes[4] >= as.raw(0x31) && bytes[4] <= as.raw(0x39)) "bzip2" else
    if (starts(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))) "xz"
  if (is.null(type)) return(list(bytes = bytes, compression = NULL))
  text <- tryCatch(memDecompress(bytes, type), error = function(e) NULL)
  if (is.null(text)) {
    stopf("%s: is %s-compressed, but does not decompress (it may be cut short); decompress it, or write it again",
          file, type)
  }
  list(bytes = text, compression = type)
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

# The fields of each record (see text_lines()), NA for one that leaves a
# quote open (quote = "" reads quotes as any other character). A record
# that spans lines is counted as one line: its line ends lie inside its
# quotes. Records that leave a quote open are not handed to R's scanner,
# which would read on into the next one. `odd` says which records hold an
# odd number of quotes, where the caller has counted them (text_lines()).
count_line_fields <- function(sep, lines, quote = "\"", odd = NULL) {
  fields <- rep(NA_integer_, length(lines))
  if (is.null(odd)) odd <- odd_quotes(lines)
  whole <- if (nzchar(quote)) !odd else rep(TRUE, length(lines))
  if (!any(whole)) return(fields)
  text <- lines[whole]
  spans <- grepl("\n", text, fixed = TRUE)
  if (any(spans)) text[spans] <- gsub("\n", " ", text[spans], fixed = TRUE)
  counted <- scanner_fields(sep, text, quote)
  if (is.null(counted)) {
    # The scanner read a quote where the count of quotes saw none open
    # (spaces take a quote only at the start of a field): each record
    # with a quote is counted alone, NA where the scanner fails on it.
    quoted <- grepl("\"", text, fixed = TRUE)
    counted <- integer(length(text))
    if (!all(quoted)) counted[!quoted] <- scanner_fields(sep, text[!quoted], quote)
    counted[quoted] <- vapply(text[quoted], function(record) {
      n <- scanner_fields(sep, record, quote)
      if (length(n) == 1L) n else NA_integer_
    }, 0L, USE.NAMES = FALSE)
  }
  fields[whole] <- counted
  fields
}

# count.fields() of each line, or NULL where it stops (a quote that it
# reads as open at the end of the text) or does not give one count per
# line.
scanner_fields <- function(sep, text, quote) {
  con <- textConnection(text)
  on.exit(close(con))
  n <- tryCatch(utils::count.fields(con, sep = sep, quote = quote, comment.char = "",
                                    blank.lines.skip = FALSE),
                error = function(e) NULL)
  if (length(n) != length(text)) NULL else n
}

# Every row splits into the same number of fields, the header into as
# many or (with sample names) one fewer.
fits_layout <- function(f, sample.names) {
  rows <- f[-1]
  if (!length(rows) || anyNA(f) || any(rows != rows[1])) return(FALSE)
  if (sample.names) rows[1] >= 2 && f[1] %in% c(rows[1], rows[1] - 1)
  else f[1] == rows[1]
}

# The fields of the lines, in one vector. A blank line at the end (which
# is skipped) keeps the scanner from taking a quote that ends the text
# ('s"' in fields separated by spaces) for one that opens a field.
scan_fields <- function(lines, sep) {
  scan(text = c(lines, ""), what = "", sep = sep, quote = "\"", strip.white = TRUE,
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
# under a named header cell is what write.csv(x, row.names = FALSE)
# writes of a variable: some of them not whole, it is refused rather than
# taken for names; all whole (counts, or plot numbers under "plot"), they
# are read as the names, as they always read, and a warning says so and
# how to read them as data. Repeated numbers are left to the check of
# repeated sample names, which says the same.
check_corner <- function(file, lines, rows, sep, header, samples,
                         hint = r_hint) {
  if (!nzchar(header[1])) return(invisible())
  quoted <- all(startsWith(sub("^[ \t]+", "", lines[-1], useBytes = TRUE), "\""))
  if (quoted || anyDuplicated(samples)) return(invisible())
  numbers <- parse_decimal(if (sep != ",") chartr(",", ".", samples) else samples)
  if (!all(is.finite(numbers))) return(invisible())
  if (all(numbers == round(numbers))) {
    warn_file(file, "the first column, '%s' in the header, holds whole numbers, which are read as the sample names; if it holds data, read the file with %s; an empty header cell above them says that they are names",
              header[1], hint$off, data = list(column = header[1], hint = hint$off))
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
refuse_comments <- function(file, read, layout, sample.names,
                            separators = data_separators) {
  lines <- read$lines
  hash <- startsWith(sub("^[ \t]+", "", lines, useBytes = TRUE), "#")
  if (!length(hash) || !hash[1]) return(invisible())
  top <- if (all(hash)) length(lines) else which(!hash)[1] - 1L
  # Many '#' lines are sample names, not notes above the header.
  if (top == length(lines) || top > 50) return(invisible())
  sep <- layout$sep
  if (is.null(sep)) {
    rest <- lines[-seq_len(top)]
    sep <- choose_separator(rest, read$occurs, sample.names, separators,
                            odd = read$odd[-seq_len(top)],
                            odd_spaces = read$odd_spaces[-seq_len(top)])$sep
    if (is.null(sep)) return(invisible())
  }
  odd <- if (nzchar(sep)) read$odd else read$odd_spaces
  counts <- count_line_fields(sep, lines[seq_len(top + 1L)],
                              odd = odd[seq_len(top + 1L)])
  if (anyNA(counts)) {
    # A quote that a note leaves open ('a 5" core') runs on into the next
    # lines: each line is counted alone, a '#' line without quotes.
    counts <- vapply(seq_len(top + 1L), function(i) {
      count_line_fields(sep, lines[i], quote = if (i <= top) "" else "\"")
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
# a cell above the sample names, whose first field is the sample name
# whatever it looks like (a number too, as read.table() reads it). Two
# other readings of the extra field are refused: an empty last field on
# every row (a separator at the end of the line), and, in a comma file,
# a decimal comma that splits a number in two on every row.
check_no_corner <- function(file, lines, rows, sep, h, cells) {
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
# the separator of `separators` that splits the header into the most
# fields. `excel`: the line of the file's sep= line, which named the
# separator (NULL where there is none).
refuse_layout <- function(file, lines, line_no, fields, sample.names = TRUE,
                          separators = data_separators, excel = NULL) {
  if (!length(lines)) stopf("%s: needs at least 3 samples, has 0", file)
  header <- vapply(fields, function(f) f[1], 0L)
  if (anyNA(header) && max(header, 0L, na.rm = TRUE) < 2) {
    stopf("%s: line %d has a quote (\") that is not closed", file, line_no[1])
  }
  header[is.na(header)] <- 0L
  best <- which(header == max(header))[1]
  f <- fields[[best]]
  h <- f[1]
  rows <- f[-1]
  if (h < 2 && sample.names && !is.null(excel)) {
    stopf("%s: needs sample names and at least one variable, but its header (line %d) has one field, though line %d names %s as the separator (sep=)",
          file, line_no[1], excel, separator_name(separators))
  }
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
  sep <- separators[best]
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
