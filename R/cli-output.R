# What the command writes: its lines on standard output, checked; the
# plot and table files, each written beside its place and renamed into it
# whole; and the checks of the output paths made before any work.


# An error of the command, as its one line on standard error; returns the
# exit status of a run that ends with it.
main_fail <- function(message) {
  cat(sprintf("profile-test: %s\n", message), sep = "", file = stderr())
  2L
}

# Writes the clustering's tables, one row per sample (sample, group) and
# one per tested node (node, size, statistic, ses, p.value, adjusted, split),
# as as.data.frame() gives them; returns the exit status.
write_main_tables <- function(files, groups) {
  if (!length(files)) return(0L)
  tables <- list(as.data.frame(groups), as.data.frame(groups, what = "nodes"))
  for (k in seq_along(files)) {
    ok <- tryCatch(write_table_file(files[k], tables[[k]]),
                   error = function(e) e)
    if (inherits(ok, "error")) {
      return(main_fail(sprintf("cannot write the table to %s: %s", files[k],
                               conditionMessage(ok))))
    }
    main_say(sprintf("table: %s", files[k]))
  }
  0L
}

# Writes each plot file with the plot of its result (the test's, then the
# clustering's); returns the exit status.
write_main_plots <- function(plots, drawn, options) {
  for (k in seq_along(plots)) {
    ok <- tryCatch(write_plot(plots[k], function() plot(drawn[[k]]),
                              width = options$width, height = options$height,
                              res = options$res),
                   error = function(e) e)
    if (inherits(ok, "error")) {
      return(main_fail(sprintf("cannot write the plot to %s: %s", plots[k],
                               conditionMessage(ok))))
    }
    main_say(sprintf("plot: %s", plots[k]))
  }
  0L
}

# Writes lines to standard output and makes sure they got there: R's own
# standard output drops a failed write unseen (a full disk, /dev/full, a
# closed descriptor or a reader gone), and a run whose results are lost
# must not end as if they were written. So the lines go through a `cat`
# of their own, which writes to this process's standard output (the same
# open file, so lines written before and after stay in order) and exits
# with an error when a write fails; the run waits for it before going on.
# Where R's output is diverted by sink() (capture.output()), or there is no
# `cat` (Windows), the lines are written as R writes them. A failure stops
# the run with a quorvelOutputError that says what could not be written.
main_say <- function(lines, what = "the results") {
  if (sink.number() > 0L || .Platform$OS.type != "unix" ||
      !nzchar(Sys.which("cat"))) {
    writeLines(lines)
    return(invisible(TRUE))
  }
  flush(stdout())
  said <- tempfile("cat-")
  on.exit(unlink(said))
  con <- pipe(sprintf("exec cat 2>%s", shQuote(said)), "w")
  # A reader that is gone makes the write itself fail (R turns the SIGPIPE
  # into an error), and the closing with it.
  wrote <- tryCatch({
    writeLines(lines, con)
    TRUE
  }, error = function(e) FALSE)
  status <- tryCatch(suppressWarnings(close(con)), error = function(e) -1L)
  if (wrote && identical(as.integer(status), 0L)) return(invisible(TRUE))
  why <- if (file.exists(said)) readLines(said, warn = FALSE) else character(0)
  why <- sub("^.*: ", "", why[nzchar(why)])
  # A reader that has gone (a pipe into head) kills `cat` with SIGPIPE,
  # which says nothing.
  if (!length(why) && (!wrote || identical(as.integer(status), 13L))) {
    why <- "a broken pipe"
  }
  stop_output(NULL, "cannot write %s to standard output%s", what,
        if (length(why)) sprintf(" (%s)", why[length(why)]) else "")
}

# A file beside `file`, named by `word` before its extension: where
# --groups writes the dendrogram (p.png, p-groups.png) and --table the
# node table (g.csv, g-nodes.csv).
beside <- function(file, word) {
  sub("(\\.[^./]*)?$", paste0("-", word, "\\1"), file)
}

# Refuses a path of the run's output (`what`: "the plot", "the table")
# that cannot be written: a folder, a missing folder, or one without write
# permission.
check_output_path <- function(file, what = "the plot") {
  # A symbolic link is written through: its target's folder is the one
  # written to.
  folder <- dirname(output_target(file, what))
  if (dir.exists(file)) stopf("cannot write %s to %s: it is a folder", what, file)
  if (!dir.exists(folder)) {
    stopf("cannot write %s to %s: no such folder %s", what, file, folder)
  }
  # The file is written beside its place and renamed into it, so the folder
  # must be writable.
  if (file.access(folder, 2) != 0) {
    stopf("cannot write %s to %s: %s is not writable", what, file, folder)
  }
  invisible(TRUE)
}

# Refuses outputs that would land on the data file or on each other
# (--table data.csv would replace the data with the groups): paths are
# compared as the files they lead to.
check_distinct_outputs <- function(outputs, csv) {
  where <- function(file) {
    target <- output_target(file, "")
    file.path(normalizePath(dirname(target), mustWork = FALSE), basename(target))
  }
  places <- vapply(outputs$file, function(f) tryCatch(where(f), error = function(e) f), "")
  # (A pipe, --csv <(...), is no file an output could replace.)
  data <- if (!is.null(csv) && isTRUE(utils::file_test("-f", csv))) {
    normalizePath(csv, mustWork = FALSE)
  }
  for (k in seq_along(places)) {
    if (!is.null(data) && identical(places[[k]], data)) {
      stopf("cannot write %s to %s: it is the data file (--csv)", outputs$what[k],
            outputs$file[k])
    }
    earlier <- match(places[[k]], places[seq_len(k - 1L)])
    if (!is.na(earlier)) {
      stopf("cannot write %s to %s: %s goes there too", outputs$what[k],
            outputs$file[k], outputs$what[earlier])
    }
  }
  invisible(TRUE)
}



# Draws into a temporary file beside the plot and renames it into place
# only once the device is closed and the file is seen whole, so that the
# plot is either the old one or a complete new one: an error or an
# interrupt while drawing, or a write that failed (a full disk: libpng
# prints "Write Error" and carries on, cairo's PDF and SVG writers say
# nothing), leaves the old file (or none) and no temporary, and of two runs
# that write the same path together the last to finish wins whole. A
# symbolic link is written through: its target is replaced and the link
# kept. A PDF embeds its fonts (cairo); png() and svg() take the size in
# inches and png() the resolution. `open` opens the device on the
# temporary file (plot_device() unless a test stands in for it).
write_plot <- function(file, draw, width, height, res, open = plot_device) {
  format <- plot_format(file)
  write_replacing(file, "the plot", function(temp) {
    # A device reads "%d" in its file name as the page number.
    device_file <- gsub("%", "%%", temp, fixed = TRUE)
    device <- NULL
    on.exit({
      if (!is.null(device) && device %in% grDevices::dev.list()) {
        grDevices::dev.off(device)
      }
    })
    open(device_file, format, width, height, res)
    device <- grDevices::dev.cur()
    draw()
    said <- closing_words(function() grDevices::dev.off(device))
    device <- NULL
    check_plot_file(temp, format, said)
  })
}

# How the run's files are written: `write(temp)` fills a temporary file
# beside `file` (beside its target, for a symbolic link) and stops unless
# it wrote the file whole; only then is the temporary renamed into place.
# So `file` is either as it was or whole, whatever stops the writing (an
# error, a full disk, an interrupt), and no temporary is left.
write_replacing <- function(file, what, write) {
  target <- output_target(file, what)
  temp <- tempfile(paste0(".", basename(target), "-"),
                   tmpdir = dirname(target), fileext = ".part")
  on.exit(unlink(temp))
  write(temp)
  if (!file.rename(temp, target)) stopf("cannot rename %s to %s", temp, target)
  invisible(file)
}

# A data frame as CSV, in write.csv()'s layout (a header row, text quoted,
# numbers to 15 significant digits) and UTF-8, written by
# write_replacing(). The text is made first, so that the file's size says
# whether all of it reached the disk: a write that fails on a full disk
# can leave a short file without an error.
write_table_file <- function(file, table) {
  lines <- character(0)
  con <- textConnection("lines", "w", local = TRUE)
  utils::write.csv(table, con, row.names = FALSE)
  close(con)
  bytes <- charToRaw(enc2utf8(paste0(lines, "\n", collapse = "")))
  write_replacing(file, "the table", function(temp) {
    out <- file(temp, "wb")
    # R reports a failed write or close as a warning, if at all.
    withCallingHandlers(tryCatch(writeBin(bytes, out), finally = close(out)),
                        warning = function(w) {
                          stopf("%s", gsub("\\s+", " ", conditionMessage(w)))
                        })
    size <- file.size(temp)
    if (is.na(size) || size != length(bytes)) {
      stopf("wrote %.0f of its %d bytes; is the disk full?",
            if (is.na(size)) 0 else size, length(bytes))
    }
  })
}

plot_device <- function(file, format, width, height, res) {
  cairo <- isTRUE(capabilities("cairo"))
  switch(format,
         png = grDevices::png(file, width = width, height = height,
                              units = "in", res = res,
                              type = if (cairo) "cairo" else getOption("bitmapType")),
         pdf = if (cairo) {
           grDevices::cairo_pdf(file, width = width, height = height)
         } else {
           grDevices::pdf(file, width = width, height = height,
                          useDingbats = FALSE)
         },
         svg = grDevices::svg(file, width = width, height = height))
}

# What closing the device said: its warnings and the lines it printed on
# standard error (libpng reports a failed write there, as "Write Error",
# and no condition). The messages are caught by a sink of their own,
# which is put back as it was: R's message sink is not a stack.
closing_words <- function(shut) {
  said <- character(0)
  outer <- sink.number(type = "message")
  # The connection writes its lines into `printed`, here.
  printed <- character(0)
  lines <- textConnection("printed", "w", local = TRUE)
  sink(lines, type = "message")
  withCallingHandlers(
    tryCatch(shut(), finally = {
      sink(if (outer == 2L) NULL else getConnection(outer), type = "message")
      close(lines)
    }),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  c(said, printed[nzchar(trimws(printed))])
}

# The file a plot path stands for: the path itself, or the file a chain of
# symbolic links leads to (which need not exist yet).
output_target <- function(file, what = "the plot") {
  for (i in seq_len(40)) {
    link <- Sys.readlink(file)
    if (is.na(link) || !nzchar(link)) return(file)
    file <- if (startsWith(link, "/")) link else file.path(dirname(file), link)
  }
  stopf("cannot write %s to %s: too many levels of symbolic links", what, file)
}

# A device's file is whole when it ends as its format ends: a PNG with its
# IEND chunk, a PDF with %%EOF, an SVG with </svg>. Anything the device
# said as it closed is a failure too.
plot_endings <- list(png = as.raw(c(0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82)),
                     pdf = charToRaw("%%EOF"), svg = charToRaw("</svg>"))

check_plot_file <- function(file, format, said = character(0)) {
  if (!file.exists(file)) stopf("the device wrote no file")
  size <- file.size(file)
  words <- if (length(said)) sprintf(" (the device said: %s)",
                                     paste(unique(said), collapse = "; ")) else ""
  if (is.na(size) || size == 0) stopf("the device wrote an empty file%s", words)
  if (length(said)) stopf("the device failed to write the file%s", words)
  tail <- plot_file_tail(file, size, 64)
  ending <- plot_endings[[format]]
  ends <- if (format == "png") {
    length(tail) >= 12 && identical(tail[length(tail) - 7:0], ending)
  } else {
    trimmed <- tail
    while (length(trimmed) && as.integer(trimmed[length(trimmed)]) %in% c(9L, 10L, 13L, 32L)) {
      trimmed <- trimmed[-length(trimmed)]
    }
    length(trimmed) >= length(ending) &&
      identical(trimmed[length(trimmed) - rev(seq_along(ending)) + 1L], ending)
  }
  if (!ends) {
    stopf("the device wrote an incomplete file (%.0f bytes, no %s at its end); is the disk full?",
          size, switch(format, png = "IEND chunk", pdf = "%EOF", svg = "</svg>"))
  }
  invisible(TRUE)
}

plot_file_tail <- function(file, size, n) {
  con <- file(file, "rb")
  on.exit(close(con))
  if (size > n) seek(con, size - n)
  readBin(con, "raw", n)
}
