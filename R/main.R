# The command-line job: profileTest() on vegan's dune data or on a data
# file, printing the result and writing the plot. Run by
# inst/scripts/profile-test.R; returns the process's exit status.
#
# Every option is one entry of main_options(): its name, the kind of value
# it takes, what it means, its default and the parser that checks and
# converts its value. The parser, --help and the defaults all come from
# that table.

main_option <- function(name, value, meaning, default, parse,
                        shown = format(default)) {
  list(name = name, value = value, meaning = meaning, default = default,
       parse = parse, shown = shown)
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
    main_option("workers", "N", "worker processes for the permutations",
                1L, parse_main_count(1)),
    main_option("c", "X",
                "constant added twice to every Bray-Curtis denominator",
                0, parse_main_number),
    main_option("plot", "FILE",
                "where to write the plot; its extension gives the format: .png, .pdf or .svg",
                "profile-test.png", parse_main_plot),
    main_flag("no-sample-names",
              "the data file has no sample-name column: every field of a row is a number, the header names the variables, and the samples are numbered 1 to n"),
    main_flag("groups",
              "also find which samples belong together: profile tests down a hierarchical clustering of the samples; prints each sample's group and the tested nodes, and writes the dendrogram beside the plot, as FILE-groups with the plot's extension")
  )
}

option_words <- function(option, format) {
  sprintf(format, option$name,
          if (is.null(option$value)) "" else paste0(" ", option$value))
}

main_usage <- function() {
  words <- vapply(main_options(), function(o) option_words(o, "[--%s%s]"), "")
  paste("usage: profile-test", paste(words, collapse = " "), "[--help]")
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
    text <- strwrap(r, width = 78 - width)
    c(paste0(formatC(l, width = -width), text[1]),
      if (length(text) > 1) paste0(strrep(" ", width), text[-1]))
  }, left, right), use.names = FALSE)
  c(strwrap(main_usage(), width = 78, exdent = 21), "",
    strwrap("Runs a profile permutation test (Bray-Curtis dissimilarities x 100) on vegan's dune data or on your own table, prints the statistic, the p-value and the time taken, and writes the plot.",
            width = 78),
    "", "options:", body)
}

profile_test_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  fail <- function(message) {
    cat("profile-test: ", message, "\n", sep = "", file = stderr())
    2L
  }
  options <- tryCatch(parse_main_args(args), error = function(e) e)
  if (inherits(options, "error")) return(fail(conditionMessage(options)))
  if (isTRUE(options$help)) {
    writeLines(main_help())
    return(0L)
  }
  # Found before any work, so that a bad path prints and writes nothing.
  plots <- c(options$plot, if (options$groups) groups_plot(options$plot))
  for (file in plots) {
    plot_ok <- tryCatch(check_plot_path(file), error = function(e) e)
    if (inherits(plot_ok, "error")) return(fail(conditionMessage(plot_ok)))
  }

  # Warnings about the data are printed once each, as the command's own:
  # without the name of the function that gave them, and with the data
  # for its argument 'x'.
  said <- character(0)
  warn <- function(w) {
    message <- sub("^[[:alnum:]._]+\\(\\): ", "", conditionMessage(w))
    message <- sub("^'x' has ", "the data have ", message)
    message <- sub("^'x' must ", "the data must ", message)
    if (!message %in% said) {
      cat("profile-test: warning: ", message, "\n", sep = "", file = stderr())
      said <<- c(said, message)
    }
    invokeRestart("muffleWarning")
  }
  data <- tryCatch(withCallingHandlers(read_main_data(options$csv,
                                                      sample.names = !options[["no-sample-names"]]),
                                       warning = warn),
                   error = function(e) e)
  if (inherits(data, "error")) return(fail(conditionMessage(data)))

  # A progress bar where someone watches: on a terminal.
  progress <- isatty(stderr())
  set.seed(options$seed)
  result <- tryCatch(withCallingHandlers(
    profileTest(data$x, c = options$c, expected = options$expected,
                null = options$null, workers = options$workers,
                progress = progress),
    warning = warn), error = function(e) e)
  if (inherits(result, "error")) return(fail(conditionMessage(result)))
  groups <- NULL
  if (options$groups) {
    groups <- tryCatch(withCallingHandlers(
      profileClusters(data$x, c = options$c, expected = options$expected,
                      null = options$null, workers = options$workers,
                      progress = progress),
      warning = warn), error = function(e) e)
    if (inherits(groups, "error")) return(fail(conditionMessage(groups)))
  }

  cat(sprintf("data: %s (seed %d)\n", data$label, options$seed))
  print(result)
  if (!is.null(groups)) {
    cat("\n")
    print(groups)
    cat("\ngroup of each sample:\n")
    samples <- names(groups$groups)
    if (is.null(samples)) samples <- as.character(seq_along(groups$groups))
    cat(sprintf("  %s  %d\n", formatC(samples, width = -max(nchar(samples))),
                groups$groups), sep = "")
  }
  drawn <- list(result, groups)
  for (k in seq_along(plots)) {
    ok <- tryCatch({
      open_plot_device(plots[k], wide = k == 1)
      plot(drawn[[k]])
      grDevices::dev.off()
      TRUE
    }, error = function(e) e)
    if (!isTRUE(ok)) {
      return(fail(paste("cannot write the plot:", conditionMessage(ok))))
    }
    cat(sprintf("plot: %s\n", plots[k]))
  }
  0L
}

# Where --groups writes the dendrogram: beside the plot, with "-groups"
# before its extension.
groups_plot <- function(file) {
  sub("(\\.[^./]*)?$", "-groups\\1", file)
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
  i <- 1
  while (i <= length(args)) {
    arg <- args[i]
    if (arg %in% c("-h", "--help")) {
      opts$help <- TRUE
      i <- i + 1
      next
    }
    parts <- regmatches(arg, regexec("^--([a-z][a-z-]*)(=(.*))?$", arg))[[1]]
    if (length(parts) && parts[2] == "help") stop("--help takes no value")
    if (!length(parts) || !parts[2] %in% names(table)) {
      stop(sprintf("unknown argument '%s'; see --help", arg))
    }
    name <- parts[2]
    if (is.null(table[[name]]$value)) {
      if (nzchar(parts[3])) stop(sprintf("--%s takes no value", name))
      opts[[name]] <- TRUE
      i <- i + 1
      next
    }
    value <- if (nzchar(parts[3])) parts[4] else {
      i <- i + 1
      if (i > length(args) || startsWith(args[i], "--")) {
        stop(sprintf("--%s needs a value", name))
      }
      args[i]
    }
    opts[name] <- list(table[[name]]$parse(value, name))
    i <- i + 1
  }
  opts
}

parse_main_count <- function(min) {
  force(min)
  function(value, name) {
    number <- suppressWarnings(as.numeric(value))
    if (is.na(number) || number != round(number) || number < min ||
        number > .Machine$integer.max) {
      stop(sprintf("--%s must be a whole number of at least %d, not '%s'",
                   name, min, value))
    }
    as.integer(number)
  }
}

parse_main_number <- function(value, name) {
  number <- suppressWarnings(as.numeric(value))
  if (is.na(number) || !is.finite(number)) {
    stop(sprintf("--%s must be a number, not '%s'", name, value))
  }
  number
}

parse_main_text <- function(value, name) {
  if (!nzchar(value)) stop(sprintf("--%s needs a value", name))
  value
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
    stop(sprintf("--%s must name a .png, .pdf or .svg file, not '%s'", name,
                 value))
  }
  if (format == "svg" && !isTRUE(capabilities("cairo"))) {
    stop(sprintf("--%s: this R cannot write .svg files (it was built without cairo); use .png or .pdf",
                 name))
  }
  value
}

# Refuses a plot path that cannot be written: a folder, a missing folder,
# or one (or a file) without write permission.
check_plot_path <- function(file) {
  folder <- dirname(file)
  if (dir.exists(file)) stop(sprintf("cannot write the plot to %s: it is a folder", file))
  if (!dir.exists(folder)) {
    stop(sprintf("cannot write the plot to %s: no such folder %s", file, folder))
  }
  target <- if (file.exists(file)) file else folder
  if (file.access(target, 2) != 0) {
    stop(sprintf("cannot write the plot to %s: %s is not writable", file, target))
  }
  invisible(TRUE)
}

open_plot_device <- function(file, wide = TRUE) {
  width <- if (wide) 1400 else 1100
  height <- 650
  res <- 110
  switch(plot_format(file),
         png = grDevices::png(file, width = width, height = height, res = res),
         pdf = grDevices::pdf(file, width = width / res, height = height / res),
         svg = grDevices::svg(file, width = width / res, height = height / res))
}
