# The command-line job: profileTest() on vegan's dune data or on a data
# file, printing the result and writing the plot. Run by
# inst/scripts/profile-test.R; profile_test_main() returns the process's
# exit status. The options are cli-options.R's, the files written
# cli-output.R's.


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
  if (inherits(w, "quorvelDataWarning") && !is.null(w$verb)) {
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

# progressr draws nothing in a non-interactive R unless asked, in
# with_progress() and in each handler (which reads the setting when it is
# made): a text bar on standard error, for the calls of this run. Returns
# what puts the settings as they were.
main_progress_bar <- function() {
  bar <- progressr::handler_txtprogressbar(file = stderr(), enable = TRUE)
  old <- options(progressr.enable = TRUE, progressr.handlers = list(bar))
  function() options(old)
}

# How the reader's messages say that a file is read without sample names,
# or with them, in the command's words.
command_hint <- list(off = "--no-sample-names",
                     on = "without --no-sample-names")

# `sample.names = FALSE` reads a file whose first column is data, not
# sample names (as write.csv(x, row.names = FALSE) writes it): every field
# is a number and the samples are numbered 1 to n. It applies to files
# only; vegan's dune keeps its names.
read_main_data <- function(csv, sample.names = TRUE) {
  if (!is.logical(sample.names) || length(sample.names) != 1L ||
      is.na(sample.names)) {
    stopf("read_main_data(): 'sample.names' must be TRUE or FALSE")
  }
  if (is.null(csv)) {
    if (!requireNamespace("vegan", quietly = TRUE)) {
      stopf("the default data set needs the vegan package; install it or give --csv FILE")
    }
    env <- new.env()
    utils::data("dune", package = "vegan", envir = env)
    return(list(x = as.matrix(env$dune), label = "vegan's dune"))
  }
  read_samples_file(csv, sample.names = sample.names, hint = command_hint)
}
