# How the blocks of the profile tests are dealt out as futures.
#
# Futures are sized by work, not by the number of workers a plan reports.
# A future costs a few milliseconds on local workers (multisession,
# multicore, cluster) and one to a few seconds on a job scheduler
# (future.batchtools' plans: a job is written, submitted, scheduled and
# starts an R session), which is known from the plan's class. Each future
# carries work worth at least 20 times that cost, as estimated from the
# data's shape (work_of_copy()), and a phase of all the tests that run
# together (a level of profileClusters()' tree) is dealt into at most two
# futures per worker. A test whose whole work is below that runs whole in
# one future, both phases, with other small tests of the level. Results do
# not depend on any of this: the blocks fix the streams and the tree of
# the expected profile's sum.

# The plan the tests run on: its kind ("here" for this process, "local",
# "scheduler"), a name to print, the workers it reports and what a future
# costs on it (seconds).
plan_info <- function(in_process) {
  if (in_process) {
    return(list(kind = "here", name = "sequential", workers = 1,
                cost = 0, local = TRUE))
  }
  strategy <- future::plan("next")
  classes <- class(strategy)
  workers <- quorvel_option("quorvel.workers", future::nbrOfWorkers())
  scheduler <- inherits(strategy, "batchtools")
  name <- setdiff(classes, c("FutureStrategy", "tweaked", "future",
                             "function", "multiprocess", "uniprocess",
                             "batchtools_template", "batchtools_multiprocess",
                             "batchtools"))[1]
  if (is.na(name)) name <- classes[1]
  list(kind = if (scheduler) "scheduler" else "local", name = name,
       workers = as.numeric(workers),
       cost = if (scheduler) 2 else 0.005,
       local = !scheduler || inherits(strategy, c("batchtools_local",
                                                  "batchtools_multicore")))
}

# The least work (seconds) a future carries on this plan.
least_work <- function(info) quorvel_option("quorvel.future.work", 20 * info$cost)

# Estimated seconds of one copy: permuting (a generator draw per value),
# the dissimilarities, the sort and the fixed costs of the loop. Only the
# sizing of futures depends on it.
work_of_copy <- function(n, m) {
  L <- n * (n - 1) / 2
  2e-5 + 1.5e-7 * n * m + 1e-11 * n * n * m + 3e-8 * L
}

# How many futures for `work` seconds: at least one, each worth the least
# work; one per worker once there is that much work, and two per worker
# where each would otherwise carry more than 10 s, so that a worker slower
# than the others holds them up by half a share, not a whole one. (Two per
# worker for shorter work was measured no faster on local workers: the
# second round's futures and the main session's share of their results
# cost what the half share saves.)
futures_for <- function(work, info) {
  f <- max(1, floor(work / max(least_work(info), 1e-12)))
  w <- info$workers
  if (f >= 2 * w && work / w > 10) 2 * w else if (f >= w) w else f
}

# Splits blocks 1..B into `chunks` ranges. In the expected phase
# (`align`) their ends lie on multiples of a power of two a quarter of a
# range or less: the tree nodes within a range, each a profile sent back,
# are then few. Without `begins` the ranges are near equal; with them
# (when each chunk's work can begin, in seconds, and `block` the seconds
# of a block's work) each range gets as many blocks as lets the last of
# them end soonest.
chunk_ranges <- function(B, chunks, begins = NULL, block = 0, align = TRUE) {
  chunks <- max(1, min(B, chunks))
  forced <- quorvel_option("quorvel.chunk.blocks")
  if (!is.null(forced)) {
    starts <- seq(1, B, by = max(1, as.integer(forced)))
    return(lapply(starts, function(s) s:min(B, s + forced - 1)))
  }
  span <- B / chunks
  grain <- if (align && span >= 4) 2^floor(log2(span / 4)) else 1
  if (is.null(begins) || length(begins) != chunks || !(block > 0)) {
    ends <- round(seq_len(chunks) * span / grain) * grain
  } else {
    ends <- cumsum(fill_units(ceiling(B / grain), begins, grain * block)) *
      grain
  }
  ends <- unique(pmin(B, ends))
  ends[length(ends)] <- B
  ends <- ends[ends > 0]
  starts <- c(1, ends[-length(ends)] + 1)
  keep <- starts <= ends
  Map(seq, starts[keep], ends[keep])
}

# Units of work `u` seconds each for chunks that can begin at `starts`:
# `U` units in all, as many to each as lets the last end soonest (where
# two would end together, the one that begins first takes the unit).
fill_units <- function(U, starts, u) {
  k <- length(starts)
  n <- pmax(0, floor(((U * u + sum(starts)) / k - starts) / u))
  while (sum(n) > U) {
    i <- which.max(starts + n * u)
    n[i] <- n[i] - 1
  }
  while (sum(n) < U) {
    i <- which.min(starts + (n + 1) * u)
    n[i] <- n[i] + 1
  }
  n
}

# Seconds the main session takes to launch a future whose job holds
# `bytes` (on local workers: future's own work, then sending the job).
launch_cost <- function(info, bytes) {
  if (info$kind == "scheduler") info$cost else 0.004 + 2e-9 * bytes
}

# The tasks of one round: `tests` is the list of the level's tests, `whole`
# marks those that run whole, `phase` the phase of the others.
round_tasks <- function(tests, whole, phase, info) {
  work <- vapply(seq_along(tests), function(t) {
    test <- tests[[t]]
    copies <- if (whole[t]) test$expected + test$null else
      sum(test$counts[[phase]])
    copies * test$copy_work
  }, 0)
  todo <- whole | vapply(tests, function(t) length(t$counts[[phase]]) > 0,
                         NA)
  if (phase == "null") todo <- todo & !whole
  if (!any(todo)) return(list())
  futures <- futures_for(sum(work[todo]), info)
  share <- sum(work[todo]) / futures
  # Slots in launch order: a bin of small tests run whole, or a test's
  # chunks (how many), with what launching each of their futures costs.
  slots <- list()
  bin <- integer(0)
  bin_work <- 0
  close_bin <- function() {
    if (length(bin)) {
      bytes <- sum(vapply(tests[bin], function(t) job_bytes(t, "whole"), 0))
      slots[[length(slots) + 1L]] <<- list(whole = TRUE, tests = bin,
                                           count = 1,
                                           cost = launch_cost(info, bytes))
    }
    bin <<- integer(0)
    bin_work <<- 0
  }
  for (t in which(todo)) {
    if (whole[t]) {
      bin <- c(bin, t)
      bin_work <- bin_work + work[t]
      if (bin_work >= share * 0.999) close_bin()
      next
    }
    slots[[length(slots) + 1L]] <- list(
      whole = FALSE, test = t, count = max(1, round(work[t] / share)),
      cost = launch_cost(info, job_bytes(tests[[t]], phase)))
  }
  close_bin()
  # Where every future of the round starts at once, one launched after
  # another, a chunk launched later gets less work, so that all end
  # together. Where there are more futures than workers the later ones
  # start as workers come free, and chunks are near equal.
  counts <- vapply(slots, function(x) x$count, 0)
  starts <- cumsum(rep(vapply(slots, function(x) x$cost, 0), counts))
  staggered <- info$kind != "scheduler" && sum(counts) <= info$workers
  tasks <- list()
  at <- 0
  for (slot in slots) {
    here <- at + seq_len(slot$count)
    at <- at + slot$count
    if (slot$whole) {
      tasks[[length(tasks) + 1L]] <- list(whole = TRUE, tests = slot$tests)
      next
    }
    t <- slot$test
    B <- length(tests[[t]]$counts[[phase]])
    for (blocks in chunk_ranges(B, slot$count, if (staggered) starts[here],
                                work[t] / B, align = phase == "expected")) {
      tasks[[length(tasks) + 1L]] <- list(whole = FALSE, test = t,
                                          phase = phase, blocks = blocks)
    }
  }
  tasks
}

# Bytes of a future's job for a test's phase ("whole" for both): the data
# and, in the null phase, the expected profile.
job_bytes <- function(test, phase) {
  8 * (length(test$x) + if (phase == "null") test$L else 0)
}

# The job of a chunk of `test`'s blocks `blocks` (numbered within the
# phase), starting from `seed`.
chunk_job <- function(test, phase, blocks, seed) {
  counts <- test$counts[[phase]]
  job <- list(x = test$x, c = test$c, dissimilarity = test$dissimilarity,
              phase = phase,
              counts = counts[blocks], first = blocks[1], B = length(counts),
              seed = seed)
  if (phase == "expected") {
    job$ranks <- test$ranks
    job$keep <- test$keep
  } else {
    job$average <- test$average
  }
  job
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
  fail <- function(r, e) {
    stop(sprintf("%s(): %s failed: %s", caller, sub("^quorvel: ", "", r$label),
                 conditionMessage(e)), call. = FALSE)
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
      for (k in seq_along(running)) {
        if (k > 1L && !can_take(k)) next
        done <- tryCatch(future::resolved(running[[k]]$future, timeout = 0),
                         error = function(e) TRUE)
        if (done) return(k)
      }
      # Nothing finished: once the null phase's futures are all out, merge
      # kept extremes that wait (in the expected phase results come in
      # together, and a merge, 40-80 ms, would hold up reading them or
      # launching the next future), or wait.
      if (phase != "null" || next_task <= length(tasks) ||
          !merge_waiting(tests)) Sys.sleep(poll)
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
                  args = list(chunk_job(test, phase, task$blocks, seed),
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
    taken <- taken + 1L
  }
  made
}

# Merges one test's waiting kept extremes, if any test has some.
merge_waiting <- function(tests) {
  for (test in tests) {
    if (merge_held(test)) return(TRUE)
  }
  FALSE
}

# Runs several small tests whole, one after another.
run_whole_tests <- function(tests, progress = no_progress) {
  lapply(tests, run_whole_test, progress = progress)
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
