# The command-line job: profileTest() on vegan's dune data or on a data
# file, printing the result and writing the plot. Run by
# inst/scripts/profile-test.R; profile_test_main() returns the process's
# exit status. The options are cli-options.R's, the files written
# cli-output.R's.


profile_test_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  tryCatch(run_main(args), quorvelOutputError = function(e) {
    main_fail(main_text(e))
  }, interrupt = function(e) {
    cat("\nprofile-test: interrupted\n", file = stderr())
    130L
  })
}

# The command's words for a condition, made from its fields (conditions.R),
# never from its message: a fault of an option names the option as given
# ("--alpha must be a number between 0 and 1, not '2'"), a fault of the data
# matrix is said of "the data", after the file's name (`data`) where an
# error stops the run (warnings come after the line naming the data), and
# anything else raised by a function the command calls is its text
# without that function's name.
main_text <- function(e, data = NULL) {
  if (inherits(e, c("quorvelDataError", "quorvelDataWarning")) &&
      !is.null(e$verb)) {
    return(paste0(if (!is.null(data)) paste0(data, ": "), "the data ",
                  switch(e$verb, has = "have", e$verb), " ", e$rest))
  }
  if (identical(e$caller, main_caller)) {
    if (!is.null(e$methods)) return(main_dissimilarity_text(e))
    if (inherits(e, "quorvelArgumentError")) return(main_option_text(e))
  }
  if (is.character(e$text)) e$text else conditionMessage(e)
}

main_option_text <- function(e) {
  says <- if (!is.null(e$choices)) paste("must be", or_list(e$choices)) else e$says
  not <- if (!is.null(e$given)) sprintf("'%s'", e$given) else e$not
  hint <- if (is.null(e$choices)) e$hint else if (!is.na(e$near)) {
    sprintf("did you mean %s?", e$near)
  }
  paste0(if (!is.null(e$argument)) paste0(e$argument, " "), says,
         if (!is.null(e$not)) paste0(", not ", not),
         if (!is.null(hint)) paste0("; ", hint))
}

# A dissimilarity name refused (check_dissimilarity_name()), in the
# option's words.
main_dissimilarity_text <- function(e) {
  if (length(e$begins) > 1L) {
    return(sprintf("%s '%s' could stand for %s; give the whole name",
                   e$argument, e$value, or_list(e$begins)))
  }
  sprintf("%s must be braycurtis or a method of vegan::vegdist() (%s), not '%s'%s",
          e$argument, paste(e$methods, collapse = ", "), e$value,
          if (!is.na(e$near)) sprintf("; did you mean %s?", e$near) else "")
}

# What can be checked before any package is loaded or any work is done:
# the options, --help, and the paths of the data and the plots (each
# problem is reported, not only the first). Returns the parsed options, or
# the exit status when the command is done (help printed, or an error).
main_preflight <- function(args, warn = main_warning_printer()) {
  # (Counting the cores for --workers loads parallelly, which can warn.)
  options <- tryCatch(withCallingHandlers(parse_main_args(args), warning = warn),
                      error = function(e) e)
  if (inherits(options, "error")) return(main_fail(main_text(options)))
  if (isTRUE(options$help)) {
    failed <- tryCatch(main_say(main_help(), "the help"),
                       quorvelOutputError = function(e) e)
    if (inherits(failed, "error")) return(main_fail(main_text(failed)))
    return(0L)
  }
  problems <- character(0)
  outputs <- main_outputs(options)
  plots <- main_plot_files(options)
  for (check in c(list(function() check_data_path(options$csv)),
                  # (A --plot name that ends in '/' gives the groups plot
                  # no name of its own: one line for both.)
                  lapply(if (grepl("/$", options$plot)) options$plot else plots,
                         function(file) {
                           function() check_output_path(file, "the plot")
                         }),
                  list(function() check_distinct_outputs(outputs, options$csv),
                       function() check_table_paths(main_table_files(options)),
                       function() check_plot_options(plots, options$width,
                                                     options$height, options$res)))) {
    ok <- tryCatch(check(), error = function(e) e)
    if (inherits(ok, "error")) problems <- c(problems, main_text(ok))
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
  restore_text <- text_in_utf8()
  on.exit(restore_text(), add = TRUE)
  warn <- main_warning_printer()
  options <- main_preflight(args, warn)
  if (!is.list(options)) return(options)
  attempt <- main_attempt(warn)

  data <- attempt(read_main_data(options$csv,
                                 sample.names = !options[["no-sample-names"]]))
  if (inherits(data, "error")) return(main_fail(main_text(data)))
  # The checks profileTest() makes of the data, before anything is printed.
  checked <- attempt(check_community(
    data$x, "profileTest",
    braycurtis = identical(options$dissimilarity, "braycurtis")))
  if (inherits(checked, "error")) return(main_fail(main_text(checked, options$csv)))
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
  if (inherits(result, "error")) return(main_fail(main_text(result, options$csv)))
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
    if (inherits(groups, "error")) return(main_fail(main_text(groups, options$csv)))
  }

  main_say(c(utils::capture.output(print(result)),
             if (!is.null(groups)) utils::capture.output(print_main_groups(groups))))
  write_main_outputs(main_table_files(options), main_plot_files(options),
                     list(result, groups), groups, options)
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
# not of an argument 'x' the user never wrote. A warning of a package the
# command uses (parallelly, future, ...) is printed once too, marked as
# that package's ("warning from parallelly: ...").
main_warning_printer <- function() {
  said <- character(0)
  function(w) {
    from <- warning_package(w)
    message <- paste0(if (!is.null(from)) sprintf("from %s: ", from),
                      main_text(w))
    if (!message %in% said) {
      cat("profile-test: warning", if (is.null(from)) ": " else " ", message,
          "\n", sep = "", file = stderr())
      said <<- c(said, message)
    }
    invokeRestart("muffleWarning")
  }
}

# The package a warning comes from, NULL for the command's own (and R's):
# the package of the function it names as its call, or else of the
# innermost function on the stack from a package other than R's own and
# quorvel (a warning of system2() that parallelly runs is parallelly's).
warning_package <- function(w) {
  if (inherits(w, "quorvelWarning")) return(NULL)
  r_own <- c("base", "stats", "utils", "methods", "graphics", "grDevices",
             "tools", "parallel", "compiler")
  # The package of a function: its namespace's name, "" for code outside
  # any package (the command's files sourced into a bare R).
  package_of <- function(fn) {
    env <- if (is.function(fn) && !is.null(environment(fn))) topenv(environment(fn))
    if (is.null(env) || !isNamespace(env)) "" else unname(getNamespaceName(env))
  }
  call <- conditionCall(w)
  if (is.call(call) && is.symbol(call[[1]])) {
    name <- as.character(call[[1]])
    for (ns in setdiff(loadedNamespaces(), c(r_own, "quorvel"))) {
      if (is.function(get0(name, envir = asNamespace(ns), inherits = FALSE))) return(ns)
    }
  }
  # From the signalling code outwards, past this function and the handler
  # that called it.
  for (k in rev(seq_len(max(sys.nframe() - 2L, 0L)))) {
    from <- package_of(sys.function(k))
    if (from %in% r_own) next
    return(if (from %in% c("", "quorvel")) NULL else from)
  }
  NULL
}

# The clustering's print-out (which lists each group's members), with a
# word on its root node.
print_main_groups <- function(groups) {
  cat("\n")
  print(groups)
  if (nrow(groups$nodes)) {
    cat(sprintf("  the root node (%d) is the profile test above: the same seed and permuted copies\n",
                groups$nodes$node[1]))
  }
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
  check_flag(sample.names, "sample.names", "read_main_data")
  if (is.null(csv)) {
    if (!requireNamespace("vegan", quietly = TRUE)) {
      stop_argument(main_caller, NULL, "the default data set needs the vegan package; install it or give --csv FILE")
    }
    env <- new.env()
    utils::data("dune", package = "vegan", envir = env)
    return(list(x = as.matrix(env$dune), label = "vegan's dune"))
  }
  read_samples_file(csv, sample.names = sample.names, hint = command_hint)
}
