# The command's options: the option table, the --help it prints, the
# parser of the command line and the checks of each option's value.
#
# Every option is one entry of main_options(): its name, the kind of value
# it takes, what it means, its default, the parser that checks and
# converts its value, and whether it belongs to the clustering of --groups
# (such an option is refused without --groups: it would change nothing).
# The parser, --help and the defaults all come from that table.
#
# tools/profile-test checks the options and answers --help (through
# profile_test_check() in cli-run.R) before it installs anything, from the
# package's R files sourced into a bare R, so the command's files (cli-*.R)
# and the reader use base R only (and parallelly when it is there, and
# vegan for the names of its dissimilarities when one is given).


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
  # Below alpha_min (checks.R) no test can give a p-value small enough.
  if (number < alpha_min) {
    stopf("--%s must be at least 1/2^31 = %s, the smallest p-value a test can give, not '%s'",
          name, format(alpha_min, digits = 7), value)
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
