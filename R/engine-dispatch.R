# The futures of one round of the profile tests, handed out to the
# workers as they come free and taken in as they finish (run_futures()),
# with what each future is called.

# Runs the tasks of one round, one future each, handed out in order to
# the workers as they come free: at most one future a worker at a time,
# and the next task goes out as soon as any running future has finished,
# before its result is taken in, so that a worker that is slower than the
# others (on a shared machine some are, by half) holds up only its own
# task. Results are taken in as they come; take_result() makes them the
# same in any order.
run_futures <- function(tasks, tests, phase, info, progress, caller) {
  workers <- max(1, min(info$workers, length(tasks)))
  # How often the running futures are asked whether they are done: each
  # question costs a local worker tens of microseconds, a scheduler a look
  # at its job registry.
  poll <- if (info$kind == "scheduler") 0.5 else 0.002
  running <- list()
  made <- 0L
  # A call that ends before its futures do (one of them failed, or the
  # call was interrupted) cancels the others, so that nothing goes on
  # computing for it.
  on.exit(if (length(running)) cancel_futures(running), add = TRUE)
  # On a scheduler, chunks' jobs name files that hold their test's data and
  # expected profile (shared_files()), removed when the round ends.
  shared <- if (info$kind == "scheduler") shared_files(tests, tasks, phase)
  on.exit(unlink(shared$dir, recursive = TRUE), add = TRUE)
  fail <- function(r, e) {
    stop_future(caller, r$label, e, shown = sub("^quorvel: ", "", r$label))
  }
  # Whether a task's result could be taken in now, ahead of the oldest
  # running one: the expected profile's sum holds profiles of chunks that
  # came early until their neighbours come, within a bound. It changes
  # only when a result is taken in (`taken` counts them).
  taken <- 0L
  can_take <- function(k) {
    r <- running[[k]]
    if (!identical(r$checked, taken)) {
      r$room <- r$task$whole || phase != "expected" ||
        pool_has_room(tests[[r$task$test]], r$task$blocks)
      r$checked <- taken
      running[[k]] <<- r
    }
    r$room
  }
  # The position in `running` of a future that has finished (or failed:
  # value() then says how) and whose result can be taken in; the oldest
  # always can. A future whose result cannot be taken in yet is not asked:
  # asking reads a finished future's result into this session. Each is
  # asked without waiting: by default a local future waits 10 ms for its
  # worker's answer, so a round of 14 running ones would be looked at only
  # every 140 ms.
  finished <- function() {
    if (length(running) == 1L && phase != "null") return(1L)
    repeat {
      began <- proc.time()[["elapsed"]]
      for (k in seq_along(running)) {
        if (k > 1L && !can_take(k)) next
        done <- tryCatch(future::resolved(running[[k]]$future, timeout = 0),
                         error = function(e) TRUE)
        if (done) return(k)
      }
      # Nothing finished: once the null phase's futures are all out, merge
      # kept extremes that wait (in the expected phase results come in
      # together, and a merge, 40-80 ms, would hold up reading them or
      # launching the next future), or wait. On a scheduler, asking a
      # future costs tens of milliseconds of this session's time (its job's
      # files are read), so the wait is at least three times what asking
      # them all took: the session asks at most a quarter of the time.
      if (phase != "null" || next_task <= length(tasks) ||
          !merge_waiting(tests)) {
        asked <- proc.time()[["elapsed"]] - began
        Sys.sleep(if (info$kind == "scheduler") max(poll, 3 * asked) else poll)
      }
    }
  }
  # Hands out the next task.
  next_task <- 1L
  launch <- function() {
    i <- next_task
    next_task <<- i + 1L
    task <- tasks[[i]]
    label <- task_label(task, tests, i, length(tasks), phase)
    if (task$whole) {
      bin <- lapply(tests[task$tests], function(t) as.list(t))
      job <- list(run = run_whole_tests, args = list(bin, progress))
      seed <- tests[[task$tests[1]]]$seed
    } else {
      test <- tests[[task$test]]
      offset <- if (phase == "null") length(test$counts$expected) else 0
      seed <- seed_of_block(test$cursor, offset + task$blocks[1])
      job <- list(run = run_chunk,
                  args = list(chunk_job(test, phase, task$blocks, seed,
                                        shared$files[[task$test]]),
                              progress))
    }
    # The job goes inside the future's call, as its values, not as a
    # global: the cluster backends send each global in a round trip of its
    # own before the call (a 3 MB job then costs the main session twice as
    # long to launch), and hold globals to future.globals.maxSize, which
    # the expected profile of a large test passes.
    f <- future::future(as.call(c(list(job$run), job$args)),
                        substitute = FALSE, globals = FALSE,
                        packages = "quorvel", seed = seed,
                        label = future_label(label))
    made <<- made + 1L
    running[[length(running) + 1L]] <<- list(task = task, future = f,
                                             label = label)
  }
  while (next_task <= length(tasks) || length(running)) {
    while (next_task <= length(tasks) && length(running) < workers) launch()
    k <- finished()
    r <- running[[k]]
    value <- tryCatch(future::value(r$future), error = function(e) fail(r, e))
    running[[k]] <- NULL
    if (next_task <= length(tasks)) launch()
    take_task(r$task, value, tests, phase)
    # Let go of the result (on long profiles, sums of hundreds of MB)
    # before the next one is read.
    r <- value <- NULL
    taken <- taken + 1L
  }
  made
}

# The data (and in the null phase the expected profile) of the tests that
# `tasks` chunk, each written once to a file under future.batchtools'
# folder (option future.cache.path, ".future" by default), which the jobs'
# nodes share. A scheduler's job keeps what it carries in its registry,
# which batchtools writes, compressed, several times a job: an expected
# profile of 16 MB in each job (2000 samples) took the session seconds a
# job. Returns the folder and, by test, list(x, average) of the files
# (NULL for a test without chunks).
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

# Cancels the futures of `running` (run_futures()' list) that have not
# finished, with future::cancel(), which future 1.40 and later have: it
# interrupts a local worker (future starts the plan's worker again) and
# kills a scheduler's job (future.batchtools 0.30 and later). Each is then
# asked for its value, so that its backend lets go of it, within `wait`
# seconds in all: future.batchtools then removes the job's folder where
# the plan says delete = "always" (by default it keeps the folders of
# jobs that did not succeed). Older versions of future cannot cancel:
# their futures run to their end. Neither are the workers of a
# cluster the user made cancelled, which only the user could start again.
cancel_futures <- function(running, wait = 10) {
  if (!"cancel" %in% getNamespaceExports("future") || plan_workers_are_users()) {
    return(invisible(FALSE))
  }
  cancel <- getExportedValue("future", "cancel")
  futures <- lapply(running, function(r) r$future)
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
  sprintf("quorvel: %s, future %d of %d", what, index, count)
}

# The future's own label: the same words with only letters, digits, dots,
# underscores and dashes, because schedulers take it as the job's name,
# which job scripts often write unquoted into a directive line.
future_label <- function(label) {
  gsub("^-|-$", "", gsub("[^A-Za-z0-9_.]+", "-", label))
}
