# Which plan the blocks run on, and the local workers a call starts.

# Whether the current plan evaluates futures in this R session (sequential
# and other one-process plans): the blocks then run here directly.
plan_runs_here <- function() inherits(future::plan("next"), "uniprocess")

# The number of workers the blocks run on.
workers_in_use <- function() {
  if (plan_runs_here()) 1L else as.integer(future::nbrOfWorkers())
}

# Runs `code` under the plan that `workers` asks for: NULL keeps the
# user's future::plan(); a number N makes a plan of N local worker
# processes (1 runs here) for this call only; a cluster of the parallel
# package runs on that cluster. The user's plan is put back afterwards, and
# workers started here are stopped.
with_workers <- function(workers, caller, code) {
  if (is.null(workers)) return(code)
  if (inherits(workers, "cluster")) {
    old <- future::plan(future::cluster, workers = workers)
    on.exit(future::plan(old), add = TRUE)
    return(code)
  }
  workers <- check_count(workers, "workers", caller, min = 1)
  if (workers == 1L) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    return(code)
  }
  # TCP no-delay on the master's ends of the sockets too: round trips of a
  # millisecond or two instead of tens.
  sockets <- options(socketOptions = "no-delay")
  cluster <- tryCatch(parallelly::makeClusterPSOCK(workers),
                      finally = options(sockets))
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  code
}
