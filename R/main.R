# The command-line job: profileTest() on vegan's dune data or on a data
# file, printing the result and writing the plot. Run by
# inst/scripts/profile-test.R; returns the process's exit status.
#
# Every option is one entry of main_options(): its name, the kind of value
# it takes, what it means, its default, the parser that checks and
# converts its value, and whether it belongs to the clustering of --groups
# (such an option is refused without --groups: it would change nothing).
# The parser, --help and the defaults all come from that table.
#
# tools/profile-test checks the options and answers --help (through
# profile_test_check()) before it installs anything, from the package's R
# files sourced into a bare R, so the option parsers and the path checks
# use base R only (and parallelly when it is there, and vegan for the
# names of its dissimilarities when one is given).

main_option <- function(name, value, meaning, default, parse,
                        shown = format(default), groups = FALSE) {
  list(name = name, value = value, meaning = meaning, default = default,
       parse = parse, shown = shown, groups = groups)
}

# An option that takes no value: given, it is TRUE.
main_flag <- function(name, meaning) {
  main_option(name, NULL, meaning, FALSE, NULL, shown = "off")
}

main_options <- function() {
  list(
    main_option("csv", "FILE",
                "the data: a text table with one sample per row, sample names in the first column and variable names in the header row; fields separated by commas, semicolons, tabs or spaces, decimal point or (unless commas separate the fields) decimal comma",
                NULL, parse_main_text, shown = "vegan's dune data"),
    main_option("seed", "N", "seed of R's random number generator",
                1L, parse_main_count(0)),
    main_option("expected", "N",
                "permuted copies averaged into the expected profile",
                1000L, parse_main_count(1)),
    main_option("null", "N",
                "further permuted copies in the null distribution",
                999L, parse_main_count(1)),
    main_option("workers", "N",
                "worker processes for the permutations, at most one a core; they pay off from data the size of vegan's BCI (50 samples) up, not on small tables such as dune",
                1L, parse_main_workers),
    main_option("c", "X",
                "constant added twice to every Bray-Curtis denominator",
                0, parse_main_number),
    main_option("dissimilarity", "NAME",
                "braycurtis (on the library's kernel) or a method of vegan::vegdist(), such as jaccard, gower, euclidean, chord or hellinger (these need vegan)",
                "braycurtis", parse_main_dissimilarity),
    main_option("plot", "FILE",
                "where to write the plot; its extension gives the format: .png, .pdf or .svg",
                "profile-test.png", parse_main_plot),
    main_option("width", "INCHES", "width of the plot and the groups plot",
                9, parse_main_size),
    main_option("height", "INCHES", "height of the plot and the groups plot",
                4.5, parse_main_size),
    main_option("res", "DPI", "resolution of a .png plot, in pixels an inch",
                300L, parse_main_count(36)),
    main_flag("no-sample-names",
              "the data file has no sample-name column: every field of a row is a number, the header names the variables, and the samples are numbered 1 to n"),
    main_flag("groups",
              "also find which samples belong together: profile tests down a hierarchical clustering of the samples, from the seed the profile test started from, so that the root node's test is the profile test; prints each sample's group and the tested nodes, and writes the dendrogram beside the plot, as FILE-groups with the plot's extension"),
    main_option("alpha", "X",
                "with --groups: the level at which a node splits, between 0 and 1",
                0.05, parse_main_alpha, groups = TRUE),
    main_option("min-size", "N",
                "with --groups: the fewest samples a node must have to be tested, the root too",
                3L, parse_main_count(3), groups = TRUE),
    main_option("method", "NAME",
                sprintf("with --groups: the linkage of the clustering (as stats::hclust() takes it): %s",
                        or_list(linkage_methods)),
                "average", parse_main_choice(linkage_methods), groups = TRUE),
    main_option("adjust", "NAME",
                "with --groups: how the nodes' p-values are adjusted for the many tests: hierarchical (times the number of samples over the node's, never below its parent's, so that the chance of any false split stays at most --alpha) or none (each node tested at --alpha on its own)",
                "hierarchical", parse_main_choice(adjust_methods), groups = TRUE),
    main_option("table", "FILE",
                "with --groups: write the group of each sample to FILE and the table of the tested nodes beside it, as FILE-nodes with FILE's extension, both as CSV",
                NULL, parse_main_text, shown = "none", groups = TRUE)
  )
}

option_words <- function(option, format) {
  sprintf(format, option$name,
          if (is.null(option$value)) "" else paste0(" ", option$value))
}

# The help is laid out for a terminal of 80 columns: no line is longer
# than help_width.
help_width <- 79L

# The usage's words: one for each option, "[--plot FILE]".
usage_words <- function() {
  c(vapply(main_options(), function(o) option_words(o, "[--%s%s]"), ""),
    "[--help]")
}

main_usage <- function() {
  paste("usage: profile-test", paste(usage_words(), collapse = " "))
}

# The usage on as many lines as it needs, broken only between options
# (never inside the brackets of one), the lines after the first indented
# to stand under the first option.
main_usage_lines <- function(width = help_width) {
  lead <- "usage: profile-test "
  pack_words(usage_words(), width, lead, strrep(" ", nchar(lead)))
}

# Words packed into lines of at most `width` columns, separated by single
# spaces, the first line after `first` and the others after `indent`. A
# word too long for a line of its own stands alone on one.
pack_words <- function(words, width, first = "", indent = "") {
  lines <- character(0)
  line <- first
  empty <- TRUE
  for (word in words) {
    joined <- if (empty) paste0(line, word) else paste(line, word)
    if (!empty && nchar(joined, type = "width") > width) {
      lines <- c(lines, line)
      joined <- paste0(indent, word)
    }
    line <- joined
    empty <- FALSE
  }
  c(lines, line)
}

# Text wrapped at spaces into lines of at most `width` columns (a word
# longer than that, such as a long path, is cut).
wrap_text <- function(text, width) {
  words <- strsplit(text, " +")[[1]]
  words <- unlist(lapply(words, function(w) {
    n <- nchar(w, type = "width")
    if (n <= width) return(w)
    substring(w, seq(1, n, by = width), pmin(seq(width, n + width - 1, by = width), n))
  }))
  pack_words(words, width)
}

main_help <- function() {
  options <- main_options()
  left <- vapply(options, function(o) option_words(o, "  --%s%s"), "")
  left <- c(left, "  -h, --help")
  right <- c(vapply(options, function(o) {
    sprintf("%s (default: %s)", o$meaning, o$shown)
  }, ""), "print this help and exit")
  width <- max(nchar(left)) + 2
  body <- unlist(Map(function(l, r) {
    text <- wrap_text(r, help_width - width)
    c(paste0(formatC(l, width = -width), text[1]),
      if (length(text) > 1) paste0(strrep(" ", width), text[-1]))
  }, left, right), use.names = FALSE)
  c(main_usage_lines(), "",
    wrap_text("Runs a profile permutation test (Bray-Curtis dissimilarities x 100) on vegan's dune data or on your own table, prints the statistic, the p-value and the time taken, and writes the plot.",
              help_width),
    "", "options:", body, "",
    wrap_text("On a terminal a progress bar runs on standard error, under a line that names its stage: the profile test, then with --groups each level of the clustering's tree (\"clusters: level 2 of at most 6, 2 nodes\"; how many levels run depends on the tests). A bar that stops moving for long means a worker is stopped or stuck (a suspended process, a machine out of memory): press Ctrl-C and run again, with fewer --workers if memory is short. An interrupted run leaves the plot and table files as they were.",
              help_width))
}

profile_test_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  tryCatch(run_main(args), quorvelOutputError = function(e) {
    main_fail(conditionMessage(e))
  }, interrupt = function(e) {
    cat("\nprofile-test: interrupted\n", file = stderr())
    130L
  })
}

main_fail <- function(message) {
  cat(sprintf("profile-test: %s\n", message), sep = "", file = stderr())
  2L
}

# What can be checked before any package is loaded or any work is done:
# the options, --help, and the paths of the data and the plots (each
# problem is reported, not only the first). Returns the parsed options, or
# the exit status when the command is done (help printed, or an error).
main_preflight <- function(args) {
  options <- tryCatch(parse_main_args(args), error = function(e) e)
  if (inherits(options, "error")) return(main_fail(conditionMessage(options)))
  if (isTRUE(options$help)) {
    failed <- tryCatch(main_say(main_help(), "the help"),
                       quorvelOutputError = function(e) e)
    if (inherits(failed, "error")) return(main_fail(conditionMessage(failed)))
    return(0L)
  }
  problems <- character(0)
  outputs <- main_outputs(options)
  for (check in c(list(function() check_data_path(options$csv)),
                  lapply(seq_along(outputs$file), function(k) {
                    function() check_output_path(outputs$file[k], outputs$what[k])
                  }),
                  list(function() check_distinct_outputs(outputs, options$csv)))) {
    ok <- tryCatch(check(), error = function(e) e)
    if (inherits(ok, "error")) problems <- c(problems, conditionMessage(ok))
  }
  if (length(problems)) {
    for (p in problems) main_fail(p)
    return(2L)
  }
  options
}

# The check that tools/profile-test runs before installing anything: 0 when
# the run may go on, 3 when --help was answered, 2 after an error.
profile_test_check <- function(args) {
  options <- main_preflight(args)
  if (is.list(options)) 0L else if (options == 0L) 3L else options
}

main_plot_files <- function(options) {
  c(options$plot, if (options$groups) beside(options$plot, "groups"))
}

# --table's files: the groups of the samples, and the node table beside it.
main_table_files <- function(options) {
  if (!is.null(options$table)) c(options$table, beside(options$table, "nodes"))
}

# Every file the run writes, with what it is called in messages.
main_outputs <- function(options) {
  tables <- main_table_files(options)
  plots <- main_plot_files(options)
  list(file = c(plots, tables),
       what = c(rep("the plot", length(plots)), rep("the table", length(tables))))
}

run_main <- function(args) {
  options <- main_preflight(args)
  if (!is.list(options)) return(options)
  attempt <- main_attempt(main_warning_printer())

  data <- attempt(read_main_data(options$csv,
                                 sample.names = !options[["no-sample-names"]]))
  if (inherits(data, "error")) return(main_fail(conditionMessage(data)))
  # The checks profileTest() makes of the data, before anything is printed.
  checked <- attempt(check_community(
    data$x, "profileTest",
    braycurtis = identical(options$dissimilarity, "braycurtis")))
  if (inherits(checked, "error")) return(main_fail(conditionMessage(checked)))
  main_say(sprintf("data: %s (seed %d)", data$label, options$seed))

  # A progress bar where someone watches: on a terminal.
  progress <- isatty(stderr())
  if (progress) {
    restore <- main_progress_bar()
    on.exit(restore(), add = TRUE)
  }
  set.seed(options$seed)
  result <- attempt(profileTest(
    data$x, c = options$c, expected = options$expected, null = options$null,
    workers = options$workers, progress = progress,
    dissimilarity = options$dissimilarity))
  if (inherits(result, "error")) return(main_fail(conditionMessage(result)))
  groups <- NULL
  if (options$groups) {
    # The clustering starts from the seed the test started from, as
    # profileClusters() after set.seed() would: its root node's test is then
    # the profile test, which is taken as it is rather than run again.
    set.seed(options$seed)
    groups <- attempt(cluster_samples(
      data$x, c = options$c, method = options$method, alpha = options$alpha,
      adjust = options$adjust, min.size = options[["min-size"]],
      expected = options$expected,
      null = options$null, workers = options$workers, progress = progress,
      tree = NULL, dissimilarity = options$dissimilarity, root = result))
    if (inherits(groups, "error")) return(main_fail(conditionMessage(groups)))
  }

  main_say(c(utils::capture.output(print(result)),
             if (!is.null(groups)) utils::capture.output(print_main_groups(groups))))
  # The tables first: they are the numbers, which scripts read on.
  status <- write_main_tables(main_table_files(options), groups)
  if (status != 0L) return(status)
  write_main_plots(main_plot_files(options), list(result, groups), options)
}

# A function that evaluates an expression of the run with `warn` handling
# its warnings, and returns its value or the error that stopped it.
main_attempt <- function(warn) {
  function(expr) {
    tryCatch(withCallingHandlers(expr, warning = warn),
             error = function(e) e)
  }
}

# The handler of the run's warnings: each is printed once, as the
# command's own, without the name of the function that gave it, and a
# fault of the data matrix is said of "the data" (the file the user gave),
# not of an argument 'x' the user never wrote.
main_warning_printer <- function() {
  said <- character(0)
  function(w) {
    message <- main_warning_text(w)
    if (!message %in% said) {
      cat("profile-test: warning: ", message, "\n", sep = "", file = stderr())
      said <<- c(said, message)
    }
    invokeRestart("muffleWarning")
  }
}

main_warning_text <- function(w) {
  if (inherits(w, "quorvelDataWarning")) {
    verb <- switch(w$verb, has = "have", w$verb)
    return(paste("the data", verb, w$rest))
  }
  if (is.character(w$text)) w$text else conditionMessage(w)
}

# The clustering's print-out, with a word on its root node, then the group
# of each sample.
print_main_groups <- function(groups) {
  cat("\n")
  print(groups)
  if (nrow(groups$nodes)) {
    cat(sprintf("  the root node (%d) is the profile test above: the same seed and permuted copies\n",
                groups$nodes$node[1]))
  }
  cat("\ngroup of each sample:\n")
  samples <- names(groups$groups)
  if (is.null(samples)) samples <- as.character(seq_along(groups$groups))
  cat(sprintf("  %s  %d\n", formatC(samples, width = -max(nchar(samples))),
              groups$groups), sep = "")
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
  stopf("cannot write %s to standard output%s", what,
        if (length(why)) sprintf(" (%s)", why[length(why)]) else "",
        class = "quorvelOutputError")
}

# progressr draws nothing in a non-interactive R unless asked, in
# with_progress() and in each handler (which reads the setting when it is
# made): a text bar on standard error, for the calls of this run. Returns
# what puts the settings as they were.
main_progress_bar <- function() {
  bar <- progressr::handler_txtprogressbar(file = stderr(), enable = TRUE)
  old <- options(progressr.enable = TRUE, progressr.handlers = list(bar))
  function() options(old)
}

# A file beside `file`, named by `word` before its extension: where
# --groups writes the dendrogram (p.png, p-groups.png) and --table the
# node table (g.csv, g-nodes.csv).
beside <- function(file, word) {
  sub("(\\.[^./]*)?$", paste0("-", word, "\\1"), file)
}

# The options as a named list of values (the defaults for those not
# given), plus `help`. Values follow "--name value" or "--name=value"; in
# the first form a following word that starts with "--" is the next
# option, not a value.
parse_main_args <- function(args) {
  table <- main_options()
  names(table) <- vapply(table, `[[`, "", "name")
  opts <- lapply(table, `[[`, "default")
  opts$help <- FALSE
  given <- list()
  i <- 1
  while (i <= length(args)) {
    arg <- args[i]
    if (arg %in% c("-h", "--help")) {
      opts$help <- TRUE
      i <- i + 1
      next
    }
    parts <- regmatches(arg, regexec("^--([a-z][a-z-]*)(=(.*))?$", arg))[[1]]
    if (length(parts) && parts[2] == "help") stopf("--help takes no value")
    if (!length(parts) || !parts[2] %in% names(table)) {
      stopf("unknown argument '%s'; see --help", arg)
    }
    name <- parts[2]
    if (is.null(table[[name]]$value)) {
      if (nzchar(parts[3])) stopf("--%s takes no value", name)
      opts[[name]] <- TRUE
      i <- i + 1
      next
    }
    value <- if (nzchar(parts[3])) parts[4] else {
      i <- i + 1
      if (i > length(args) || startsWith(args[i], "--")) {
        stopf("--%s needs a value", name)
      }
      args[i]
    }
    # An option that takes one value takes it once: of two, which one was
    # meant is not known.
    if (!is.null(given[[name]])) {
      stopf("--%s is given twice ('%s', then '%s'); give it once", name,
            given[[name]], value)
    }
    given[[name]] <- value
    opts[name] <- list(table[[name]]$parse(value, name))
    i <- i + 1
  }
  clustering <- Filter(function(n) table[[n]]$groups, names(given))
  if (length(clustering) && !opts$groups && !opts$help) {
    stopf("%s appl%s only with --groups (the clustering); give --groups too, or leave %s out",
          word_list(paste0("--", clustering), "and"),
          if (length(clustering) == 1L) "ies" else "y",
          if (length(clustering) == 1L) paste0("--", clustering) else "them")
  }
  opts
}

parse_main_count <- function(min) {
  force(min)
  function(value, name) {
    number <- option_number(value)
    if (is.na(number) || number != round(number) || number < min ||
        number > .Machine$integer.max) {
      stopf("--%s must be a whole number of at least %d, not '%s'",
            name, min, value)
    }
    as.integer(number)
  }
}

parse_main_alpha <- function(value, name) {
  number <- option_number(value)
  if (is.na(number) || number <= 0 || number >= 1) {
    stopf("--%s must be a number between 0 and 1, not '%s'", name, value)
  }
  number
}

# A value that must be one of `choices`, written in full, as given.
parse_main_choice <- function(choices) {
  force(choices)
  function(value, name) {
    value <- parse_main_text(value, name)
    if (value %in% choices) return(value)
    distance <- utils::adist(value, choices, ignore.case = TRUE)[1, ]
    near <- choices[distance == min(distance)]
    stopf("--%s must be %s, not '%s'%s", name, or_list(choices), value,
          if (min(distance) <= 2 && length(near) == 1L) {
            sprintf("; did you mean %s?", near)
          } else "")
  }
}

parse_main_number <- function(value, name) {
  number <- option_number(value)
  if (is.na(number) || !is.finite(number)) {
    stopf("--%s must be a number, not '%s'", name, value)
  }
  number
}

# An option's value as a number, written as a decimal number (parse_decimal()
# in read-data.R): NA for anything else, such as 0x10 or 1e, that R's
# as.numeric() would read, and for a nonzero number that underflows to 0.
option_number <- function(value) {
  number <- parse_decimal(value)
  if (!is.na(number) && underflows(value, number)) NA_real_ else number
}

parse_main_text <- function(value, name) {
  if (!nzchar(value)) stopf("--%s needs a value", name)
  value
}

# A dissimilarity name: braycurtis, or a method of vegan::vegdist() as
# vegdist() reads it (match_vegdist_method()), taken by its whole name. An
# unknown name is refused here, before the data are read.
parse_main_dissimilarity <- function(value, name) {
  value <- parse_main_text(value, name)
  if (is_braycurtis(value)) return(value)
  methods <- vegdist_methods()
  found <- match_vegdist_method(value, methods)
  if (!is.na(found$name)) return(found$name)
  if (length(found$begins) > 1L) {
    stopf("--%s '%s' could stand for %s; give the whole name", name, value,
          or_list(found$begins))
  }
  stopf("--%s must be braycurtis or a method of vegan::vegdist() (%s), not '%s'%s",
        name, paste(methods, collapse = ", "), value,
        if (!is.na(found$near)) sprintf("; did you mean %s?", found$near) else "")
}

# The plot formats, by file extension, and the device that writes each.
plot_formats <- c("png", "pdf", "svg")

plot_format <- function(file) {
  ext <- regmatches(basename(file), regexpr("\\.[^.]*$", basename(file)))
  if (length(ext)) tolower(substring(ext, 2)) else ""
}

parse_main_plot <- function(value, name) {
  value <- parse_main_text(value, name)
  format <- plot_format(value)
  if (!format %in% plot_formats) {
    stopf("--%s must name a .png, .pdf or .svg file, not '%s'", name,
          value)
  }
  if (format == "svg" && !isTRUE(capabilities("cairo"))) {
    stopf("--%s: this R cannot write .svg files (it was built without cairo); use .png or .pdf",
          name)
  }
  value
}

# Refuses a path of the run's output (`what`: "the plot", "the table")
# that cannot be written: a folder, a missing folder, or one without write
# permission.
check_output_path <- function(file, what = "the plot") {
  # A symbolic link is written through: its target's folder is the one
  # written to.
  folder <- dirname(plot_target(file, what))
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
    target <- plot_target(file, "")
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

# Refuses a data path that is not a readable file (NULL: the default data).
check_data_path <- function(file) {
  if (is.null(file)) return(invisible(TRUE))
  if (dir.exists(file)) stopf("cannot read %s: it is a folder, not a file", file)
  if (!file.exists(file)) stopf("no such file: %s", file)
  if (file.access(file, 4) != 0) stopf("cannot read %s: it is not readable", file)
  invisible(TRUE)
}

parse_main_size <- function(value, name) {
  number <- option_number(value)
  if (is.na(number) || !is.finite(number) || number < 1 || number > 100) {
    stopf("--%s must be a number of inches from 1 to 100, not '%s'",
          name, value)
  }
  number
}

# No more workers than cores: more would only wait on each other (and a
# cluster of hundreds takes minutes to start before it fails).
parse_main_workers <- function(value, name) {
  workers <- parse_main_count(1)(value, name)
  # One worker needs no count of the cores (counting can be slow, or noisy:
  # parallelly 1.48 runs Slurm's scontrol where it is installed).
  if (workers == 1L) return(workers)
  cores <- main_cores()
  if (workers > cores) {
    stopf("--%s must be at most %d, the number of cores this machine has, not %d",
          name, cores, workers)
  }
  workers
}

main_cores <- function() {
  cores <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    parallel::detectCores()
  }
  cores <- suppressWarnings(as.integer(cores))
  if (length(cores) != 1 || is.na(cores) || cores < 1) 1L else cores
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
  target <- plot_target(file, what)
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
plot_target <- function(file, what = "the plot") {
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
