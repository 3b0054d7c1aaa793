# What the command writes: its lines on standard output, checked; the
# plot and table files, each written beside its place and renamed into it
# whole; and the checks of the output paths made before any work.


# An error of the command, as its one line on standard error; returns the
# exit status of a run that ends with it.
main_fail <- function(message) {
  cat(sprintf("profile-test: %s\n", message), sep = "", file = stderr())
  2L
}

# Writes the run's files, the clustering's tables (one row per sample:
# sample, group; and one per tested node: node, size, statistic, ses, p.value,
# adjusted, split, as as.data.frame() gives them) and each plot file with
# the plot of its result (the test's, then the clustering's), all
# together (write_together()): where one cannot be written, every file is
# left as it was. Returns the exit status.
write_main_outputs <- function(tables, plots, drawn, groups, options) {
  writes <- list()
  if (length(tables)) {
    frames <- list(as.data.frame(groups), as.data.frame(groups, what = "nodes"))
    for (k in seq_along(tables)) {
      writes[[length(writes) + 1L]] <- table_write(tables[k], frames[[k]])
    }
  }
  for (k in seq_along(plots)) {
    writes[[length(writes) + 1L]] <- local({
      shown <- drawn[[k]]
      plot_write(plots[k], function() plot(shown), width = options$width,
                 height = options$height, res = options$res, apart = TRUE)
    })
  }
  if (!length(writes)) return(0L)
  ok <- tryCatch(write_together(writes), error = function(e) e)
  if (inherits(ok, "error")) {
    at <- if (is.null(ok$write)) writes[[1]] else writes[[ok$write]]
    return(main_fail(sprintf("cannot write %s to %s: %s", at$what, at$file,
                             conditionMessage(ok))))
  }
  main_say(c(sprintf("table: %s", tables), sprintf("plot: %s", plots)))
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
# `cat` (Windows), or the `cat` cannot be started (memory too short for
# another process), the lines are written as R writes them. The text is
# written as it is, UTF-8 where it is. A failure stops the run with a
# quorvelOutputError that says what could not be written.
main_say <- function(lines, what = "the results") {
  said <- tempfile("cat-")
  on.exit(unlink(said))
  con <- if (sink.number() == 0L && .Platform$OS.type == "unix" && has_cat()) {
    flush(stdout())
    tryCatch(suppressWarnings(pipe(sprintf("exec cat 2>%s", shQuote(said)), "w")),
             error = function(e) NULL)
  }
  if (is.null(con)) {
    writeLines(lines, useBytes = TRUE)
    return(invisible(TRUE))
  }
  # A reader that is gone makes the write itself fail (R turns the SIGPIPE
  # into an error), and the closing with it.
  wrote <- tryCatch({
    writeLines(lines, con, useBytes = TRUE)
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

# In a C locale (LANG unset: a fresh container, cron, a Slurm job) R
# prints every character outside ASCII as "<U+00C5>"; the command's
# lines are then printed in UTF-8 instead (the files are UTF-8 whatever
# the locale), by running in C's UTF-8 variant where the system has one.
# Another locale keeps its own encoding. Returns what puts the locale's
# character type back as it was, which the caller calls on its way out.
text_in_utf8 <- function() {
  old <- Sys.getlocale("LC_CTYPE")
  if (isTRUE(l10n_info()[["UTF-8"]]) || !old %in% c("C", "POSIX")) {
    return(function() invisible())
  }
  for (name in c("C.UTF-8", "C.utf8", "en_US.UTF-8")) {
    set <- suppressWarnings(Sys.setlocale("LC_CTYPE", name))
    if (nzchar(set) && isTRUE(l10n_info()[["UTF-8"]])) break
  }
  function() invisible(suppressWarnings(Sys.setlocale("LC_CTYPE", old)))
}

# Whether a `cat` is on the PATH, looked up without starting a process
# (Sys.which() runs `which`, which fails where memory is short).
has_cat <- function() {
  folders <- strsplit(Sys.getenv("PATH"), ":", fixed = TRUE)[[1]]
  folders <- folders[nzchar(folders)]
  any(file.access(file.path(folders, "cat"), 1) == 0)
}

# A file beside `file`, named by `word` before its extension: where
# --groups writes the dendrogram (p.png, p-groups.png) and --table the
# node table (g.csv, g-nodes.csv).
beside <- function(file, word) {
  sub("(\\.[^./]*)?$", paste0("-", word, "\\1"), file)
}

# Refuses the table files (--table's file and the node table beside it)
# at their first problem: a layout other than .csv or .tsv, or a path
# check_output_path() refuses.
check_table_paths <- function(files) {
  if (!length(files)) return(invisible(TRUE))
  table_format(files[1])
  for (file in files) check_output_path(file, "the table")
  invisible(TRUE)
}

# Refuses a path of the run's output (`what`: "the plot", "the table")
# that cannot be written: a folder, a missing folder, or one without write
# permission; a name ending in a slash (a folder's name); and a place that
# is not a regular file, or is one that must not be replaced
# (check_replaceable()). A table's extension is check_table_paths()'s.
check_output_path <- function(file, what = "the plot") {
  if (grepl("/$", file)) {
    stopf("cannot write %s to %s: a file name cannot end in '/'", what, file)
  }
  # A symbolic link is written through: its target's folder is the one
  # written to.
  target <- output_target(file, what)
  folder <- dirname(target)
  if (dir.exists(file)) stopf("cannot write %s to %s: it is a folder", what, file)
  if (!dir.exists(folder)) {
    stopf("cannot write %s to %s: no such folder %s", what, file, folder)
  }
  check_replaceable(file, what)
  # The file is written beside its place and renamed into it, so the folder
  # must be writable.
  if (file.access(folder, 2) != 0) {
    stopf("cannot write %s to %s: %s is not writable", what, file, folder)
  }
  invisible(TRUE)
}

# Refuses to replace what an output path leads to unless it is a regular
# file that may be written, or nothing yet: renaming the written file into
# place would turn a device (/dev/null), a FIFO or the run's own standard
# output (/dev/stdout, /proc/self/fd/1, or the file it is redirected to)
# into a file of the results, and would replace a write-protected file
# (whose mode bits are read here: for root, file.access() calls every
# file writable).
check_replaceable <- function(file, what) {
  chain <- output_chain(file, what)
  stream <- standard_stream(chain)
  if (!is.null(stream)) stopf("cannot write %s to %s: it is %s", what, file, stream)
  target <- chain[length(chain)]
  if (!file.exists(target)) return(invisible(TRUE))
  kind <- file_kind(target)
  if (kind != "file") {
    stopf("cannot write %s to %s: it is %s, not a regular file", what, file, kind)
  }
  mode <- file.info(target)$mode
  if (!is.na(mode) && (bitwAnd(as.integer(mode), 128L) == 0L ||
                       file.access(target, 2) != 0)) {
    stopf("cannot write %s to %s: it is write-protected (mode %s)", what, file,
          format(mode))
  }
  invisible(TRUE)
}

# Which of standard input, output and error a path (each link of its
# chain) is, NULL for none: a name of one (/dev/stdout, /dev/fd/1,
# /proc/self/fd/1, /proc/PID/fd/N) or the file standard output or error
# is redirected to.
standard_stream <- function(chain) {
  streams <- c("standard input", "standard output", "standard error")
  for (path in chain) {
    named <- regmatches(path, regexec("^/dev/(stdin|stdout|stderr)$", path))[[1]]
    if (length(named)) return(streams[match(named[2], c("stdin", "stdout", "stderr"))])
    fd <- regmatches(path, regexec("^/(dev|proc/[^/]+)/fd/([0-9]+)$", path))[[1]]
    if (length(fd)) {
      n <- as.integer(fd[3])
      return(if (n <= 2L) streams[n + 1L] else "an open file descriptor")
    }
  }
  target <- chain[length(chain)]
  if (.Platform$OS.type == "unix" && file.exists(target) && dir.exists("/proc/self/fd")) {
    here <- normalizePath(target, mustWork = FALSE)
    for (n in 1:2) {
      open <- suppressWarnings(normalizePath(sprintf("/proc/self/fd/%d", n),
                                             mustWork = FALSE))
      if (identical(here, open)) {
        return(sprintf("the file %s goes to", streams[n + 1L]))
      }
    }
  }
  NULL
}

# What an existing path is: "file" for a regular file, else "a device",
# "a FIFO", "a socket" or "a special file". A device, a FIFO and a socket
# have a size of 0, so only an empty file needs the shell's `test` (R's
# file.info() does not say what kind of file a path is).
file_kind <- function(path) {
  size <- file.info(path)$size
  if (!is.na(size) && size > 0 || .Platform$OS.type != "unix") return("file")
  script <- paste('if [ -f "$1" ]; then echo file; elif [ -c "$1" ] || [ -b "$1" ];',
                  'then echo device; elif [ -p "$1" ]; then echo fifo;',
                  'elif [ -S "$1" ]; then echo socket; else echo other; fi')
  said <- tryCatch(suppressWarnings(system2("sh", c("-c", shQuote(script), "sh",
                                                    shQuote(path)),
                                            stdout = TRUE, stderr = FALSE)),
                   error = function(e) character(0))
  switch(if (length(said)) said[1] else "unknown",
         file = "file", device = "a device", fifo = "a FIFO (named pipe)",
         socket = "a socket", unknown = "a file whose kind could not be checked",
         "a special file")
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
  write_together(list(plot_write(file, draw, width, height, res, open)))
}

# What writing a plot is, for write_together(): the device opened on the
# temporary, the drawing, the device closed and the file checked. The
# device's warnings (cairo's "out of memory" where memory is short) are
# part of the error they come with, not printed apart. With `apart`, the
# drawing is done in a forked copy of this process where one can be made:
# where memory is short, the graphics libraries can end the process that
# draws (GLib aborts when it cannot start a thread for pango; cairo can
# crash), and that must cost the plot, not the run and its other files.
plot_write <- function(file, draw, width, height, res, open = plot_device,
                       apart = FALSE) {
  force(draw)
  force(width)
  force(height)
  force(res)
  force(open)
  format <- plot_format(file)
  fill <- function(temp) {
    # A device reads "%d" in its file name as the page number.
    device_file <- gsub("%", "%%", temp, fixed = TRUE)
    device <- NULL
    warned <- character(0)
    on.exit({
      if (!is.null(device) && device %in% grDevices::dev.list()) {
        grDevices::dev.off(device)
      }
    })
    withCallingHandlers(
      tryCatch({
        before <- grDevices::dev.cur()
        open(device_file, format, width, height, res)
        if (grDevices::dev.cur() == before) {
          stopf("the %s device did not start", format)
        }
        device <- grDevices::dev.cur()
        draw()
      }, error = function(e) {
        stopf("%s%s", gsub("\\s+", " ", conditionMessage(e)),
              if (length(warned)) sprintf(" (%s)", paste(unique(warned), collapse = "; ")) else "")
      }),
      warning = function(w) {
        warned <<- c(warned, gsub("\\s+", " ", conditionMessage(w)))
        invokeRestart("muffleWarning")
      })
    said <- closing_words(function() grDevices::dev.off(device))
    device <- NULL
    check_plot_file(temp, format, said)
  }
  list(file = file, what = "the plot", write = function(temp) {
    if (apart) draw_apart(fill, temp) else fill(temp)
  })
}

# Runs fill(temp) in a forked copy of this process (parallel's
# mcparallel(), on Unix) and stops with its error, or with a word on how
# it ended when it ended without one; where no copy can be forked, in this
# process.
draw_apart <- function(fill, temp) {
  job <- if (.Platform$OS.type == "unix") {
    tryCatch(suppressWarnings(parallel::mcparallel(fill(temp), silent = TRUE)),
             error = function(e) NULL)
  }
  if (is.null(job)) return(fill(temp))
  done <- FALSE
  # An interrupt (or an error) while waiting stops the copy too.
  on.exit(if (!done) {
    tryCatch(tools::pskill(job$pid, tools::SIGKILL), error = function(e) NULL)
  })
  got <- suppressWarnings(parallel::mccollect(job, wait = TRUE))
  done <- TRUE
  got <- if (length(got)) got[[1]]
  if (inherits(got, "try-error")) {
    why <- attr(got, "condition")
    stopf("%s", if (inherits(why, "condition")) conditionMessage(why) else
      trimws(sub("^Error[^:]*: ", "", paste(got, collapse = " "))))
  }
  if (is.null(got)) {
    stopf("the drawing process ended before the plot was done; is memory short?")
  }
  invisible(TRUE)
}

# Writes files together: each of `writes` (list(file, what, write), where
# `write(temp)` fills a temporary file and stops unless it wrote it whole)
# is first written beside its place (beside its target, for a symbolic
# link), and only when all are whole are they renamed into place, one
# after the other, each only onto a regular file or nothing
# (check_replaceable(), checked again, as the place may have changed since
# the run began). Where a rename fails, or the run is stopped between two,
# the files already renamed are put back as they were (the old file, kept
# under a link beside it, or none). So the files are all new or all as
# they were, whatever stops the writing (an error, a full disk, an
# interrupt): never the groups of one run beside the nodes of another. No
# temporary is left. An error says which write it is about in its field
# `write` (the index).
write_together <- function(writes) {
  about <- function(k, expr) {
    tryCatch(expr, error = function(e) {
      stopf("%s", conditionMessage(e), data = list(write = k))
    })
  }
  n <- length(writes)
  targets <- vapply(writes, function(w) output_target(w$file, w$what), "")
  temps <- character(0)
  kept <- character(0)
  placed <- 0L
  on.exit({
    if (placed < n) {
      for (k in seq_len(placed)) {
        if (nzchar(kept[k])) file.rename(kept[k], targets[k]) else unlink(targets[k])
      }
    }
    unlink(c(temps, kept[nzchar(kept)]))
  })
  for (k in seq_len(n)) {
    temps[k] <- temp_beside(targets[k])
    about(k, writes[[k]]$write(temps[k]))
  }
  # The old files stay reachable until all the new ones are in place.
  kept <- rep("", n)
  for (k in seq_len(n - 1L)) {
    if (!file.exists(targets[k])) next
    kept[k] <- temp_beside(targets[k], ".old")
    if (!suppressWarnings(file.link(targets[k], kept[k])) &&
        !suppressWarnings(file.copy(targets[k], kept[k], copy.date = TRUE))) {
      about(k, stopf("cannot keep the old file beside it while the files are replaced"))
    }
  }
  for (k in seq_len(n)) {
    about(k, check_replaceable(writes[[k]]$file, writes[[k]]$what))
    if (!suppressWarnings(file.rename(temps[k], targets[k]))) {
      about(k, stopf("cannot rename %s to %s", temps[k], targets[k]))
    }
    placed <- k
  }
  invisible(TRUE)
}

temp_beside <- function(target, ext = ".part") {
  tempfile(paste0(".", basename(target), "-"), tmpdir = dirname(target),
           fileext = ext)
}

# The extension of a table file says its layout: .csv (commas) or .tsv
# (tabs), in any case.
table_format <- function(file) {
  format <- plot_format(file)
  if (!format %in% c("csv", "tsv")) {
    stopf("--table must name a .csv or .tsv file, not '%s'", file)
  }
  format
}

# What writing a table is, for write_together(): its text, in the layout
# the file's extension names, written whole.
table_write <- function(file, table) {
  force(file)
  force(table)
  list(file = file, what = "the table", write = function(temp) {
    write_bytes(temp, charToRaw(table_text(table, table_format(file))))
  })
}

# Tables written together (write_together()).
write_table_files <- function(files, tables) {
  write_together(Map(table_write, files, tables))
}

# A data frame as CSV (or, with format = "tsv", tab-separated), in
# write.csv()'s layout: a header row, text quoted, numbers to 15
# significant digits. Text is UTF-8 whatever the locale (write.csv()
# writes a name it cannot show in the locale's encoding as
# "<U+00C5>"), and a text cell that a spreadsheet would evaluate, one
# starting with =, +, -, @, a tab or a carriage return, is written after a
# single quote, which makes a spreadsheet show it as text (and the reader
# takes the quote off again). Returns the text, a single UTF-8 string.
table_text <- function(table, format = "csv") {
  sep <- if (identical(format, "tsv")) "\t" else ","
  quoted <- function(x) {
    out <- paste0("\"", gsub("\"", "\"\"", spreadsheet_text(enc2utf8(x)),
                             fixed = TRUE), "\"")
    out[is.na(x)] <- "NA"
    out
  }
  columns <- lapply(table, function(column) {
    if (is.character(column) || is.factor(column)) return(quoted(as.character(column)))
    lines <- character(0)
    con <- textConnection("lines", "w", local = TRUE)
    utils::write.table(data.frame(column), con, col.names = FALSE,
                       row.names = FALSE, quote = FALSE)
    close(con)
    lines
  })
  rows <- c(paste(quoted(names(table)), collapse = sep),
            if (nrow(table)) do.call(paste, c(unname(columns), sep = sep)))
  enc2utf8(paste0(rows, "\n", collapse = ""))
}

# Text a spreadsheet would take as a formula (=, +, -, @, or a tab or
# carriage return before one) gets a single quote in front; so do such
# texts that already start with quotes, so that taking one quote off gives
# back every text as it was.
spreadsheet_text <- function(x) {
  sub("^('*[-=+@\t\r])", "'\\1", x)
}

# Writes the bytes to `file` and stops unless all of them reached it: R
# reports a failed write or close as a warning, if at all, and a write
# that fails on a full disk can leave a short file without one.
write_bytes <- function(file, bytes) {
  out <- file(file, "wb")
  withCallingHandlers(tryCatch(writeBin(bytes, out), finally = close(out)),
                      warning = function(w) {
                        stopf("%s", gsub("\\s+", " ", conditionMessage(w)))
                      })
  size <- file.size(file)
  if (is.na(size) || size != length(bytes)) {
    stopf("wrote %.0f of its %d bytes; is the disk full?",
          if (is.na(size)) 0 else size, length(bytes))
  }
  invisible(TRUE)
}

# The largest side, in pixels, of a PNG plot: cairo's image surfaces are
# at most 32767 pixels a side.
png_max_pixels <- 32767

# Refuses plot options the device would refuse only after all the work: a
# PNG more than png_max_pixels a side at the given size and resolution,
# and a device that cannot draw here (a word drawn on a small temporary
# file beside each plot, in a forked copy of this process, and removed
# again: where memory is too short for the graphics libraries, this says
# so before any work).
check_plot_options <- function(files, width, height, res) {
  for (file in files) {
    format <- plot_format(file)
    if (format == "png" && max(width, height) * res > png_max_pixels) {
      stopf(paste("cannot write the plot to %s: at --width %s, --height %s",
                  "and --res %d it would be %.0f x %.0f pixels; a PNG plot",
                  "is at most %d pixels a side (--res at most %d at this size)"),
            file, format(width), format(height), res, width * res,
            height * res, png_max_pixels,
            as.integer(floor(png_max_pixels / max(width, height))))
    }
  }
  for (file in files) {
    # (A path refused as it is has its own line.)
    usable <- tryCatch(check_output_path(file, "the plot"), error = function(e) FALSE)
    if (!isTRUE(usable)) next
    target <- output_target(file)
    trial <- plot_write(file, function() {
      graphics::par(mar = rep(0, 4))
      graphics::plot.new()
      graphics::text(0.5, 0.5, "quorvel")
    }, 1, 1, min(res, 72L), apart = TRUE)
    temp <- temp_beside(target, paste0(".", plot_format(file)))
    tried <- tryCatch(trial$write(temp), error = function(e) conditionMessage(e))
    unlink(temp)
    if (is.character(tried)) {
      stopf("cannot write the plot to %s: a trial drawing on the %s device failed: %s",
            file, plot_format(file), tried)
    }
  }
  invisible(TRUE)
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
  chain <- output_chain(file, what)
  chain[length(chain)]
}

# The path and each place its symbolic links lead to, in order.
output_chain <- function(file, what = "the plot") {
  chain <- file
  for (i in seq_len(40)) {
    link <- Sys.readlink(file)
    if (is.na(link) || !nzchar(link)) return(chain)
    file <- if (startsWith(link, "/")) link else file.path(dirname(file), link)
    chain <- c(chain, file)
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
