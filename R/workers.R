# Which plan the blocks run on, the local workers a call starts, and the
# state of the user's own workers before work is dealt out to them.
#
# Only the documented interfaces of future and parallelly are used here.
# What the package needs to know of a worker beyond them (its process ID,
# whether that process still runs or is stopped) it asks the worker
# itself, through a future or the parallel package, or reads from the
# operating system (/proc, where there is one).

# Whether the current plan evaluates futures in this R session (sequential
# and other one-process plans): the blocks then run here directly.
plan_runs_here <- function() inherits(future::plan("next"), "uniprocess")

# The number of workers the blocks run on.
workers_in_use <- function() {
  if (plan_runs_here()) 1L else as.integer(future::nbrOfWorkers())
}

# What this session remembers between calls about the workers of the
# user's plan:
# - `plan`: the plan (future::plan("next")) the rest was learnt on; a
#   plan set since makes the rest forgotten;
# - `workers`: the process ID and host each worker of the plan reported
#   when a call last asked (a data frame), or NULL;
# - `interrupted`: TRUE once a call on the user's plan was interrupted (its
#   workers may then still be busy with chunks nobody waits for), until
#   the plan's workers are started again;
# - `waiting`: futures that asked workers for their process ID and had no
#   answer (a stopped worker), read by a later call once they are done.
workers_state <- new.env(parent = emptyenv())

# Runs `code` under the plan that `workers` asks for: NULL keeps the
# user's future::plan(); a number N makes a plan of N local worker
# processes (1 runs here) for this call only; a cluster of the parallel
# package runs on that cluster. The user's plan is put back afterwards,
# and workers started here are stopped. (future 1.40 and later end the
# workers that future itself started for the user's plan whenever a plan
# on another cluster is set; future starts them again for the next future
# of the user's plan.)
with_workers <- function(workers, caller, code) {
  if (is.null(workers)) return(on_user_plan(caller, code))
  if (inherits(workers, "cluster")) {
    check_given_cluster(workers, caller)
    old <- use_cluster(workers)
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
  # The workers started here, in workers_state$started while the call runs
  # (restart_plan_workers() may replace them).
  workers_state$started <- start_workers(workers)
  finished <- FALSE
  on.exit({
    stop_workers(workers_state$started, finished)
    workers_state$started <- NULL
  }, add = TRUE)
  old <- use_cluster(workers_state$started$cluster)
  on.exit(future::plan(old, .cleanup = FALSE), add = TRUE, after = FALSE)
  force(code)
  finished <- TRUE
  code
}

# Sets a plan on `cluster` (without stopping the workers of the plan it
# replaces) and returns the plan it replaced. No garbage collection on the
# workers after each future: future's cluster backend (1.80) otherwise
# makes three blocking round trips and a full gc() in the worker after
# every result (bench/RESULTS.md has what that costs).
use_cluster <- function(cluster) {
  future::plan(future::cluster, workers = cluster, gc = FALSE,
               .cleanup = FALSE)
}

# The number of cores local workers may use: parallelly::availableCores()
# (what the machine, its cgroups and a scheduler's allocation leave to this
# process), or the option quorvel.cores where it is set.
cores_available <- function() {
  cores <- quorvel_option("quorvel.cores")
  check_count(cores, "quorvel.cores", "options", min = 1)
}

# More local workers than the cores this process may use only share those
# cores (and a large number takes long to start): capped, with a warning.
cap_workers <- function(workers, caller) {
  cores <- cores_available()
  if (workers > cores) {
    warn_for(caller, "'workers' is %d, more than the %s available here; using %d",
             workers, count_of(cores, "core"), cores)
    workers <- cores
  }
  workers
}

# Local worker processes, each in a session and process group of its own
# (through setsid where there is one), so that Ctrl-C at a terminal reaches
# the main R session only and leaves the workers free to be stopped. TCP
# no-delay on the master's ends of the sockets too (the workers' ends get
# it from makeClusterPSOCK()): round trips of a millisecond or two instead
# of tens. Returns the cluster and the process IDs its workers report.
start_workers <- function(workers) {
  sockets <- options(socketOptions = "no-delay")
  on.exit(options(sockets), add = TRUE)
  setsid <- Sys.which("setsid")
  cluster <- if (nzchar(setsid)) {
    parallelly::makeClusterPSOCK(workers, rscript = c(setsid, "*"))
  } else {
    parallelly::makeClusterPSOCK(workers)
  }
  pids <- tryCatch(as.integer(unlist(parallel::clusterEvalQ(cluster, Sys.getpid()))),
                   error = function(e) integer(0))
  list(cluster = cluster, pids = pids)
}

# Workers of a call that ended normally are idle and stop when told; after
# an error or an interrupt they may still be busy with a chunk, so they are
# ended at once.
# Workers that future started in place of lost ones (future 1.80 does so
# by itself) are not in the cluster object: they are ended too.
stop_workers <- function(started, finished) {
  if (!finished) end_processes(started$pids)
  try(parallel::stopCluster(started$cluster), silent = TRUE)
  end_processes(started$extra)
}

# A worker of the plan was lost during a call, and future may have
# started another in its place: what this session knows of the plan's
# workers no longer holds, and the next call asks them again.
forget_workers <- function() {
  workers_state$workers <- NULL
  invisible()
}

# Records the process a future of this call reported it runs in: one that is
# not among the workers the call started was started by future in place
# of a lost one.
record_worker_process <- function(pid, host) {
  started <- workers_state$started
  if (is.null(started) || !on_this_machine(host) || pid %in% started$pids) {
    return(invisible())
  }
  workers_state$started$extra <- union(started$extra, pid)
  invisible()
}

# A stopped process acts on SIGTERM only once it runs again, so each is
# sent SIGCONT after it: none stays behind stopped.
end_processes <- function(pids) {
  for (pid in pids[!is.na(pids)]) {
    try(tools::pskill(pid, tools::SIGTERM), silent = TRUE)
    try(tools::pskill(pid, tools::SIGCONT), silent = TRUE)
  }
}

# --- workers lost during a call -----------------------------------------

# Starts the workers of the current plan again after one of them has
# ended during a call and future cannot launch on the plan (future 1.31
# does not start a lost worker again; 1.80 does it by itself), once
# nothing runs on them: the workers this call started are replaced by as
# many new ones; the user's plan has its workers started again by setting
# it to sequential and back. A cluster the user made cannot be made again
# here: the call stops with what to do. A scheduler's jobs each start a
# process of their own: nothing to do there.
restart_plan_workers <- function(caller) {
  started <- workers_state$started
  if (!is.null(started)) {
    end_processes(c(started$pids, started$extra))
    try(parallel::stopCluster(started$cluster), silent = TRUE)
    workers_state$started <- start_workers(length(workers_state$started$cluster))
    use_cluster(workers_state$started$cluster)
    return(invisible(TRUE))
  }
  if (!inherits(future::plan("next"), "cluster")) return(invisible(FALSE))
  if (plan_workers_are_users()) {
    stop_worker(caller, "a worker of the current plan has ended; stop that cluster with parallel::stopCluster(), make a new one and set future::plan() with it again")
  }
  start_plan_again(workers_state$workers)
  invisible(TRUE)
}

# A worker on this machine whose process has been stopped for `patience`
# seconds is given up on: it is ended (its future then fails, and its job
# runs again on another worker), or, where it belongs to a cluster the
# user made, the call stops with what to do.
give_up_worker <- function(caller, pid, patience) {
  if (is.null(workers_state$started) && plan_workers_are_users()) {
    stop_worker(caller, "a worker of the current plan (process %d) has been stopped (suspended) for %g s; resume it with 'kill -CONT %d', or end it and make the cluster again",
                pid, patience, pid)
  }
  try(tools::pskill(pid, tools::SIGKILL), silent = TRUE)
  invisible()
}

# --- what the operating system says of a process ----------------------------

# Whether /proc describes this machine's processes (Linux).
has_proc <- function() file.exists("/proc/self/stat")

# A process's state from /proc: "running", "ended" or "stopped" (suspended
# by SIGSTOP or a terminal).
process_state <- function(pid) {
  line <- tryCatch(readLines(file.path("/proc", pid, "stat"), n = 1L, warn = FALSE),
                   error = function(e) character(0),
                   warning = function(w) character(0))
  if (!length(line)) return("ended")
  # The state follows the command name, which is in parentheses.
  state <- substr(sub("^.*\\) ", "", line), 1L, 1L)
  switch(state, Z = , X = , x = "ended", T = , t = "stopped", "running")
}

# The process IDs of stopped worker processes that this R session started
# on this machine. parallelly's local workers are told a file of this
# session's temporary folder to write their process ID to, so their
# command lines name that folder: a process stopped before it was ever
# asked anything is found by it.
stopped_local_workers <- function() {
  if (!has_proc()) return(integer(0))
  here <- normalizePath(tempdir(), mustWork = FALSE)
  pids <- suppressWarnings(as.integer(list.files("/proc", pattern = "^[0-9]+$")))
  pids <- pids[!is.na(pids) & pids != Sys.getpid()]
  found <- integer(0)
  for (pid in pids) {
    if (process_state(pid) != "stopped") next
    cmd <- tryCatch(readBin(file.path("/proc", pid, "cmdline"), "raw", 65536L),
                    error = function(e) raw(0), warning = function(w) raw(0))
    cmd[cmd == as.raw(0L)] <- as.raw(32L)
    if (length(cmd) && grepl(here, rawToChar(cmd), fixed = TRUE)) {
      found <- c(found, pid)
    }
  }
  found
}

# Whether a worker that reported `host` runs on this machine, so that its
# process ID can be looked up here.
on_this_machine <- function(host) host == Sys.info()[["nodename"]]

# --- the user's plan ----------------------------------------------------

# Runs `code` on the user's plan after making sure its workers can take
# work (ready_user_plan()). An interrupt of `code` is remembered for the
# next call.
on_user_plan <- function(caller, code) {
  if (!inherits(future::plan("next"), "cluster")) return(with_scheduler_user(code))
  ready_user_plan(caller)
  withCallingHandlers(force(code), interrupt = function(i) {
    workers_state$interrupted <- TRUE
  })
  code
}

# Whether the workers of the current plan are a cluster the user made (a
# cluster object, or a function that makes one, as its 'workers'): only
# the user can make those again.
plan_workers_are_users <- function() {
  given <- formals(future::plan("next"))$workers
  inherits(given, "cluster") || is.function(given)
}

# Before work goes out on a plan of cluster workers (multisession,
# cluster): a stopped worker stops the call with what to do (work sent to
# it would wait for ever); a worker that has ended since the last call, or
# a call interrupted on these workers, gets the plan's workers started
# again with a message (or, for a cluster the user made, stops the call
# with what to do). Workers are asked for their process IDs when this
# session knows none for the plan.
ready_user_plan <- function(caller) {
  # What is known holds for the plan it was learnt on only.
  if (!identical(workers_state$plan, future::plan("next"))) {
    workers_state$workers <- workers_state$interrupted <- NULL
  }
  own <- plan_workers_are_users()
  read_waiting()
  known <- workers_state$workers
  if (!is.null(known) && nrow(known) != future::nbrOfWorkers()) known <- NULL
  states <- if (!is.null(known) && has_proc()) {
    ifelse(on_this_machine(known$host), vapply(known$pid, process_state, ""), NA)
  }
  # The workers' own processes where they are known; otherwise any stopped
  # worker this session started (a few milliseconds through /proc).
  stopped <- if (is.null(known)) stopped_local_workers() else
    known$pid[states %in% "stopped"]
  if (length(stopped)) stop_for_stopped(caller, stopped[1], own)
  why <- NULL
  if (isTRUE(workers_state$interrupted)) {
    why <- "the workers of the current plan may still be waiting on an interrupted call"
  } else if (!is.null(states)) {
    ended <- which(states %in% "ended")
    if (length(ended) == nrow(known)) {
      # Every one has ended: the plan was set again, with new workers.
      known <- NULL
    } else if (length(ended)) {
      why <- sprintf("worker %d of the current plan (process %d) has ended",
                     ended[1], known$pid[ended[1]])
    }
  }
  if (is.null(why) && is.null(known)) {
    known <- tryCatch(ask_workers(caller, own), FutureError = function(e) {
      why <<- sprintf("a worker of the current plan cannot be reached (%s)",
                      conditionMessage(e))
      NULL
    })
  }
  if (!is.null(why)) {
    restart_user_plan(caller, why, own, known)
    known <- ask_workers(caller, own)
  }
  workers_state$workers <- known
  workers_state$plan <- future::plan("next")
  invisible(known)
}

stop_for_stopped <- function(caller, pid, own) {
  stop_worker(caller, "a worker of the current plan (process %d) is stopped (suspended); resume it with 'kill -CONT %d', or end it and %s",
        pid, pid,
        if (own) "make the cluster again" else "set future::plan() again")
}

# Asks every worker of the current plan for its process ID and host, one
# future each (a future goes to a worker that has none: the futures of one
# round reach every worker once). A worker that does not answer because it
# is stopped stops the call with what to do; futures still waiting are
# kept, to be read once they are done.
ask_workers <- function(caller, own) {
  count <- future::nbrOfWorkers()
  futures <- lapply(seq_len(count), function(k) {
    future::future(list(pid = Sys.getpid(), host = Sys.info()[["nodename"]]),
                   globals = FALSE, packages = character(0), seed = FALSE,
                   label = "quorvel-worker-id")
  })
  limit <- quorvel_option("quorvel.worker.timeout")
  started <- proc.time()[["elapsed"]]
  looked <- started
  repeat {
    done <- vapply(futures, function(f) isTRUE(future::resolved(f, timeout = 0)), NA)
    if (all(done)) break
    now <- proc.time()[["elapsed"]]
    # Looking through /proc costs a few milliseconds: five times a second.
    stopped <- if (now - looked > 0.2) stopped_local_workers() else integer(0)
    if (now - looked > 0.2) looked <- now
    late <- now - started > limit
    if (length(stopped) || late) {
      workers_state$waiting <- c(workers_state$waiting, futures[!done])
      if (length(stopped)) stop_for_stopped(caller, stopped[1], own)
      stop_worker(caller, "%s of the current plan did not answer within %g s (busy with other work, stopped or unreachable); try again, or %s",
            count_of(sum(!done), "worker"), limit,
            if (own) "make the cluster again" else "set future::plan() again")
    }
    Sys.sleep(0.01)
  }
  ids <- lapply(futures, future::value)
  data.frame(pid = vapply(ids, function(i) as.integer(i$pid), 0L),
             host = vapply(ids, function(i) as.character(i$host), ""),
             stringsAsFactors = FALSE)
}

# Reads the futures of an earlier call that had no answer, once they are
# done (their worker was resumed), so that their workers take work again.
read_waiting <- function() {
  waiting <- workers_state$waiting
  if (!length(waiting)) return(invisible())
  done <- vapply(waiting, function(f) {
    isTRUE(tryCatch(future::resolved(f, timeout = 0), error = function(e) TRUE))
  }, NA)
  for (f in waiting[done]) try(future::value(f), silent = TRUE)
  workers_state$waiting <- waiting[!done]
  invisible()
}

# Starts the workers of the current plan again, for the reason `why`: its
# workers on this machine that still run are ended (they may be busy with
# work nobody waits for), future stops the plan's workers when the plan is
# set to sequential, and setting the user's plan again makes new workers
# when the next future needs them. A cluster the user made cannot be made
# again here: the call stops with what to do.
restart_user_plan <- function(caller, why, own, known) {
  if (own) {
    stop_worker(caller, "%s; stop that cluster with parallel::stopCluster(), make a new one and set future::plan() with it again",
          why)
  }
  note_worker(caller, "%s; starting the plan's workers again", why)
  workers_state$interrupted <- NULL
  start_plan_again(known)
  invisible()
}

# Ends the local processes of the plan's workers that are known (`known`,
# as workers_state$workers holds them), forgets what was learnt of them,
# and has future start the plan's workers again by setting the plan to
# sequential and back.
start_plan_again <- function(known) {
  if (!is.null(known) && has_proc()) {
    end_processes(known$pid[on_this_machine(known$host)])
  }
  workers_state$workers <- NULL
  workers_state$waiting <- NULL
  stack <- future::plan("list")
  suppressWarnings(try(future::plan(future::sequential), silent = TRUE))
  future::plan(stack)
  invisible()
}

# --- a cluster passed as 'workers' ---------------------------------------

# A cluster passed in with a stopped local worker, or a worker that has
# ended, stops the call with what to do: only the user can make that
# cluster again. Each worker is asked for its process ID (one round trip;
# a worker that has ended fails it at once), after the stopped ones are
# looked for (one of them would never answer).
check_given_cluster <- function(cluster, caller) {
  stopped <- stopped_local_workers()
  if (length(stopped)) {
    stop_worker(caller, "a local worker (process %d) is stopped (suspended); resume it with 'kill -CONT %d', or end it and make the cluster again",
          stopped[1], stopped[1])
  }
  for (k in seq_along(cluster)) {
    answer <- tryCatch(parallel::clusterCall(cluster[k], Sys.getpid),
                       error = function(e) NULL)
    if (is.null(answer)) {
      stop_worker(caller, "worker %d of the cluster given as 'workers' has ended; stop that cluster with parallel::stopCluster(), make a new one and pass it as 'workers'",
            k)
    }
  }
  invisible()
}

# --- schedulers -----------------------------------------------------------

# batchtools asks Slurm for the jobs of $USER (squeue --user=$USER): with
# USER unset it finds none and takes every running job for an expired one.
# Where the plan is a batchtools plan and USER or LOGNAME is unset, both
# are set to this process's user for the call.
with_scheduler_user <- function(code) {
  if (!inherits(future::plan("next"), "batchtools")) return(code)
  unset <- c("USER", "LOGNAME")[!nzchar(Sys.getenv(c("USER", "LOGNAME")))]
  if (!length(unset)) return(code)
  user <- Sys.info()[["effective_user"]]
  if (!nzchar(user) || identical(user, "unknown")) return(code)
  values <- rep(user, length(unset))
  names(values) <- unset
  do.call(Sys.setenv, as.list(values))
  on.exit(Sys.unsetenv(unset), add = TRUE)
  code
}
