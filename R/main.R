# The command-line job: profileTest() on vegan's dune data or on a CSV file,
# printing the result and writing the plot. Run by
# inst/scripts/profile-test.R; returns the process's exit status.

main_usage <- "usage: profile-test [--csv FILE] [--seed N] [--expected N] [--null N] [--workers N] [--c X] [--plot FILE]"

profile_test_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  fail <- function(message) {
    cat("profile-test: ", message, "\n", sep = "", file = stderr())
    2L
  }
  options <- tryCatch(parse_main_args(args), error = function(e) e)
  if (inherits(options, "error")) return(fail(conditionMessage(options)))
  if (isTRUE(options$help)) {
    cat(main_usage, "\n")
    return(0L)
  }
  data <- tryCatch(read_main_data(options$csv), error = function(e) e)
  if (inherits(data, "error")) return(fail(conditionMessage(data)))

  set.seed(options$seed)
  result <- tryCatch(
    profileTest(data$x, c = options$c, expected = options$expected,
                null = options$null, workers = options$workers,
                progress = interactive()),
    error = function(e) e)
  if (inherits(result, "error")) return(fail(conditionMessage(result)))

  cat(sprintf("data: %s (seed %d)\n", data$label, options$seed))
  print(result)
  ok <- tryCatch({
    grDevices::png(options$plot, width = 1400, height = 650, res = 110)
    plot(result)
    grDevices::dev.off()
    TRUE
  }, error = function(e) e)
  if (!isTRUE(ok)) return(fail(paste("cannot write the plot:", conditionMessage(ok))))
  cat(sprintf("plot: %s\n", options$plot))
  0L
}

parse_main_args <- function(args) {
  opts <- list(csv = NULL, seed = 1L, expected = 1000L, null = 999L,
               workers = 1L, c = 0, plot = "profile-test.png", help = FALSE)
  counts <- c(seed = 0, expected = 1, null = 1, workers = 1)
  i <- 1
  while (i <= length(args)) {
    arg <- args[i]
    if (arg %in% c("-h", "--help")) {
      opts$help <- TRUE
      i <- i + 1
      next
    }
    parts <- regmatches(arg, regexec("^--([a-z]+)(=(.*))?$", arg))[[1]]
    if (!length(parts) || !parts[2] %in% c(names(opts), "c")) {
      stop(sprintf("unknown argument '%s'; %s", arg, main_usage))
    }
    name <- parts[2]
    value <- if (nzchar(parts[3])) parts[4] else {
      i <- i + 1
      if (i > length(args)) stop(sprintf("--%s needs a value", name))
      args[i]
    }
    if (name %in% names(counts)) {
      number <- suppressWarnings(as.numeric(value))
      if (is.na(number) || number != round(number) || number < counts[[name]] ||
          number > .Machine$integer.max) {
        stop(sprintf("--%s must be a whole number of at least %d, not '%s'",
                     name, counts[[name]], value))
      }
      opts[[name]] <- as.integer(number)
    } else if (name == "c") {
      number <- suppressWarnings(as.numeric(value))
      if (is.na(number) || !is.finite(number)) {
        stop(sprintf("--c must be a number, not '%s'", value))
      }
      opts$c <- number
    } else {
      if (!nzchar(value)) stop(sprintf("--%s needs a value", name))
      opts[[name]] <- value
    }
    i <- i + 1
  }
  opts
}

read_main_data <- function(csv) {
  if (is.null(csv)) {
    if (!requireNamespace("vegan", quietly = TRUE)) {
      stop("the default data set needs the vegan package; install it or give --csv FILE")
    }
    env <- new.env()
    utils::data("dune", package = "vegan", envir = env)
    return(list(x = as.matrix(env$dune), label = "vegan's dune"))
  }
  if (!file.exists(csv) || dir.exists(csv)) stop(sprintf("no such file: %s", csv))
  lines <- readLines(csv, warn = FALSE)
  lines <- lines[nzchar(trimws(lines))]
  if (!length(lines)) stop(sprintf("%s is empty", csv))
  fields <- utils::count.fields(textConnection(lines), sep = ",",
                                quote = "\"", blank.lines.skip = TRUE)
  if (anyNA(fields) || any(fields != fields[1])) {
    bad <- which(is.na(fields) | fields != fields[1])[1]
    stop(sprintf("%s: line %d has %s fields but the header has %d", csv, bad,
                 if (is.na(fields[bad])) "unbalanced quotes in its" else fields[bad],
                 fields[1]))
  }
  if (fields[1] < 2) stop(sprintf("%s: needs sample names and at least one variable", csv))
  table <- utils::read.csv(textConnection(lines), check.names = FALSE,
                           colClasses = "character", strip.white = TRUE)
  values <- table[-1]
  x <- suppressWarnings(vapply(values, as.numeric, numeric(nrow(table))))
  x <- matrix(x, nrow(table), ncol(values))
  if (anyNA(x)) {
    where <- which(is.na(x), arr.ind = TRUE)[1, ]
    stop(sprintf("%s: the cell for sample '%s', variable '%s' is not a number: '%s'",
                 csv, table[[1]][where[1]], names(values)[where[2]],
                 values[[where[2]]][where[1]]))
  }
  if (nrow(x) < 3) {
    stop(sprintf("%s: needs at least 3 samples, has %d", csv, nrow(x)))
  }
  dimnames(x) <- list(table[[1]], names(values))
  list(x = x, label = csv)
}
