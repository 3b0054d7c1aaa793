# The command's data reader on hostile files, files that must still read,
# and the checks of a community matrix that every front end shares.

text_bytes <- function(...) {
  unlist(lapply(list(...), function(part) {
    if (is.character(part)) charToRaw(part) else as.raw(part)
  }))
}
utf16 <- function(text, encoding) {
  iconv(text, "UTF-8", encoding, toRaw = TRUE)[[1]]
}
# The reader as the command calls it, saying how to read a file in the
# command's words.
read_file <- function(file, ...) {
  quorvel:::read_samples_file(file, ..., hint = quorvel:::command_hint)
}

run_command <- function(args) run_main_here(args)

test_that("what could be misread is refused with the line and what is wrong there", {
  skip_if_not_installed("vegan")
  ragged_dune <- dune_lines()
  ragged_dune[8] <- sub(",[^,]*$", "", ragged_dune[8])
  cases <- list(
    # Ragged rows get one message whatever the separator, naming the line
    # and both counts: never the header or the line itself.
    list(ragged_dune, "line 8 has 30 fields separated by ',' but the header has 31"),
    list(c("s;a;b", "x;1;2", "y;3", "z;4;5"),
         "line 3 has 2 fields separated by ';' but the header has 3"),
    list(c("\"a\" \"b\"", "\"x\" 1 2", "\"y\" 3 4", "\"z\" 4", "\"w\" 4 4"),
         "line 4 has 2 fields separated by spaces but line 2 has 3"),
    list(c("s\ta\tb", "x\t1\t2", "y\t1\t2\t3", "z\t4\t5"),
         "line 3 has 4 fields separated by tabs but the header has 3"),
    # A trailing separator on data rows: one field more than the header.
    list(c("s,a,b", "x,1,2,", "y,3,4,", "z,5,6,"),
         "line 2 has 4 fields separated by ',' but the header has 3: the row has one field more than the header, an empty one after a separator at the end of the line"),
    list(c("s,a,b", "x,1,2", "y,3,4,", "z,5,6"),
         "line 3 has 4 fields separated by ',' but the header has 3: the row has one field more than the header"),
    # A header one field short is R's layout without a corner cell only
    # when every row starts with a name and nothing else explains it.
    list(c("id,a,b", "s1,1,5,2", "s2,3,25,4", "s3,0,75,1", "s4,2,0,3"),
         "line 2 has 4 fields separated by ',' but the header has 3; is ',' also the decimal mark ('1,5')?"),
    list(c("s,a,b", "\"x,1,2", "y,3,4", "z,5,6"),
         "line 2 has a quote (\") that is not closed"),
    # A quote that the file never closes, a line end inside quotes being
    # part of a name: the line where it opens.
    list(c("s,a,b", "x,1,2", "\"y,3,4", "", "z,5,6"),
         "line 3 has a quote (\") that is not closed"),
    list(c("s,a,b", "x,\"1,2", "y,3,4", "z,4,5"),
         "line 2 has a quote (\") that is not closed"),
    list(c("s,a,b", "\"x", "y\",1,2", "z,3", "w,5,6"),
         "line 4 has 2 fields separated by ',' but the header has 3"),
    # Between spaces a quote opens a field only at its start: the one on
    # line 2 stands for itself, the one on line 3 is never closed.
    list(c("s a b", "x1\"y 1 2", "\" 3 4", "z 5 6"),
         "line 3 has a quote (\") that is not closed"),
    list(c("s|a|\u00e9", "x|1|2", "y|3|4", "z|5|6"),
         "no comma, semicolon, tab or space separates the fields of its header ('|' is not read as a separator)"),
    # Repeated sample names: names of their own, or the first column may
    # be data.
    list(c("s,a,b", "x,1,2", "y,3,4", "x,5,6", "y,1,1"),
         "sample names 'x', 'y' appear more than once ('x' at lines 2, 4); give each sample a name of its own, or, if the first column holds data rather than sample names, read the file with --no-sample-names, which numbers the samples 1 to 4"),
    # Control bytes: the line, and the field with the line's true count.
    list(text_bytes("s,a,b,c,d,e\ns1,1,2,3,4,5\ns2,4,5,6", 0, ",9,9\ns3,1,1,1,1,1\n"),
         "line 3 holds a NUL byte in field 4 of its 6 (separated by ','); a data file must be text"),
    list(text_bytes("s;a;b\r\nx;1;2\r\n\r\ny;3;4", 0x1b, "\r\nz;5;6\r\n"),
         "line 4 holds a control character (byte 0x1B) in field 3 of its 3 (separated by ';')"),
    list(text_bytes("s,a,b\nx,1,2\ny,3,4\nz,5,6", 0x7f, "\n"),
         "line 4 holds a control character (byte 0x7F) in field 3 of its 3"),
    list(text_bytes(0xff, 0xfe, utf16("s,a,b\nx,1,2\n", "UTF-16LE"), 0x41),
         "reads as UTF-16LE text but is not valid UTF-16LE; save it as UTF-8 text"),
    list(text_bytes(0xef, 0xbb, 0xbf, "s,a,b\nx,1,2\nG", 0xf6, ",3,4\nz,5,6\n"),
         "starts with a UTF-8 byte order mark, but line 3 is not UTF-8 text; save the file as UTF-8 text"),
    # Values: the first bad cell in reading order (line 3 before line 4).
    list(c("s,a,b", "x,1,2", "y,1,NA", "z,NaN,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: 'NA'"),
    list(c("s;a;b", "x;1;2", "y;1;2.5", "z;0,5;5"),
         "line 3: the cell for sample 'y', variable 'b' is '2.5', but the file's decimal mark is ','"),
    list(c("s,a,b", "x,1,2", "y,3,-Inf", "z,Inf,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a finite number: '-Inf'"),
    # What R's as.numeric() reads but is not a number as written: a bare
    # exponent mark, hexadecimal, and numbers beyond a double's range.
    list(c("s,a,b", "x,1,2", "y,1.5e,4", "z,5,6"),
         "line 3: the cell for sample 'y', variable 'a' is not a number: '1.5e'"),
    list(c("s,a,b", "x,1,2", "y,3,1e-", "z,5,6"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: '1e-'"),
    list(c("s,a,b", "x,0x1A,2", "y,3,4", "z,5,6"),
         "line 2: the cell for sample 'x', variable 'a' is not a number: '0x1A'"),
    list(c("s;a;b", "x;1;2", "y;3;4", "z;0x1p3;6"),
         "line 4: the cell for sample 'z', variable 'a' is not a number: '0x1p3'"),
    list(c("s,a,b", "x,1,2", "y,3,1e-400", "z,5,6"),
         "line 3: the cell for sample 'y', variable 'b' is '1e-400', a number too small to be told from 0"),
    list(c("s;a;b", "x;1;2", "y;3;4", "z;0,1e-400;6"),
         "line 4: the cell for sample 'z', variable 'a' is '0,1e-400', a number too small to be told from 0"),
    list(c("s,a,b", "x,1,2", "y,3,4", "z,-2e400,6"),
         "line 4: the cell for sample 'z', variable 'a' is '-2e400', a number beyond the largest double"),
    # Whole counts and one cell with a point: a thousands mark or a decimal
    # point, which the file does not tell.
    list(c("s;a;b", "x;1;2", "y;3;1.250", "z;5;6"),
         "line 3: the cell for sample 'y', variable 'b' is '1.250', which is 1.25 with a decimal point or 1250 with a thousands mark, and no other cell shows the file's decimal mark"),
    list(c("s\ta\tb", "x\t2.500.000\t2", "y\t3\t1.250", "z\t5\t6"),
         "line 2: the cell for sample 'x', variable 'a' is not a number: '2.500.000'"),
    # A first column of numbers under a named header cell is data, as
    # write.csv(x, row.names = FALSE) writes it, not sample names.
    list(c("a,b,c", "1.5,2,3", "4.2,5,6", "7.7,8,10", "0.1,1,9"),
         "the first column, 'a' in the header, holds only numbers ('1.5' at line 2), which are read as sample names only under an empty header cell; if it holds data, read the file with --no-sample-names; if it holds sample names, leave its header cell empty"),
    list(c("id;a;b", "1;2;3", "2;5,5;6", "3.5;8;10"),
         "the first column, 'id' in the header, holds only numbers ('3.5' at line 4)"),
    # A decimal comma is as ambiguous as a decimal point where every cell
    # that has one could be a thousands mark.
    list(c("s;a;b", "x;1,000;2", "y;3;4", "z;2,500;6"),
         "line 2: the cell for sample 'x', variable 'a' is '1,000', which is 1 with a decimal comma or 1000 with a thousands mark, and no other cell shows the file's decimal mark; write it as '1000' or as '1', whichever it is"),
    list(c("s\ta\tb", "x\t1\t2", "y\t3\t1,250", "z\t5\t6"),
         "line 3: the cell for sample 'y', variable 'b' is '1,250', which is 1,25 with a decimal comma or 1250 with a thousands mark"),
    # TRUE and FALSE are 1 and 0, but not T and F (a letter may be a
    # cover code), nor numbers among them in one column.
    list(c("s,a,b", "x,T,F", "y,F,T", "z,T,T"),
         "line 2: the cell for sample 'x', variable 'a' is not a number: 'T'; presence and absence are read as TRUE and FALSE, or 1 and 0"),
    list(c("s,a,b", "x,TRUE,2", "y,1,3", "z,FALSE,4"),
         "line 3: the cell for sample 'y', variable 'a' is '1', but the column holds TRUE or FALSE elsewhere ('TRUE' for sample 1)"),
    # An empty column with a name is named; without one, it is left out
    # (see the files the reader decides on).
    list(c("s;a;b;c", "x;1;2;", "y;3;4;", "z;5;6;"),
         "variable 'c' (field 4 of each line) is empty on every line; give it numbers, or leave the column out"),
    # Excel's first line names the separator: one the reader does not read
    # is refused, and so are lines it does not split.
    list(c("sep=|", "s|a|b", "x|1|2", "y|3|4", "z|5|6"),
         "line 1 says that the fields are separated by '|' (as Excel writes sep=), which is not read"),
    list(c("", "sep=;", "s,a,b", "x,1,2", "y,3,4", "z,5,6"),
         "needs sample names and at least one variable, but its header (line 3) has one field, though line 2 names ';' as the separator (sep=)"),
    # Compressed files: a zip archive is named, and so is a gzip file cut
    # short.
    list(text_bytes(0x50, 0x4b, 0x03, 0x04, 0x14, 0, 0, 0),
         "is a zip archive (as an .xlsx workbook is), not a text file"),
    list(text_bytes(0x1f, 0x8b, 0x08, 0, 1, 2, 3),
         "is gzip-compressed, but does not decompress (it may be cut short)"),
    # The file's own line numbers, blank lines counted; at least 3 samples.
    list(c("s,a,b", "x,1,2", "", "y,3", "z,4,5"),
         "line 4 has 2 fields separated by ',' but the header has 3"),
    list(c("", "s;a;b", "x;1,5;2", "y;3;4;5", "z;4;5"),
         "line 4 has 4 fields separated by ';' but the header has 3"),
    list(c("a,b", "x,1,2", "y,3,4", "z,4"),
         "line 4 has 2 fields separated by ',' but line 2 has 3"),
    list(c("s;a;b", "x;1,5;2", "", "y;3.5;4", "z;4;5"),
         "line 4: the cell for sample 'y', variable 'a' is '3.5', but the file's decimal mark is ','"),
    list(c("s,a,b", "x,1,2", "y,1,", "z,4,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: ''"),
    list(c("s\ta\tb", "x\t1\t2", "y\tInf\t2", "z\t4\t5"),
         "line 3: the cell for sample 'y', variable 'a' is not a finite number: 'Inf'"),
    list(c("s,a,b", "x,1,2", "y,1,NaN", "z,4,5"),
         "line 3: the cell for sample 'y', variable 'b' is not a number: 'NaN'"),
    list(c("s,a,b"), "needs at least 3 samples, has 0"),
    list(c("s,a,b", "", "x,1,2"), "needs at least 3 samples, has 1"),
    # Notes above the header: what biom convert writes above its "#OTU ID"
    # header; a note with a comma, which fits R's layout without a corner
    # cell and would have been read as a sample; several notes, a blank
    # line among them; a note that leaves a quote open.
    list(c("# Constructed from biom file", "#OTU ID\ts1\ts2", "otu1\t1\t2", "otu2\t3\t4",
           "otu3\t5\t6"),
         "line 1 looks like a comment line: it starts with '#' and has 1 field where line 2 has 3 (separated by tabs); remove it, so that the file starts with its header"),
    list(c("# exported 2024, v2", "s,a,b", "x,1,2", "y,3,4", "z,5,6"),
         "line 1 looks like a comment line: it starts with '#' and has 2 fields where line 2 has 3 (separated by ',')"),
    list(c("# site data", "", "# counted in May", "s;a;b", "x;1;2", "y;3;4", "z;5;6"),
         "lines 1 to 3 look like comment lines: they start with '#' and none has the 3 fields (separated by ';') of line 4; remove them, so that the file starts with its header"),
    list(c("  # cores 5\" deep", "s,a,b", "x,1,2", "y,3,4", "z,5,6"),
         "line 1 looks like a comment line: it starts with '#' and has 1 field where line 2 has 3 (separated by ',')"),
    # Read without sample names (the third entry: sample.names = FALSE).
    list(c("# counts only", "a b", "1 2", "3 4", "5 6"),
         "line 1 looks like a comment line: it starts with '#' and has 3 fields where line 2 has 2 (separated by spaces)",
         FALSE),
    list(c("a,b", "x,1,2", "y,3,4", "z,5,6"),
         "line 2 has 3 fields separated by ',' but the header has 2", FALSE),
    list(c("a,b", "1,2", "x,4", "3,1"),
         "line 3: the cell for sample '2', variable 'a' is not a number: 'x'", FALSE),
    list(c("s,a,b", "x,1,2", "y,3,4", "z,5,6"),
         "line 2: the cell for sample '1', variable 's' is not a number: 'x'; its first column looks like sample names, which are read without --no-sample-names",
         FALSE)
  )
  for (case in cases) {
    file <- if (is.raw(case[[1]])) data_file(bytes = case[[1]]) else data_file(case[[1]])
    sample.names <- if (length(case) > 2) case[[3]] else TRUE
    message <- tryCatch({
      read_file(file, sample.names = sample.names)
      "no error"
    }, error = conditionMessage)
    expect_true(startsWith(message, paste0(file, ": ")), label = message)
    expect_match(message, case[[2]], fixed = TRUE)
    # One short line: nothing of the file but a cell or a name is quoted.
    expect_false(grepl("\n", message, fixed = TRUE))
    # What a user can do, not a call of the reader, which is not exported.
    expect_false(grepl("sample.names", message, fixed = TRUE), label = message)
    expect_lt(nchar(message) - nchar(file), 320)
  }
})

test_that("the reader decides from the file: names, marks, logicals, quotes, sep= lines, compression", {
  # Each case: the file (lines, bytes, or a function writing it), the
  # matrix it reads as, the warning it gives (NULL for none), the end of
  # its label, and sample.names.
  abc <- function(values, names = c("x", "y", "z"), variables = c("a", "b")) {
    matrix(values, length(names), dimnames = list(names, variables))
  }
  writer <- function(fun, x, ...) {
    function(file) fun(x, file, ...)
  }
  numbered <- data.frame(a = c(1.5, 0, 3), b = c(2, 4.25, 0), row.names = c("18", "15", "24"))
  counts <- data.frame(sp1 = c(7L, 2L, 9L, 4L), sp2 = c(0L, 3L, 1L, 5L), sp3 = c(2L, 2L, 0L, 1L))
  named <- data.frame(v = 1:3, w = 3:1, row.names = c("a\nb", "c", "p\n\nq"))
  plain <- c("s,a,b", "x,1,2", "y,3,4", "z,5,6")
  packed <- function(con) {
    function(file) {
      out <- con(file, "w")
      writeLines(plain, out)
      close(out)
    }
  }
  names_warning <- "the first column, 'sp1' in the header, holds whole numbers, which are read as the sample names; if it holds data, read the file with --no-sample-names; an empty header cell above them says that they are names"
  cases <- list(
    # A row one field longer than the header starts with its name, whatever
    # it looks like: R's write.table() layout, unquoted.
    list(writer(utils::write.table, numbered, sep = "\t", quote = FALSE),
         abc(c(1.5, 0, 3, 2, 4.25, 0), c("18", "15", "24")), NULL,
         " (fields separated by tabs)"),
    list(c("a,b", "x,1.5,2", "3,0,4.25", "z,3,0"),
         abc(c(1.5, 0, 3, 2, 4.25, 0), c("x", "3", "z")), NULL, ""),
    # Whole numbers under a named header cell are read as the names, as
    # they always were, and said so; read without names they are data.
    list(writer(utils::write.csv, counts, row.names = FALSE),
         abc(c(0, 3, 1, 5, 2, 2, 0, 1), c("7", "2", "9", "4"), c("sp2", "sp3")),
         names_warning, ""),
    list(writer(utils::write.csv, counts, row.names = FALSE),
         abc(c(7, 2, 9, 4, 0, 3, 1, 5, 2, 2, 0, 1), as.character(1:4), c("sp1", "sp2", "sp3")),
         NULL, " (no sample names: samples numbered 1 to 4)", FALSE),
    # A thousands mark or a decimal mark: a cell that only one of them
    # explains settles it, for a comma as for a point.
    list(c("s;a;b", "x;1,000;2", "y;3;0,5", "z;2,500;6"), abc(c(1, 3, 2.5, 2, 0.5, 6)),
         NULL, " (fields separated by ';', decimal comma)"),
    list(c("s;a;b", "x;1.000;2", "y;3;0.5", "z;2.500;6"), abc(c(1, 3, 2.5, 2, 0.5, 6)),
         NULL, " (fields separated by ';')"),
    # TRUE and FALSE, as R writes a logical matrix, are 1 and 0.
    list(writer(utils::write.csv, data.frame(a = c(TRUE, FALSE, TRUE), b = c(FALSE, FALSE, TRUE),
                                             row.names = c("x", "y", "z"))),
         abc(c(1, 0, 1, 0, 0, 1)), NULL, " (TRUE and FALSE read as 1 and 0)"),
    list(c("s,a,b", "x,true,2", "y,False,4", "z,True,0"), abc(c(1, 0, 1, 2, 4, 0)),
         NULL, " (TRUE and FALSE read as 1 and 0)"),
    # A line end inside quotes is part of the name, as write.csv() writes
    # it (a blank line in it too); the lines after it keep their numbers.
    list(writer(utils::write.csv, named),
         abc(c(1, 2, 3, 3, 2, 1), c("a\nb", "c", "p\n\nq"), c("v", "w")), NULL, ""),
    list(writer(utils::write.table, named),
         abc(c(1, 2, 3, 3, 2, 1), c("a\nb", "c", "p\n\nq"), c("v", "w")), NULL,
         " (fields separated by spaces)"),
    # Between spaces a quote inside a field stands for itself.
    list(c("s a b", "x\"y 1 2", "5\" 3 4", "z 5 6"),
         abc(c(1, 3, 5, 2, 4, 6), c("x\"y", "5\"", "z")), NULL,
         " (fields separated by spaces)"),
    # Excel's first line names the separator.
    list(c("sep=;", "s;a;b", "x;1,5;2", "y;3;4", "z;5;6"), abc(c(1.5, 3, 5, 2, 4, 6)),
         NULL, " (fields separated by ';', decimal comma)"),
    list(c("\"sep=,\"", "s,a,b", "x,1,2", "y,3,4", "z,5,6"), abc(c(1, 3, 5, 2, 4, 6)),
         NULL, ""),
    # A separator at the end of every line, the header's too (as Excel
    # writes an empty last column): the column is left out, with a warning.
    list(c("s;a;b;", "x;1;2;", "y;3;4;", "z;5;6;"), abc(c(1, 3, 5, 2, 4, 6)),
         "every line ends with a separator (';'), which leaves the last column empty and without a name: it is left out",
         " (fields separated by ';')"),
    # Compressed files that R's connections read are read.
    list(packed(gzfile), abc(c(1, 3, 5, 2, 4, 6)), NULL, " (gzip-compressed)"),
    list(packed(bzfile), abc(c(1, 3, 5, 2, 4, 6)), NULL, " (bzip2-compressed)"),
    list(packed(xzfile), abc(c(1, 3, 5, 2, 4, 6)), NULL, " (xz-compressed)")
  )
  for (case in cases) {
    file <- tempfile(fileext = ".csv")
    if (is.function(case[[1]])) case[[1]](file) else writeLines(case[[1]], file)
    sample.names <- if (length(case) > 4) case[[5]] else TRUE
    warned <- list()
    got <- withCallingHandlers(read_file(file, sample.names = sample.names),
                               warning = function(w) {
                                 warned[[length(warned) + 1L]] <<- w
                                 invokeRestart("muffleWarning")
                               })
    expect_identical(got$x, case[[2]])
    expect_identical(got$label, paste0(file, case[[4]]))
    if (is.null(case[[3]])) {
      expect_length(warned, 0)
    } else {
      expect_length(warned, 1)
      expect_identical(conditionMessage(warned[[1]]), paste0(file, ": ", case[[3]]))
      expect_s3_class(warned[[1]], "quorvelWarning")
    }
  }
  # The warning on names read from whole numbers carries what the command
  # needs to say it in its own words.
  file <- tempfile(fileext = ".csv")
  utils::write.csv(counts, file, row.names = FALSE)
  w <- tryCatch(read_file(file), warning = function(w) w)
  expect_s3_class(w, "quorvelDataWarning")
  expect_identical(w[c("column", "hint")], list(column = "sp1", hint = "--no-sample-names"))
  expect_warning(readCommunity(file), "sample.names = FALSE", fixed = TRUE)
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.pdf"))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("'sp1' in the header, holds whole numbers, .*--no-sample-names",
                        own_lines(r$err))), label = paste(r$err, collapse = "\n"))
  # The layout the reader refused before: vegan's varespec as write.table()
  # writes it with tabs and no quotes, numbers as the sample names.
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("varespec", package = "vegan", envir = env)
  file <- tempfile(fileext = ".txt")
  utils::write.table(env$varespec, file, sep = "\t", quote = FALSE)
  expect_identical(read_file(file)$x, as.matrix(env$varespec))
})

test_that("a file without sample names is read with sample.names = FALSE", {
  skip_if_not_installed("vegan")
  env <- new.env()
  utils::data("dune", package = "vegan", envir = env)
  file <- data_file(dune_lines(row.names = FALSE))
  expect_error(read_file(file),
               "sample names '0', '2' appear more than once ('0' at lines 4, 5, 9, ...)", fixed = TRUE)
  got <- quorvel:::read_main_data(file, sample.names = FALSE)
  want <- as.matrix(env$dune) + 0
  rownames(want) <- as.character(1:20)
  expect_identical(got$x, want)
  expect_identical(got$label,
                   paste(file, "(no sample names: samples numbered 1 to 20)"))
  cases <- list(
    list(c("a;b", "1,5;2", "0;4", "3;0"), matrix(c(1.5, 0, 3, 2, 4, 0), 3)),
    list(c("a", "1", "3", "0"), matrix(c(1, 3, 0), 3)),
    list(c("a b", "1 2", "3 4", "5 6"), matrix(c(1, 3, 5, 2, 4, 6), 3))
  )
  for (case in cases) {
    want <- case[[2]]
    dimnames(want) <- list(as.character(1:3), c("a", "b")[seq_len(ncol(want))])
    expect_identical(read_file(data_file(case[[1]]), sample.names = FALSE)$x, want)
  }
  expect_error(quorvel:::read_main_data(file, sample.names = NA),
               "read_main_data(): 'sample.names' must be TRUE or FALSE", fixed = TRUE)
})

test_that("the layouts that spreadsheets and R write still read as they did", {
  want <- matrix(c(1.5, 0, 3, 2, 4.25, 0), 3,
                 dimnames = list(c("s 1", "s2", "s3"), c("a", "b")))
  numbered <- want
  rownames(numbered) <- c("1", "2", "3")
  counts <- matrix(c(1, 0, 3, 2, 4, 0), 3, dimnames = dimnames(want))
  written <- function(x, fun, ...) {
    file <- tempfile(fileext = ".csv")
    fun(as.data.frame(x), file, ...)
    file
  }
  cases <- list(
    # R's write.table() quotes its names: no corner cell, even for numbers
    # as sample names or for whole numbers that a decimal comma could join.
    list(written(numbered, utils::write.table, sep = ","), numbered),
    list(written(numbered, utils::write.table), numbered),
    list(written(counts, utils::write.table, sep = ","), counts),
    list(written(want, utils::write.table, sep = ",", quote = FALSE), want),
    # Line ends as readLines() takes them: CR alone, and CRLF.
    list(data_file(bytes = charToRaw("s,a,b\rs 1,1.5,2\rs2,0,4.25\rs3,3,0\r")), want),
    list(data_file(bytes = charToRaw("s,a,b\r\ns 1,1.5,2\r\n\r\ns2,0,4.25\r\ns3,3,0")), want)
  )
  for (case in cases) {
    expect_identical(read_file(case[[1]])$x, case[[2]])
  }
  # Names outside ASCII, in UTF-8 and in UTF-16 with or without a mark.
  text <- "sample,\u00e4,b\ns 1,1.5,2\ns2,0,4.25\ns3,3,0\n"
  utf8 <- want
  colnames(utf8) <- c("\u00e4", "b")
  for (encoding in c("UTF-8", "UTF-16LE", "UTF-16BE")) {
    marks <- list("UTF-8" = c(0xef, 0xbb, 0xbf), "UTF-16LE" = c(0xff, 0xfe),
                  "UTF-16BE" = c(0xfe, 0xff))
    for (mark in list(marks[[encoding]], NULL)) {
      file <- data_file(bytes = c(as.raw(mark), utf16(text, encoding)))
      got <- read_file(file)
      expect_identical(unname(got$x), unname(utf8))
      expect_identical(enc2utf8(colnames(got$x)), colnames(utf8))
      if (encoding != "UTF-8") {
        expect_identical(got$label, sprintf("%s (%s)", file, encoding))
      }
    }
  }
})

test_that("text that is not UTF-8 is read as Windows-1252, with a warning", {
  # Each case: the file's bytes, the line the warning names, the encoding
  # it was read as, and the sample and variable names that come out.
  cases <- list(
    # Swedish place names as a spreadsheet on Windows saves them.
    list(text_bytes("site;a;b\r\nG", 0xf6, "teborg;1;2\r\nMalm", 0xf6, ";3;4\r\nUme", 0xe5,
                    ";5;6\r\n"),
         2, "Windows-1252", c("G\u00f6teborg", "Malm\u00f6", "Ume\u00e5"), c("a", "b")),
    # A byte 0xFF is a letter there, not a broken field.
    list(text_bytes("s,a,b\nx", 0xff, ",1,2\ny,3,4\nz,5,6\n"),
         2, "Windows-1252", c("x\u00ff", "y", "z"), c("a", "b")),
    # The bytes where Windows-1252 differs from Latin-1: the euro sign and
    # an en dash, in the header after a blank line.
    list(text_bytes("\n,", 0x80, ",a", 0x96, "b\nx,1,2\ny,3,4\nz,5,6\n"),
         2, "Windows-1252", c("x", "y", "z"), c("\u20ac", "a\u2013b")),
    # A byte Windows-1252 leaves undefined: the file is read as Latin-1.
    list(text_bytes("s,a,b\nx,1,2\ny", 0x81, 0xe9, ",3,4\nz,5,6\n"),
         3, "Latin-1", c("x", "y\u0081\u00e9", "z"), c("a", "b"))
  )
  for (case in cases) {
    file <- data_file(bytes = case[[1]])
    warned <- character(0)
    got <- withCallingHandlers(read_file(file), warning = function(w) {
      expect_s3_class(w, "quorvelWarning")
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(warned, sprintf(
      "%s: line %d is not UTF-8 text, so the file is read as %s; some names may not read as written: save it as UTF-8 text to be sure of them",
      file, case[[2]], if (case[[3]] == "Latin-1") "Latin-1" else "Windows-1252 (Latin-1)"))
    expect_identical(rownames(got$x), case[[4]])
    expect_identical(colnames(got$x), case[[5]])
    names <- c(rownames(got$x), colnames(got$x))
    expect_true(all(Encoding(names[grepl("[^ -~]", names)]) == "UTF-8"))
    expect_identical(unname(got$x), matrix(c(1, 3, 5, 2, 4, 6), 3))
    expect_match(got$label, sprintf("^.* [(]%s[,)]", case[[3]]))
  }
  # Text in UTF-8 gives no warning; a NUL byte is still refused, at its own
  # line and field once the rest is converted (a file that says it is
  # UTF-8 but is not is refused: in the table of refusals).
  expect_silent(read_file(data_file(bytes = text_bytes("s,a,b\nG\u00f6teborg,1,2\ny,3,4\nz,5,6\n"))))
  file <- data_file(bytes = text_bytes("s,a,b\nG", 0xf6, ",1,2\ny,3,", 0, "\nz,5,6\n"))
  expect_error(suppressWarnings(read_file(file)),
               sprintf("%s: line 3 holds a NUL byte in field 3 of its 3 (separated by ',')", file),
               fixed = TRUE)
  # The command says so as its warning, and names the encoding in its data
  # line.
  file <- data_file(bytes = cases[[1]][[1]])
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.pdf"))
  expect_identical(r$status, 0L)
  expect_identical(own_lines(r$err), sprintf(
    "profile-test: warning: %s: line 2 is not UTF-8 text, so the file is read as Windows-1252 (Latin-1); some names may not read as written: save it as UTF-8 text to be sure of them",
    file))
  expect_identical(r$out[1], sprintf("data: %s (Windows-1252, fields separated by ';') (seed 1)", file))
})

test_that("a header starting with '#' reads, and the command refuses notes above one", {
  # A header whose first cell starts with '#' reads as any other.
  notes <- c("# Constructed from biom file", "#OTU ID\ts1\ts2", "otu1\t1\t2",
             "otu2\t3\t4", "otu3\t5\t6")
  got <- read_file(data_file(notes[-1]))
  expect_identical(got$x, matrix(c(1, 3, 5, 2, 4, 6), 3,
                                 dimnames = list(paste0("otu", 1:3), c("s1", "s2"))))
  got <- read_file(data_file(c("#,a,b", "#x,1,2", "#y,3,4", "z,5,6")))
  expect_identical(rownames(got$x), c("#x", "#y", "z"))
  # The command refuses such a file with that one line, before any output.
  file <- data_file(notes)
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.png"))
  expect_identical(r$status, 2L)
  expect_identical(own_lines(r$err), paste0("profile-test: ", file, ": line 1 looks like a comment line: it starts with '#' and has 1 field where line 2 has 3 (separated by tabs); remove it, so that the file starts with its header"))
  expect_identical(r$out, character(0))
})

test_that("repeated variable names are warned about", {
  file <- data_file(c("s,a,b,a", "x,1,2,3", "y,3,4,5", "z,5,6,7"))
  expect_warning(got <- read_file(file), paste0(file, ": variable name 'a' appears more than once"),
                 fixed = TRUE)
  expect_identical(colnames(got$x), c("a", "b", "a"))
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.pdf"))
  expect_identical(r$status, 0L)
  expect_identical(r$err, sprintf("profile-test: warning: %s: variable name 'a' appears more than once", file))
})

test_that("a file of 4 samples x 300,000 variables reads whole", {
  set.seed(4)
  m <- 300000
  x <- matrix(rpois(4 * m, 3), 4, m,
              dimnames = list(paste0("s", 1:4), paste0("v", seq_len(m))))
  file <- tempfile(fileext = ".csv")
  writeLines(c(paste(c("", colnames(x)), collapse = ","),
               vapply(1:4, function(i) paste(c(rownames(x)[i], x[i, ]), collapse = ","), "")),
             file)
  got <- read_file(file)
  expect_identical(got$x, x + 0)
  unlink(file)
})

test_that("sums that would pass the largest double are refused before any run", {
  x <- matrix(1, 4, 3, dimnames = list(paste0("s", 1:4), c("a", "b", "c")))
  # Every sum of a pair is at most 2 x 3 x the largest value, and the
  # difference is scaled by 100: two samples of 2.9e305 give at most
  # 1.74e308, still finite; 3e305 could pass 1.797e308.
  edge <- x
  edge[2:3, ] <- 2.9e305
  edge[1, ] <- -2.9e305
  expect_true(all(is.finite(braycurtis(edge))))
  over <- x
  over[2, 3] <- 3e305
  over[4, 1] <- -3e305
  message <- paste("'x' must hold values whose sums stay finite, but sample 's2',",
                   "variable 'c' is 3e+305, and 100 x 2 x 3e+305 x 3",
                   "variables passes the largest double, 1.797693e+308")
  for (fun in c("profileTest", "profileClusters")) {
    expect_error(get(fun)(over, expected = 2, null = 2, progress = FALSE),
                 paste0(fun, "(): ", message), fixed = TRUE)
  }
  expect_warning(profileTest(edge, expected = 2, null = 2, progress = FALSE),
                 "profileTest(): 'x' has negative values", fixed = TRUE)
  file <- data_file(c("s,a,b", "x,1,2", "y,1.7e308,4", "z,1.7e308,6"))
  r <- run_command(c("--csv", file, "--expected", "5", "--null", "5", "--plot", "p.png"))
  expect_identical(r$status, 2L)
  expect_identical(r$err, sprintf("profile-test: %s: the data must hold values whose sums stay finite, but sample 'y', variable 'a' is 1.7e+308, and 100 x 2 x 1.7e+308 x 2 variables passes the largest double, 1.797693e+308", file))
  expect_identical(r$out, character(0))
})

test_that("sample names given twice are refused in R as the command refuses them", {
  x <- matrix(c(1, 0, 3, 2, 2, 4, 1, 0, 5, 6), 5, 2, dimnames = list(NULL, c("u", "v")))
  named <- function(names) {
    rownames(x) <- names
    x
  }
  cases <- list(
    list("profileTest", c("a", "b", "a", "c", "d"), "'a' names rows 1 and 3"),
    list("profileClusters", c("a", "b", "c", "b", "a"), "'b' names rows 2 and 4"),
    list("profileTest", c("a", "b", "b", "b", "b"), "'b' names rows 2, 3, 4, ... (4 rows)")
  )
  for (case in cases) {
    e <- tryCatch(get(case[[1]])(named(case[[2]]), expected = 2, null = 2, progress = FALSE),
                  error = function(e) e)
    expect_s3_class(e, "quorvelDataError")
    expect_identical(conditionMessage(e), sprintf(
      "%s(): 'x' must name each sample (row) once, but %s", case[[1]], case[[3]]))
  }
  # Without names, or with empty ones (samples named by their number), the
  # test runs; so do braycurtis() and columnPermuter(), which name nothing.
  for (names in list(NULL, c("", "", "a", "b", ""))) {
    expect_s3_class(profileTest(named(names), expected = 2, null = 2, progress = FALSE),
                    "profileTest")
  }
  twice <- named(c("a", "a", "b", "c", "d"))
  expect_identical(dim(braycurtis(twice)), c(5L, 5L))
  expect_identical(dim(columnPermuter(twice)), c(5L, 2L))
})

test_that("profileClusters() refuses and warns about the data as profileTest() does", {
  x <- matrix(1:12, 4, 3, dimnames = list(paste0("s", 1:4), c("a", "b", "c")))
  y <- x + 0
  y[3, 2] <- NaN
  y[4, 1] <- NA
  expect_error(profileClusters(y, expected = 2, null = 2, progress = FALSE),
               "profileClusters(): 'x' must hold finite numbers, but sample 's3', variable 'b' is NaN",
               fixed = TRUE)
  warnings <- list(
    list(rbind(x, s5 = 0), "profileClusters(): sample is empty (all zeros): 's5'"),
    list(x - 2, "profileClusters(): 'x' has negative values"),
    list(x[, 1, drop = FALSE], "profileClusters(): 'x' has a single variable")
  )
  for (case in warnings) {
    expect_warning(profileClusters(case[[1]], expected = 2, null = 19, progress = FALSE),
                   case[[2]], fixed = TRUE)
  }
})

test_that("numbers that look like odd ones, and numbered samples, still read", {
  cases <- list(
    # A point that cannot be a thousands mark shows the decimal mark.
    list(c("s;a;b", "x;1;2", "y;3;1.250", "z;0.5;6"),
         matrix(c(1, 3, 0.5, 2, 1.25, 6), 3)),
    list(c("s;a;b", "x;1;2", "y;3;0.250", "z;5;6"), matrix(c(1, 3, 5, 2, 0.25, 6), 3)),
    list(c("s,a,b", "x,1,2", "y,3,1.250", "z,5,6"), matrix(c(1, 3, 5, 2, 1.25, 6), 3)),
    list(c("s,a,b", "x,1e-300,2", "y,+3,.5", "z,5.,6E2"),
         matrix(c(1e-300, 3, 5, 2, 0.5, 600), 3)),
    list(c("s,a,b", "x,0,2", "y,0.000,0e-400", "z,5,6"), matrix(c(0, 0, 5, 2, 0, 6), 3))
  )
  for (case in cases) {
    want <- case[[2]]
    dimnames(want) <- list(c("x", "y", "z"), c("a", "b"))
    expect_identical(read_file(data_file(case[[1]]))$x, want)
  }
  # Numbers as sample names: under an empty header cell, whole numbers
  # under a named one, quoted, or without a header cell above them.
  numbered <- matrix(c(1.5, 0, 3, 2, 4.25, 0), 3,
                     dimnames = list(c("1", "2", "3"), c("a", "b")))
  # Whole numbers under a named one are read as names with a warning.
  for (lines in list(c(",a,b", "1,1.5,2", "2,0,4.25", "3,3,0"),
                     c("\"id\",\"a\",\"b\"", "\"1\",1.5,2", "\"2\",0,4.25", "\"3\",3,0"),
                     c("\"a\",\"b\"", "\"1\",1.5,2", "\"2\",0,4.25", "\"3\",3,0"))) {
    expect_identical(read_file(data_file(lines))$x, numbered)
  }
  expect_warning(got <- read_file(data_file(c("id,a,b", "1,1.5,2", "2,0,4.25", "3,3,0"))),
                 "the first column, 'id' in the header, holds whole numbers", fixed = TRUE)
  expect_identical(got$x, numbered)
  # write.csv(x, row.names = FALSE) of continuous data reads without names.
  x <- data.frame(a = c(1.5, 4.2, 7.7, 0.1), b = c(2, 5, 8, 1), c = c(3, 6, 10, 9))
  file <- tempfile(fileext = ".csv")
  utils::write.csv(x, file, row.names = FALSE)
  expect_error(read_file(file), "the first column, 'a' in the header, holds only numbers",
               fixed = TRUE)
  want <- as.matrix(x)
  dimnames(want) <- list(as.character(1:4), c("a", "b", "c"))
  expect_identical(read_file(file, sample.names = FALSE)$x, want)
})

test_that("a pipe or FIFO is read whole, without R's warning", {
  lines <- c("s,a,b", "x,1,2", "y,3,4", "z,5,6")
  want <- read_file(data_file(lines))$x
  skip_if(!nzchar(Sys.which("mkfifo")), "mkfifo(1) is not installed")
  fifo <- tempfile("fifo")
  system2("mkfifo", shQuote(fifo))
  source <- data_file(lines)
  system2("bash", c("-c", shQuote(sprintf("cat %s >%s", shQuote(source), shQuote(fifo)))),
          wait = FALSE)
  warned <- character(0)
  got <- withCallingHandlers(read_file(fifo), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(unname(got$x), unname(want))
  expect_identical(warned, character(0))
  # Through the command: a process substitution, and standard input from
  # a pipe.
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  dir <- tempfile("pipe")
  dir.create(dir)
  for (form in c("%s %s --csv <(cat %s) --expected 5 --null 5 --plot p.pdf",
                 "cat %3$s | %1$s %2$s --csv /dev/stdin --expected 5 --null 5 --plot p.pdf")) {
    command <- sprintf(paste("cd %4$s &&", form), shQuote(rscript), shQuote(script),
                       shQuote(source), shQuote(dir))
    err <- tempfile()
    out <- system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = err)
    expect_null(attr(out, "status"), label = form)
    expect_identical(own_lines(readLines(err)), character(0), label = form)
    expect_true(any(grepl("3 samples x 2 variables", out, fixed = TRUE)), label = form)
  }
})

test_that("readCommunity() reads a file as the command does, in R's words", {
  file <- data_file(c("sample;a;b", "s1;1,5;0", "s2;0;3", "s3;2;2,25"))
  x <- readCommunity(file)
  expect_identical(x, structure(matrix(c(1.5, 0, 2, 0, 3, 2.25), 3,
                                       dimnames = list(c("s1", "s2", "s3"), c("a", "b"))),
                                label = sprintf("%s (fields separated by ';', decimal comma)", file)))
  expect_identical(unclass(x)[, ], read_file(file)$x)
  # The matrix is what the tests take.
  set.seed(1)
  expect_s3_class(profileTest(x, expected = 5, null = 5, progress = FALSE), "profileTest")
  plain <- data_file(c("a,b", "1,2", "3,4", "5,6"))
  expect_identical(attr(readCommunity(plain, sample.names = FALSE), "label"),
                   sprintf("%s (no sample names: samples numbered 1 to 3)", plain))
  # Messages name the function and say how to read the file in R.
  repeated <- data_file(c("s,a,b", "x,1,2", "y,3,4", "x,5,6"))
  names_first <- data_file(c("a,b,c", "x,1,2", "y,3,4", "z,5,6"))
  cases <- list(
    list(quote(readCommunity(repeated)),
         sprintf("readCommunity(): %s: sample name 'x' appears more than once ('x' at lines 2, 4); give each sample a name of its own, or, if the first column holds data rather than sample names, read the file with readCommunity(file, sample.names = FALSE), which numbers the samples 1 to 3",
                 repeated)),
    list(quote(readCommunity(names_first, sample.names = FALSE)),
         sprintf("readCommunity(): %s: line 2: the cell for sample '1', variable 'a' is not a number: 'x'; its first column looks like sample names, which are read with sample.names = TRUE",
                 names_first)),
    list(quote(readCommunity(file.path(tempdir(), "nope.csv"))),
         sprintf("readCommunity(): no such file: %s", file.path(tempdir(), "nope.csv"))),
    list(quote(readCommunity(tempdir())),
         sprintf("readCommunity(): cannot read %s: it is a folder, not a file", tempdir())),
    list(quote(readCommunity(c(file, file))),
         "readCommunity(): 'file' must be the path of a file, as one string"),
    list(quote(readCommunity(file, sample.names = NA)),
         "readCommunity(): 'sample.names' must be TRUE or FALSE, not NA")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "quorvelError")
    expect_identical(conditionMessage(err), case[[2]])
  }
  twice <- data_file(c("s,a,a", "x,1,2", "y,3,4", "z,5,6"))
  expect_warning(readCommunity(twice),
                 sprintf("readCommunity(): %s: variable name 'a' appears more than once", twice),
                 fixed = TRUE)
})

read_data <- function(lines) {
  quorvel:::read_samples_file(data_file(lines), hint = quorvel:::command_hint)
}

test_that("repeated sample names are refused, saying how to read a file without them", {
  lines <- c("s,a,b", "x,1,2", "y,3,4", "x,5,6")
  expect_error(read_data(lines), "sample name 'x' appears more than once ('x' at lines 2, 4); give each sample a name of its own, or, if the first column holds data rather than sample names, read the file with --no-sample-names, which numbers the samples 1 to 3",
               fixed = TRUE)
  r <- run_main_here(c("--csv", data_file(lines), small))
  expect_identical(r$status, 2L)
  expect_match(r$err, "^profile-test: .*sample name 'x' appears more than once .*--no-sample-names")
  expect_identical(r$out, character(0))
  r <- run_main_here(c("--csv", data_file(c("a,b,c", lines[-1])), "--no-sample-names", small))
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
