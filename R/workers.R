# Which plan the blocks run on, the local workers a call starts, and the
# state of the user's own workers before work is dealt out to them.

# Whether the current plan evaluates futures in this R session (sequential
# and other one-process plans): the blocks then run here directly.
plan_runs_here <- function() inherits(future::plan("next"), "uniprocess")

# The number of workers the blocks run on.
workers_in_use <- function() {
  if (plan_runs_here()) 1L else as.integer(future::nbrOfWorkers())
}

# What this session remembers between calls: the cluster of the user's
# plan that a call was interrupted on (its workers may have been
# interrupted with it, and then never answer the futures they were given).
workers_state <- new.env(parent = emptyenv())

# Runs `code` under the plan that `workers` asks for: NULL keeps the
# user's future::plan(); a number N makes a plan of N local worker
# processes (1 runs here) for this call only; a cluster of the parallel
# package runs on that cluster. The user's plan is put back afterwards
# without touching its workers (they keep running, the same processes),
# and workers started here are stopped.
with_workers <- function(workers, caller, code) {
  if (is.null(workers)) return(on_user_plan(caller, code))
  if (inherits(workers, "cluster")) {
    ready_workers(list(cluster = workers, own = TRUE, given = TRUE), caller)
    old <- future::plan(future::cluster, workers = workers, .cleanup = FALSE)
    on.exit(future::plan(old, .cleanup = FALSE), add = TRUE)
    return(code)
  }
  workers <- check_count(workers, "workers", caller, min = 1)
  workers <- cap_workers(workers, caller)
  if (workers == 1L) {
    old <- future::plan(future::sequential, .cleanup = FALSE)
    on.exit(future::plan(old, .cleanup = FALSE), add = TRUE)
    return(code)
  }
  cluster <- start_workers(workers)
  finished <- FALSE
  on.exit(stop_workers(cluster, finished), add = TRUE)
  old <- future::plan(future::cluster, workers = cluster, .cleanup = FALSE)
  on.exit(future::plan(old, .cleanup = FALSE), add = TRUE, after = FALSE)
  force(code)
  finished <- TRUE
  code
}

# More local workers than the cores this process may use only share those
# cores (and a large number takes long to start): capped, with a warning.
# parallelly::availableCores() counts what the machine, its cgroups and a
# scheduler's allocation leave to this process.
cap_workers <- function(workers, caller) {
  cores <- as.integer(parallelly::availableCores())
  if (workers > cores) {
    warning(sprintf("%s(): 'workers' is %d, more than the %s available here; using %d",
                    caller, workers, count_of(cores, "core"), cores),
            call. = FALSE)
    workers <- cores
  }
  workers
}

# Local worker processes, each in a session and process group of its own
# (through setsid where there is one), so that Ctrl-C at a terminal reaches
# the main R session only and leaves the workers free to be stopped. TCP
# no-delay on the master's ends of the sockets too (the workers' ends get
# it from makeClusterPSOCK()): round trips of a millisecond or two instead
# of tens.
start_workers <- function(workers) {
  sockets <- options(socketOptions = "no-delay")
  on.exit(options(sockets), add = TRUE)
  setsid <- Sys.which("setsid")
  if (nzchar(setsid)) {
    parallelly::makeClusterPSOCK(workers, rscript = c(setsid, "*"))
  } else {
    parallelly::makeClusterPSOCK(workers)
  }
}

# Workers of a call that ended normally are idle and stop when told; after
# an error or an interrupt they may still be busy with a chunk, so they are
# ended at once.
stop_workers <- function(cluster, finished) {
  if (!finished) {
    for (node in cluster) {
      pid <- node_pid(node)
      if (!is.na(pid)) try(tools::pskill(pid, tools::SIGTERM), silent = TRUE)
    }
  }
  try(parallel::stopCluster(cluster), silent = TRUE)
}

# The process ID of a worker on this machine, or NA.
node_pid <- function(node) {
  pid <- node$session_info$process$pid
  local <- identical(node$host, "localhost") ||
    isTRUE(tryCatch(parallelly::isLocalhostNode(node), error = function(e) FALSE))
  if (is.integer(pid) && length(pid) == 1L && local) pid else NA_integer_
}

# A local worker's state: "running", "ended" or "stopped" (suspended by
# SIGSTOP or a terminal), or NA where it cannot be seen.
node_state <- function(node) {
  pid <- node_pid(node)
  if (is.na(pid)) return(NA_character_)
  stat <- file.path("/proc", pid, "stat")
  if (file.exists("/proc/self/stat")) {
    line <- tryCatch(readLines(stat, n = 1L, warn = FALSE),
                     error = function(e) character(0), warning = function(w) character(0))
    if (!length(line)) return("ended")
    # The state follows the command name, which is in parentheses.
    state <- substr(sub("^.*\\) ", "", line), 1L, 1L)
    return(switch(state, Z = , X = , x = "ended", T = , t = "stopped",
                  "running"))
  }
  alive <- parallelly::isNodeAlive(node)
  if (is.na(alive)) NA_character_ else if (alive) "running" else "ended"
}

# The cluster of the current plan when it is a plan of cluster workers
# (multisession, cluster), with whether the user passed that cluster in
# (then only the user can make it again), or NULL.
plan_cluster <- function() {
  evaluator <- future::plan("next")
  if (!inherits(evaluator, "cluster")) return(NULL)
  given <- formals(evaluator)$workers
  # A future that is made but never run: it names the plan's cluster,
  # starting it if the plan has not started it yet.
  f <- tryCatch(evaluator(NULL, lazy = TRUE), error = function(e) NULL)
  cluster <- if (is.environment(f)) f$workers
  if (!inherits(cluster, "cluster")) return(NULL)
  list(cluster = cluster,
       own = inherits(given, "cluster") || is.function(given))
}

# Runs `code` on the user's plan after making sure its workers can take
# work: a worker that has ended, or a call interrupted on these workers
# before, gets the plan's workers started again (with a message); a
# stopped worker, or a cluster the user made, stops the call with a
# message that says what to do. An interrupt of `code` is remembered for
# the next call.
on_user_plan <- function(caller, code) {
  found <- plan_cluster()
  if (is.null(found)) return(code)
  found <- ready_workers(found, caller)
  withCallingHandlers(force(code), interrupt = function(i) {
    workers_state$interrupted <- found$cluster
  })
  code
}

ready_workers <- function(found, caller) {
  cluster <- found$cluster
  states <- vapply(cluster, node_state, "")
  pids <- vapply(cluster, node_pid, 0L)
  given <- isTRUE(found$given)
  which_one <- function(k) {
    sprintf("worker %d of %s (process %d)", k[1],
            if (given) "the cluster given as 'workers'" else "the current plan",
            pids[k[1]])
  }
  stopped <- which(states %in% "stopped")
  if (length(stopped)) {
    stop(sprintf("%s(): %s is stopped (suspended); resume it with 'kill -CONT %d', or end it and %s",
                 caller, which_one(stopped), pids[stopped[1]],
                 if (given) "make the cluster again" else "set future::plan() again"),
         call. = FALSE)
  }
  ended <- which(states %in% "ended")
  interrupted <- !is.null(workers_state$interrupted) &&
    identical(workers_state$interrupted, cluster)
  # Remembered for these workers only, until they are started again.
  if (!interrupted) workers_state$interrupted <- NULL
  if (!length(ended) && !interrupted) return(found)
  why <- if (length(ended)) {
    sprintf("%s has ended", which_one(ended))
  } else {
    "the workers of the current plan may still be waiting on an interrupted call"
  }
  if (found$own) {
    stop(sprintf("%s(): %s; stop that cluster with parallel::stopCluster(), make a new one and %s",
                 caller, why,
                 if (given) "pass it as 'workers'" else "set future::plan() with it again"),
         call. = FALSE)
  }
  message(sprintf("%s(): %s; starting the plan's workers again", caller, why))
  workers_state$interrupted <- NULL
  restart_plan(cluster, states)
  again <- plan_cluster()
  if (is.null(again)) {
    stop(sprintf("%s(): the workers of the current plan could not be started again; set future::plan() again",
                 caller), call. = FALSE)
  }
  again
}

# Starts the workers of the current plan again: the workers that still run
# are told to stop (and ended, as they may be busy with work nobody waits
# for), the connections to the others are closed, and setting the same
# plan again makes new workers when the next future needs them.
restart_plan <- function(cluster, states) {
  running <- which(!states %in% "ended")
  if (length(running)) {
    try(parallel::stopCluster(cluster[running]), silent = TRUE)
    for (k in running) {
      pid <- node_pid(cluster[[k]])
      if (!is.na(pid)) try(tools::pskill(pid, tools::SIGTERM), silent = TRUE)
    }
  }
  for (node in cluster) try(close(node$con), silent = TRUE)
  stack <- future::plan("list")
  future::plan(stack, .cleanup = TRUE)
  invisible()
}
