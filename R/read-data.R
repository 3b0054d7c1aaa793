# Reading the command's data: vegan's dune by default, or a table of
# samples (rows) by variables (columns) in a text file as spreadsheets and
# R export it.

read_main_data <- function(csv) {
  if (is.null(csv)) {
    if (!requireNamespace("vegan", quietly = TRUE)) {
      stop("the default data set needs the vegan package; install it or give --csv FILE")
    }
    env <- new.env()
    utils::data("dune", package = "vegan", envir = env)
    return(list(x = as.matrix(env$dune), label = "vegan's dune"))
  }
  read_samples_file(csv)
}

# The separators tried, in this order: the first one under which every
# line splits alike is taken. "" stands for runs of spaces, the layout of
# R's write.table().
data_separators <- c("\t", ";", ",", "")
separator_name <- function(sep) {
  switch(sep, "\t" = "tabs", "," = "','", ";" = "';'", "spaces")
}

# A file whose first non-blank line is the header: the variable names,
# after a corner cell above the sample names, or without one (R's
# write.table() layout, whose header has one field fewer than the rows).
# Every further non-blank line is one sample: its name, then one number per
# variable. The separator (comma, semicolon, tab or spaces) and the decimal
# mark ('.', or ',' where the separator is not a comma) are found from the
# file. Line numbers in messages are the file's own, blank lines included.
# Returns list(x, label); warns about repeated sample names.
read_samples_file <- function(file) {
  if (!file.exists(file) || dir.exists(file)) stop(sprintf("no such file: %s", file))
  lines <- readLines(file, warn = FALSE)
  if (length(lines)) lines[1] <- sub("^\xef\xbb\xbf", "", lines[1], useBytes = TRUE)
  line_no <- which(nzchar(trimws(lines)))
  lines <- lines[line_no]
  if (!length(lines)) stop(sprintf("%s is empty", file))

  fields <- lapply(data_separators, function(sep) {
    con <- textConnection(lines)
    on.exit(close(con))
    utils::count.fields(con, sep = sep, quote = "\"", comment.char = "",
                        blank.lines.skip = FALSE)
  })
  fits <- vapply(fields, function(f) {
    rows <- f[-1]
    length(rows) > 0 && !anyNA(f) && all(rows == rows[1]) && rows[1] >= 2 &&
      f[1] %in% c(rows[1], rows[1] - 1)
  }, TRUE)
  if (!any(fits)) refuse_layout(file, lines, line_no, fields)
  sep <- data_separators[which(fits)[1]]
  f <- fields[[which(fits)[1]]]

  read <- function(text) {
    utils::read.table(text = text, sep = sep, quote = "\"", header = FALSE,
                      colClasses = "character", strip.white = TRUE,
                      na.strings = character(0), comment.char = "",
                      check.names = FALSE, fill = FALSE)
  }
  header <- unlist(read(lines[1]), use.names = FALSE)
  table <- read(lines[-1])
  names <- table[[1]]
  cells <- as.matrix(table[-1])
  variables <- if (f[1] == f[2]) header[-1] else header
  rows <- line_no[-1]

  dec <- "."
  if (sep != ",") {
    comma <- grepl("^[-+]?([0-9]+,[0-9]*|,[0-9]+)([eE][-+]?[0-9]+)?$", cells)
    if (any(comma)) dec <- ","
  }
  if (dec == ",") {
    dot <- which(grepl(".", cells, fixed = TRUE))
    if (length(dot)) {
      where <- arrayInd(dot[1], dim(cells))
      stop(sprintf("%s: line %d: the cell for sample '%s', variable '%s' is '%s', but the file's decimal mark is ','",
                   file, rows[where[1]], names[where[1]], variables[where[2]],
                   cells[where]))
    }
    cells[] <- chartr(",", ".", cells)
  }
  x <- suppressWarnings(as.numeric(cells))
  x <- matrix(x, nrow(cells), ncol(cells))
  bad <- which(!is.finite(x))
  if (length(bad)) {
    where <- arrayInd(bad[1], dim(x))
    original <- as.matrix(table[-1])[where]
    stop(sprintf("%s: line %d: the cell for sample '%s', variable '%s' is not a %snumber: '%s'",
                 file, rows[where[1]], names[where[1]], variables[where[2]],
                 if (is.na(x[where])) "" else "finite ", original))
  }
  if (nrow(x) < 3) {
    stop(sprintf("%s: needs at least 3 samples, has %d", file, nrow(x)))
  }
  repeated <- unique(names[duplicated(names)])
  if (length(repeated)) {
    warning(sprintf("%s: sample name%s %s appear%s more than once",
                    file, if (length(repeated) == 1) "" else "s",
                    paste0("'", repeated, "'", collapse = ", "),
                    if (length(repeated) == 1) "s" else ""), call. = FALSE)
  }
  dimnames(x) <- list(names, variables)
  format <- c(if (sep != ",") sprintf("fields separated by %s", separator_name(sep)),
              if (dec == ",") "decimal comma")
  label <- if (length(format)) sprintf("%s (%s)", file, paste(format, collapse = ", ")) else file
  list(x = x, label = label)
}

# No separator splits every line alike: say what the lines look like under
# the separator that splits the header into the most fields.
refuse_layout <- function(file, lines, line_no, fields) {
  header <- vapply(fields, function(f) f[1], 0L)
  if (anyNA(header) && max(header, 0L, na.rm = TRUE) < 2) {
    stop(sprintf("%s: line %d has a quote (\") that is not closed", file,
                 line_no[1]))
  }
  header[is.na(header)] <- 0L
  best <- which(header == max(header))[1]
  f <- fields[[best]]
  h <- f[1]
  if (h < 2) {
    others <- strsplit(gsub("[[:alnum:][:space:]\"._-]", "", lines[1]), "")[[1]]
    found <- if (length(others)) {
      sprintf(" ('%s' is not read as a separator)",
              names(sort(table(others), decreasing = TRUE))[1])
    } else ""
    stop(sprintf("%s: needs sample names and at least one variable, but no comma, semicolon, tab or space separates the fields of its header%s",
                 file, found))
  }
  rows <- f[-1]
  if (!length(rows)) stop(sprintf("%s: needs at least 3 samples, has 0", file))
  # Rows have as many fields as the header, or one more (no corner cell).
  expected <- if (!is.na(rows[1]) && rows[1] %in% c(h, h + 1)) rows[1] else h
  bad <- which(is.na(rows) | rows != expected)[1]
  count <- rows[bad]
  if (is.na(count)) {
    stop(sprintf("%s: line %d has a quote (\") that is not closed", file,
                 line_no[bad + 1]))
  }
  stop(sprintf("%s: line %d has %d field%s separated by %s but %s",
               file, line_no[bad + 1], count, if (count == 1) "" else "s",
               separator_name(data_separators[best]),
               if (expected == h) sprintf("the header has %d", h) else
                 sprintf("line %d has %d", line_no[2], expected)))
}
