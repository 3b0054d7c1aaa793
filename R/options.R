# The package's options, one entry each: its name, its default where it
# is unset, the default in the words of the help page, and what the option
# means. None is needed for ordinary use. Every call site reads an option
# through quorvel_option(), which takes the default from here.
#
# The help page, man/quorvel-options.Rd, is made from this table by
# `Rscript tools/options-rd` (options_rd() below); test-options.R holds
# the installed page to the table. An option is added as one more
# `quorvel_options[["name"]] <- option_entry(...)` statement.
#
# `default` is a value, or a function computing it when the option is
# read (of what the call site passes to quorvel_option()), or NULL for an
# option that is unset unless the user sets it. `shown` and `meaning` are
# Rd text.

option_entry <- function(default, shown, meaning) {
  list(default = default, shown = shown, meaning = meaning)
}

quorvel_options <- list()

quorvel_options[["quorvel.cores"]] <- option_entry(
  default = function() parallelly::availableCores(),
  shown = "\\code{parallelly::availableCores()}, which counts what the machine, its cgroups and a scheduler's allocation leave to R",
  meaning = "The number of cores that local workers may use: \\code{workers = N} above it is capped at it, with a warning.")

quorvel_options[["quorvel.worker.timeout"]] <- option_entry(
  default = 30,
  shown = "30",
  meaning = "Seconds a worker of the current plan has to report its process when a call first asks it (a call does so the first time it runs on a plan of cluster workers). A worker that does not answer in time stops the call with what to do.")

quorvel_options[["quorvel.workers"]] <- option_entry(
  default = function() future::nbrOfWorkers(),
  shown = "\\code{future::nbrOfWorkers()}",
  meaning = "The number of workers the futures are sized for.")

# `info` is the plan's (plan_info()): what the session spends on one future
# of it (`cost`), and whether it is a job scheduler.
quorvel_options[["quorvel.future.work"]] <- option_entry(
  default = function(info) {
    if (info$kind == "scheduler") max(10 * info$cost, 10) else 20 * info$cost
  },
  shown = "0.1 s on local workers; on a job scheduler (the plans of \\pkg{future.batchtools}) ten times what the session spends on a job, which is the plan's \\code{scheduler.latency} (1 s where the plan does not set it) plus about 0.15 s, and at least 10 s, five times what a job takes to start on its node",
  meaning = "The least work, in seconds, that one future carries. A test whose whole work is less runs in one future.")

quorvel_options[["quorvel.chunk.blocks"]] <- option_entry(
  default = NULL,
  shown = "unset (futures sized by work)",
  meaning = "A fixed number of blocks (of up to 10 permuted copies) per future, in place of the sizing by work; every test is then chunked.")

quorvel_options[["quorvel.memory"]] <- option_entry(
  default = NULL,
  shown = "read from the system",
  meaning = "The machine's memory in bytes, for the estimate that refuses a run that cannot fit.")

quorvel_options[["quorvel.grid"]] <- option_entry(
  default = 16384,
  shown = "16384",
  meaning = "The number of ranks at which the envelope is kept for profiles of more pairs.")

quorvel_options[["quorvel.retries"]] <- option_entry(
  default = 2,
  shown = "2",
  meaning = "How many times the work of a future is run again when the future is lost for a reason outside that work: its worker was killed or ended, or its job on a scheduler expired or was lost with its node (a \\code{FutureError}). The work runs on a fresh future with the same random streams, so the results are the same. An error of the work itself (a dissimilarity function that fails) is not retried.")

quorvel_options[["quorvel.stopped.timeout"]] <- option_entry(
  default = 60,
  shown = "60",
  meaning = "Seconds a local worker may stay stopped (suspended, as by \\code{kill -STOP}) while it runs a future. After that it is given up on: it is ended and its work runs again on another worker (a cluster the user made stops the call with what to do instead). Meanwhile the progress display names the future and says for how long.")

# The value of option `name`, or its default where it is unset (`...` goes
# to a default computed at the call).
quorvel_option <- function(name, ...) {
  entry <- quorvel_options[[name]]
  stopifnot(!is.null(entry))
  value <- getOption(name)
  if (!is.null(value)) return(value)
  if (is.function(entry$default)) entry$default(...) else entry$default
}

# The help page's source: its lines, from the table.
options_rd <- function() {
  items <- unlist(lapply(names(quorvel_options), function(name) {
    entry <- quorvel_options[[name]]
    strwrap(sprintf("\\item{\\code{%s}}{%s Default: %s.}", name,
                    entry$meaning, entry$shown), width = 76, indent = 2,
            exdent = 4)
  }))
  c("% Made from the table in R/options.R by tools/options-rd: edit the table, not this file.",
    "\\name{quorvel-options}",
    "\\alias{quorvel-options}",
    "\\title{Options of the quorvel package}",
    "\\description{",
    "Options that change how \\code{\\link{profileTest}()} and",
    "\\code{\\link{profileClusters}()} run, not what they compute: results are the",
    "same for any setting. None is needed for ordinary use; each is unset by",
    "default and then takes the default given here. Set them with",
    "\\code{options()}.",
    "}",
    "\\section{Options}{",
    "\\describe{",
    items,
    "}",
    "}",
    "\\seealso{\\code{\\link{profileTest}}, \\code{\\link{profileClusters}}}")
}
