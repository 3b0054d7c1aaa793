# The futures of a round, handed out to the workers as they come free and
# taken in as they finish: one dispatcher for the engine's chunks
# (run_futures()) and the clustering's subtrees (run_subtrees() in
# profile-clusters.R).
#
# A round is an environment (new_round()) that only the functions of this
# file write. Its fields:
#
#   workers, kind     the futures at most running at once; the plan's kind
#   caller            the function that errors name
#   tick              the progress display (no_progress without one)
#   retries, patience how often a lost future's job runs again; seconds a
#                     worker may stay stopped before it is given up on
#   running           the slots of the jobs that are out, in launch order
#   made, taken       the futures made; the results taken in
#   restart           TRUE once a future could not be launched because a
#                     worker of the plan has ended (the plan's workers are
#                     started again once nothing runs)
#   looked, shown     when the workers' processes and the display were
#                     last looked at
#
# A slot is a list: the job (list(call, seed, label)), its future (NULL
# while it waits for a launch), the attempts made, when its future was last
# heard from (launched, started, or a progress report), and the process
# and host its worker reported when it started.
#
# The four operations: round_launch() makes a slot's future,
# round_next() waits for one that can be taken in, round_take() takes its
# value (or runs its job again when its worker was lost), and
# round_cancel() cancels what is still running. drive_round() runs them
# until every job is in.

# What a future says when it starts: the process and host of its worker,
# relayed at once (future relays conditions of class immediateCondition
# while the future runs), so that the main session knows which process
# runs which job.
announce_start <- function() {
  signalCondition(structure(
    class = c("quorvelFutureStart", "immediateCondition", "condition"),
    list(message = "", call = NULL, pid = Sys.getpid(),
         host = Sys.info()[["nodename"]])))
}

# The call a future evaluates: the start announced, then the job.
announced <- function(run, ...) {
  announce_start()
  run(...)
}

new_round <- function(info, count, caller, tick = no_progress) {
  round <- new.env(parent = emptyenv())
  round$workers <- max(1, min(info$workers, count))
  round$kind <- info$kind
  round$caller <- caller
  round$tick <- tick
  round$retries <- check_count(quorvel_option("quorvel.retries"),
                               "quorvel.retries", "options", min = 0)
  round$patience <- check_finite(quorvel_option("quorvel.stopped.timeout"),
                                 "quorvel.stopped.timeout", "options")
  round$running <- list()
  round$made <- 0L
  round$taken <- 0L
  round$restart <- FALSE
  round$looked <- proc.time()[["elapsed"]]
  round$shown <- -Inf
  round
}

# Makes the future of slot `k` of the running ones. A future that cannot be
# launched because a worker of the plan has ended (future 1.31 does not
# start it again) leaves the slot waiting and the round to be restarted.
round_launch <- function(round, k) {
  slot <- round$running[[k]]
  slot$attempts <- slot$attempts + 1L
  job <- slot$job
  # The job goes inside the future's call, as its values, not as a
  # global: the cluster backends send each global in a round trip of its
  # own before the call, and hold globals to future.globals.maxSize,
  # which the expected profile of a large test passes.
  f <- tryCatch(
    future::future(as.call(c(list(announced), job$call)),
                   substitute = FALSE, globals = FALSE, packages = "quorvel",
                   seed = job$seed, label = future_label(job$label)),
    FutureError = function(e) e)
  if (inherits(f, "FutureError")) {
    check_attempts(round, slot, f)
    slot$future <- NULL
    round$restart <- TRUE
  } else {
    round$made <- round$made + 1L
    slot$future <- f
    slot$heard <- proc.time()[["elapsed"]]
    slot$pid <- slot$host <- slot$stopped <- NULL
  }
  round$running[[k]] <- slot
  invisible(round)
}

# Adds the job `job` as a new slot and launches it.
round_add <- function(round, job, index) {
  round$running[[length(round$running) + 1L]] <-
    list(job = job, index = index, future = NULL, attempts = 0L)
  round_launch(round, length(round$running))
}

# A job whose future was lost (or could not be launched) on each of its
# round$retries + 1 attempts runs no more: the call fails with the last
# reason.
check_attempts <- function(round, slot, e) {
  if (slot$attempts > round$retries) future_failed(round$caller, slot, e)
}

future_failed <- function(caller, slot, e) {
  stop_future(caller, slot$job$label, e, attempts = slot$attempts)
}

# The position in round$running of a future that has finished (or failed:
# value() then says how) and whose result can be taken in: `can_take(slot)`
# says so for any but the oldest future out (a job waiting to go out again
# does not hold the others up), and is asked again only once another
# result has been taken in. A future whose result cannot be taken in yet is
# not asked: asking reads a finished future's result into this session.
# Each is asked without waiting (by default a local future waits a while
# for its worker's answer). While nothing has finished, `idle()` may do work
# that waits (it returns FALSE when it has none), or the session waits a
# moment; the workers' processes are looked at now and then (watch_round()).
round_next <- function(round, can_take = NULL, idle = NULL) {
  poll <- if (round$kind == "scheduler") 0.5 else 0.002
  repeat {
    began <- proc.time()[["elapsed"]]
    oldest <- TRUE
    for (k in seq_along(round$running)) {
      slot <- round$running[[k]]
      if (is.null(slot$future)) next
      if (!oldest && !is.null(can_take)) {
        if (!identical(slot$checked, round$taken)) {
          slot$room <- can_take(slot)
          slot$checked <- round$taken
          round$running[[k]] <- slot
        }
        if (!slot$room) next
      }
      oldest <- FALSE
      done <- tryCatch(withCallingHandlers(
        future::resolved(slot$future, timeout = 0),
        quorvelFutureStart = function(s) heard_from(round, k, s),
        progression = function(p) heard_from(round, k, NULL)),
        error = function(e) TRUE)
      if (done) return(k)
    }
    watch_round(round)
    if (is.null(idle) || !idle()) {
      # On a scheduler, asking a future costs tens of milliseconds of this
      # session's time (its job's files are read), so the wait is at least
      # three times what asking them all took.
      asked <- proc.time()[["elapsed"]] - began
      Sys.sleep(if (round$kind == "scheduler") max(poll, 3 * asked) else poll)
    }
  }
}

heard_from <- function(round, k, start) {
  slot <- round$running[[k]]
  slot$heard <- proc.time()[["elapsed"]]
  if (!is.null(start)) {
    slot$pid <- as.integer(start$pid)
    slot$host <- as.character(start$host)
    record_worker_process(slot$pid, slot$host)
  }
  round$running[[k]] <- slot
}

# Takes in the value of slot `k`'s future: list(slot, value), or NULL where
# the future was lost for a reason outside its job (its worker killed or
# ended, a job of a scheduler expired or lost with its node: a FutureError)
# and its job was launched again, on the same seeds. An error of the job
# itself (the user's dissimilarity function failing) ends the call.
round_take <- function(round, k) {
  slot <- round$running[[k]]
  outcome <- tryCatch(list(value = future::value(slot$future)),
                      FutureError = function(e) list(lost = e),
                      error = function(e) list(error = e))
  if (!is.null(outcome$error)) future_failed(round$caller, slot, outcome$error)
  if (!is.null(outcome$lost)) {
    forget_workers()
    check_attempts(round, slot, outcome$lost)
    round$running[[k]]$future <- NULL
    if (!round$restart) round_launch(round, k)
    return(NULL)
  }
  round$running[[k]] <- NULL
  round$taken <- round$taken + 1L
  list(slot = slot, value = outcome$value)
}

# Looks, about once a second, at the processes of the running futures'
# workers on this machine (as they reported when they started): one that
# has been stopped (SIGSTOP, or a terminal's) for round$patience seconds
# is given up on: it is ended, so that its future fails and its job runs
# again elsewhere, or, where the workers are a cluster the user made, the
# call stops with what to do. With a progress display, a future that has
# not reported for 30 s (on a scheduler, whose jobs report only when they
# end: not ended for 30 s), or whose worker is stopped, is named there with
# how long, the longest first.
watch_round <- function(round) {
  now <- proc.time()[["elapsed"]]
  if (now - round$looked < 1) return(invisible())
  round$looked <- now
  words <- character(0)
  late <- numeric(0)
  for (k in seq_along(round$running)) {
    slot <- round$running[[k]]
    if (is.null(slot$future)) next
    if (!is.null(slot$pid) && has_proc() && on_this_machine(slot$host)) {
      stopped <- process_state(slot$pid) == "stopped"
      if (!stopped) {
        slot$stopped <- NULL
      } else if (is.null(slot$stopped)) {
        slot$stopped <- now
      } else if (now - slot$stopped > round$patience) {
        give_up_worker(round$caller, slot$pid, round$patience)
      }
      round$running[[k]] <- slot
    }
    label <- slot$job$label
    if (!is.null(slot$stopped)) {
      late <- c(late, now - slot$stopped + 1e6)
      words <- c(words, sprintf("%s: its worker (process %d) stopped for %s; given up on after %s",
                                label, slot$pid, seconds(now - slot$stopped),
                                seconds(round$patience)))
    } else if (now - slot$heard >= 30) {
      late <- c(late, now - slot$heard)
      words <- c(words, sprintf("%s: no report for %s", label,
                                seconds(now - slot$heard)))
    }
  }
  # The longest silent (a stopped worker first), and how many others.
  if (length(words) && now - round$shown >= 5) {
    round$shown <- now
    first <- which.max(late)
    more <- if (length(words) > 1L) {
      sprintf(" (and %s more)", count_of(length(words) - 1L, "future"))
    } else ""
    round$tick(message = paste0(words[first], more), amount = 0)
  }
  invisible()
}

seconds <- function(s) {
  if (s < 120) sprintf("%d s", as.integer(round(s))) else
    sprintf("%d min", as.integer(round(s / 60)))
}

# Cancels the round's futures that have not finished, with
# future::cancel(), which future 1.40 and later have: it interrupts a
# local worker (future starts the plan's worker again) and kills a
# scheduler's job (future.batchtools 0.30 and later). Each is then asked
# for its value, so that its backend lets go of it, within `wait` seconds
# in all: future.batchtools then removes the job's folder where the plan
# says delete = "always". Older versions of future cannot cancel: their
# futures run to their end. Neither are the workers of a cluster the user
# made cancelled, which only the user could start again.
round_cancel <- function(round, wait = 10) {
  futures <- Filter(Negate(is.null), lapply(round$running, function(s) s$future))
  round$running <- list()
  if (!length(futures) || !"cancel" %in% getNamespaceExports("future") ||
      plan_workers_are_users()) {
    return(invisible(FALSE))
  }
  cancel <- getExportedValue("future", "cancel")
  for (f in futures) try(cancel(f), silent = TRUE)
  until <- proc.time()[["elapsed"]] + wait
  for (f in futures) {
    done <- function() {
      isTRUE(tryCatch(future::resolved(f, timeout = 0), error = function(e) TRUE))
    }
    while (!done() && proc.time()[["elapsed"]] < until) Sys.sleep(0.05)
    if (done()) try(suppressWarnings(future::value(f)), silent = TRUE)
  }
  invisible(TRUE)
}

# Runs `count` jobs, at most round$workers at a time, each launched as soon
# as a worker comes free: the next job goes out as soon as any running
# future has finished, before its result is taken in, so that a worker
# slower than the others holds up only its own job. `make(i)` gives job i
# (list(call, seed, label)), `take(slot, value)` takes in a result, in any
# order. A call that ends before its futures do (one of them failed, or
# the call was interrupted) cancels the others. Where a worker of the
# plan has ended and future will not start it again, nothing more goes
# out until the running futures are in; the plan's workers are then
# started again (restart_plan_workers()) and the waiting jobs go out.
# Returns the futures made.
drive_round <- function(round, count, make, take, can_take = NULL,
                        idle = NULL) {
  on.exit(round_cancel(round), add = TRUE)
  given <- 0L
  more <- function() given < count && !round$restart
  waiting <- function() {
    all(vapply(round$running, function(s) is.null(s$future), NA))
  }
  repeat {
    if (round$restart && waiting()) {
      restart_plan_workers(round$caller)
      round$restart <- FALSE
      for (k in seq_along(round$running)) round_launch(round, k)
    }
    while (more() && length(round$running) < round$workers) {
      given <- given + 1L
      round_add(round, make(given), given)
    }
    if (!length(round$running)) break
    if (waiting()) next
    got <- round_take(round, round_next(round, can_take, idle))
    if (is.null(got)) next
    if (more()) {
      given <- given + 1L
      round_add(round, make(given), given)
    }
    take(got$slot, got$value)
    got <- NULL
  }
  round$made
}

# Runs the tasks of one round of the profile tests (round_tasks()), one
# future each. Results are taken in as they come; take_result() makes them
# the same in any order.
run_futures <- function(tasks, tests, phase, info, progress, caller) {
  round <- new_round(info, length(tasks), caller, progress)
  # On a scheduler, chunks' jobs name files that hold their test's data and
  # expected profile (shared_files()), removed when the round ends.
  shared <- if (info$kind == "scheduler") shared_files(tests, tasks, phase)
  on.exit(unlink(shared$dir, recursive = TRUE), add = TRUE)
  make <- function(i) {
    task_job(tasks[[i]], tests, phase, i, length(tasks), shared, progress)
  }
  # The expected profile's sum holds profiles of chunks that came early
  # until their neighbours come, within a bound.
  can_take <- function(slot) {
    task <- tasks[[slot$index]]
    task$whole || phase != "expected" ||
      pool_has_room(tests[[task$test]], task$blocks)
  }
  # Once the null phase's futures are all out, kept extremes that wait
  # are merged while nothing has finished (in the expected phase results
  # come in together, and a merge would hold up reading them or launching
  # the next future).
  idle <- function() {
    phase == "null" && length(round$running) + round$taken >= length(tasks) &&
      merge_waiting(tests)
  }
  take <- function(slot, value) {
    take_task(tasks[[slot$index]], value, tests, phase)
  }
  drive_round(round, length(tasks), make, take, can_take, idle)
}

# The job of task `i` of a round: what its future runs, its seed and label.
task_job <- function(task, tests, phase, i, count, shared, progress) {
  label <- task_label(task, tests, i, count, phase)
  if (task$whole) {
    bin <- lapply(tests[task$tests], function(t) as.list(t))
    return(list(call = list(run_whole_tests, bin, progress),
                seed = tests[[task$tests[1]]]$seed, label = label))
  }
  test <- tests[[task$test]]
  offset <- if (phase == "null") length(test$counts$expected) else 0
  seed <- seed_of_block(test$cursor, offset + task$blocks[1])
  list(call = list(run_chunk,
                   chunk_job(test, phase, task$blocks, seed,
                             shared$files[[task$test]]),
                   progress),
       seed = seed, label = label)
}

# The data (and in the null phase the expected profile) of the tests that
# `tasks` chunk, each written once to a file under future.batchtools'
# folder (option future.cache.path, ".future" by default), which the jobs'
# nodes share: a scheduler's job keeps what it carries in its registry,
# which batchtools writes, compressed, several times a job. Returns the
# folder and, by test, list(x, average) of the files (NULL for a test
# without chunks).
shared_files <- function(tests, tasks, phase) {
  chunked <- unique(unlist(lapply(tasks, function(t) if (!t$whole) t$test)))
  if (!length(chunked)) return(NULL)
  root <- getOption("future.cache.path",
                    Sys.getenv("R_FUTURE_CACHE_PATH", ".future"))
  dir.create(root, recursive = TRUE, showWarnings = FALSE)
  dir <- tempfile("quorvel-", tmpdir = normalizePath(root))
  dir.create(dir)
  files <- vector("list", length(tests))
  for (t in chunked) {
    at <- function(what) file.path(dir, sprintf("test-%d-%s.rds", t, what))
    saveRDS(tests[[t]]$x, at("x"), compress = FALSE)
    files[[t]] <- list(x = at("x"))
    if (phase == "null") {
      saveRDS(tests[[t]]$average, at("average"), compress = FALSE)
      files[[t]]$average <- at("average")
    }
  }
  list(dir = dir, files = files)
}

# Merges one test's waiting kept extremes, if any test has some.
merge_waiting <- function(tests) {
  for (test in tests) {
    if (merge_held(test)) return(TRUE)
  }
  FALSE
}

take_task <- function(task, value, tests, phase) {
  if (task$whole) {
    for (k in seq_along(task$tests)) {
      take_whole(tests[[task$tests[k]]], value[[k]])
    }
  } else {
    take_result(tests[[task$test]], phase, value)
  }
}

# What a task's future is called, and what a failure names.
task_label <- function(task, tests, index, count, phase) {
  what <- if (task$whole) {
    sprintf("%s (both phases)", paste(vapply(tests[task$tests],
                                             function(t) t$label, ""),
                                      collapse = ", "))
  } else {
    sprintf("%s, %s phase, blocks %d-%d", tests[[task$test]]$label, phase,
            task$blocks[1], task$blocks[length(task$blocks)])
  }
  sprintf("%s, future %d of %d", what, index, count)
}

# The future's own label: "quorvel-" and the same words with only
# letters, digits, dots, underscores and dashes, because schedulers take it
# as the job's name, which job scripts often write unquoted into a
# directive line.
future_label <- function(label) {
  paste0("quorvel-", gsub("^-|-$", "", gsub("[^A-Za-z0-9_.]+", "-", label)))
}
