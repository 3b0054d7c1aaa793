# How many futures the blocks of the profile tests are dealt into, and
# which blocks each carries.
#
# Futures are sized by work, not by the number of workers a plan reports.
# A future costs a few milliseconds on local workers (multisession,
# multicore, cluster). On a job scheduler (future.batchtools' plans) a job
# is written and submitted, and the session then waits the plan's
# `scheduler.latency` (1 s unless the plan sets it); the job is scheduled
# and starts an R session on its node, about 2 s more. Each future carries
# work worth at least 20 times a local future's cost, or on a scheduler 10
# times what the session spends on a job and at least 10 s (five times a
# job's start), as estimated from the data's shape (work_of_copy()). A
# phase of all the tests that run together (a level of profileClusters()'
# tree) is dealt into at most two futures per worker. A test whose whole
# work is below that runs whole in one future, both phases, with other
# small tests of the level. The option quorvel.future.work sets the least
# work in place of all this. Results do not depend on any of this: the
# blocks fix the streams and the order of the expected profile's sum.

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
  workers <- quorvel_option("quorvel.workers")
  scheduler <- inherits(strategy, "batchtools")
  name <- setdiff(classes, c("FutureStrategy", "tweaked", "future",
                             "function", "multiprocess", "uniprocess",
                             "batchtools_template", "batchtools_multiprocess",
                             "batchtools"))[1]
  if (is.na(name)) name <- classes[1]
  list(kind = if (scheduler) "scheduler" else "local", name = name,
       workers = as.numeric(workers),
       cost = if (scheduler) scheduler_cost(strategy) else 0.005,
       local = !scheduler || inherits(strategy, c("batchtools_local",
                                                  "batchtools_multicore")))
}

# Seconds the session spends on a job of a batchtools plan: the plan's
# scheduler.latency (batchtools waits that long after each submission; 1 s
# where the plan does not say, or where its future.batchtools takes no such
# argument), and about 0.15 s to write and submit it. future.batchtools
# takes it as an argument of the plan's function (0.20 and later) or as
# one of the arguments that function declares tweakable (before), which it
# passes on to batchtools.
scheduler_cost <- function(strategy) {
  latency <- formals(strategy)$scheduler.latency
  takes <- vapply(intersect(class(strategy), getNamespaceExports("future.batchtools")),
                  function(name) {
    f <- getExportedValue("future.batchtools", name)
    is.function(f) &&
      "scheduler.latency" %in% c(names(formals(f)), attr(f, "tweakable"))
  }, NA)
  if (!any(takes) || !is.numeric(latency) || length(latency) != 1L ||
      !is.finite(latency) || latency < 0) {
    latency <- 1
  }
  latency + 0.15
}

# The least work (seconds) a future carries on this plan.
least_work <- function(info) {
  quorvel_option("quorvel.future.work", info)
}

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
# than the others holds them up by half a share, not a whole one. For
# shorter work two per worker gain nothing on local workers: the second
# round's futures and the main session's share of their results cost what
# the half share saves.
futures_for <- function(work, info) {
  f <- max(1, floor(work / max(least_work(info), 1e-12)))
  w <- info$workers
  if (f >= 2 * w && work / w > 10) 2 * w else if (f >= w) w else f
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
    expected <- phase == "expected"
    for (blocks in chunk_ranges(B, slot$count, if (staggered) starts[here],
                                work[t] / B,
                                grain = if (expected) group_size(B) else 1,
                                most = if (expected) chunk_most(tests[[t]]$L, B) else Inf)) {
      tasks[[length(tasks) + 1L]] <- list(whole = FALSE, test = t,
                                          phase = phase, blocks = blocks)
    }
  }
  tasks
}

# Splits blocks 1..B into `chunks` ranges. Their ends lie on multiples of
# `grain` blocks (in the expected phase a group of the sum, engine-groups.R)
# and each holds at most `most` blocks. Without `begins` the ranges are
# near equal; with them (when each chunk's work can begin, in seconds, and
# `block` the seconds of a block's work) each range gets as many grains as
# lets the last of them end soonest.
chunk_ranges <- function(B, chunks, begins = NULL, block = 0, grain = 1,
                         most = Inf) {
  forced <- quorvel_option("quorvel.chunk.blocks")
  if (!is.null(forced)) {
    step <- ceiling(max(1, as.integer(forced)) / grain) * grain
    starts <- seq(1, B, by = step)
    return(lapply(starts, function(s) s:min(B, s + step - 1)))
  }
  units <- ceiling(B / grain)
  least <- ceiling(units / max(1, floor(most / grain)))
  wanted <- max(1, min(units, chunks))
  chunks <- max(wanted, min(units, least))
  if (is.null(begins) || length(begins) != chunks || !(block > 0)) {
    ends <- round(seq_len(chunks) * units / chunks) * grain
  } else {
    ends <- cumsum(fill_units(units, begins, grain * block)) * grain
  }
  ends <- unique(pmin(B, ends))
  ends[length(ends)] <- B
  ends <- ends[ends > 0]
  starts <- c(1, ends[-length(ends)] + 1)
  keep <- starts <= ends
  Map(seq, starts[keep], ends[keep])
}

# The most blocks a chunk of the expected phase carries for profiles of L
# pairs: it holds the sum of each of its groups until it ends (held_sums()).
chunk_most <- function(L, B) group_size(B) * held_sums(L)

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

# Bytes of a future's job for a test's phase ("whole" for both): the data
# and, in the null phase, the expected profile.
job_bytes <- function(test, phase) {
  8 * (length(test$x) + if (phase == "null") test$L else 0)
}
