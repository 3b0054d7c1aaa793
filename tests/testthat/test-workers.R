# The plans the blocks run on: the user's plan and its worker processes
# are left as they were, dead, stopped and interrupted workers of that plan
# are dealt with before work goes out, and more workers than cores are
# capped.

skip_on_os("windows")

worker_pids <- function() {
  fs <- lapply(1:12, function(i) future::future(Sys.getpid()))
  sort(unique(unlist(future::value(fs))))
}

# Waits until process `pid` is in `state` ("ended", "stopped" or "running",
# as the package reads /proc): a signal takes a moment to land on a busy
# machine. Fails the test if it has not after a minute.
await_state <- function(pid, state) {
  deadline <- Sys.time() + 60
  while (quorvel:::process_state(pid) != state) {
    if (Sys.time() > deadline) {
      fail(sprintf("process %d is not %s after a minute", pid, state))
      return(invisible(FALSE))
    }
    Sys.sleep(0.02)
  }
  invisible(TRUE)
}

# A local cluster with the process IDs its workers report, and a way to
# end it whose workers may have been killed (stopCluster() gives up at the
# first dead worker).
local_cluster <- function(n) {
  cl <- parallelly::makeClusterPSOCK(n)
  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  list(cluster = cl, pids = pids, end = function() {
    for (pid in pids) try(tools::pskill(pid, tools::SIGTERM), silent = TRUE)
    try(parallel::stopCluster(cl), silent = TRUE)
  })
}

small_test <- function(workers = NULL) {
  set.seed(5)
  x <- matrix(rpois(12 * 6, 3), 12, 6)
  set.seed(31)
  profileTest(x, expected = 20, null = 19, workers = workers,
              progress = FALSE)
}

test_that("a call with workers = N leaves the user's plan as it was, and a cluster the user made running", {
  reference <- small_test()
  # A plan on a cluster the user made: its processes are the same after
  # every kind of call.
  theirs <- local_cluster(3)
  on.exit(theirs$end(), add = TRUE)
  # (gc = FALSE as the README advises: future 1.80's cluster backend
  # otherwise runs gc() in the worker after every future.)
  old <- future::plan(future::cluster, workers = theirs$cluster, gc = FALSE)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  mine <- future::plan()
  before <- worker_pids()
  expect_identical(before, sort(theirs$pids))
  # (On a port that is free: suites that run side by side would otherwise
  # meet on the port parallel picks from the clock.)
  given <- parallel::makePSOCKcluster(2, port = parallelly::freePort())
  on.exit(parallel::stopCluster(given), add = TRUE)
  for (w in list(2, 1, NULL, given)) {
    r <- small_test(w)
    expect_identical(result_numbers(r), result_numbers(reference))
    expect_identical(worker_pids(), before)
    expect_identical(future::plan(), mine)
  }
  # A multisession plan: the same plan afterwards, with its workers
  # running. (future 1.40 and later end the workers that future started
  # for a plan whenever a plan on another cluster is set, and start new
  # ones for the next future; older versions keep the same processes.)
  future::plan(future::multisession, workers = 3)
  mine <- future::plan()
  before <- worker_pids()
  expect_length(before, 3)
  for (w in list(1, NULL)) {
    expect_identical(result_numbers(small_test(w)), result_numbers(reference))
    expect_identical(worker_pids(), before)
  }
  for (w in list(2, given)) {
    expect_identical(result_numbers(small_test(w)), result_numbers(reference))
    expect_identical(future::plan(), mine)
    expect_length(worker_pids(), 3)
  }
})

test_that("workers started for a call run in process groups of their own", {
  skip_if(!nzchar(Sys.which("setsid")), "no setsid here")
  started <- start_workers(2)
  cl <- started$cluster
  on.exit(parallel::stopCluster(cl), add = TRUE)
  groups <- unlist(parallel::clusterEvalQ(cl, {
    as.integer(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")),
                        " ")[[1]][3])
  }))
  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  mine <- as.integer(strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")),
                              " ")[[1]][3])
  # Each worker leads its own process group, apart from this session's.
  expect_identical(groups, pids)
  expect_identical(started$pids, pids)
  expect_false(mine %in% groups)
})

test_that("a killed worker of the user's plan does not break the next call", {
  skip_if_not(file.exists("/proc/self/stat"))
  reference <- small_test()
  old <- future::plan(future::multisession, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  expect_silent(small_test())
  before <- worker_pids()
  tools::pskill(before[2], tools::SIGKILL)
  await_state(before[2], "ended")
  expect_message(r <- small_test(),
                 sprintf("profileTest\\(\\): worker [0-9] of the current plan \\(process %d\\) has ended; starting the plan's workers again",
                         before[2]))
  expect_identical(result_numbers(r), result_numbers(reference))
  after <- worker_pids()
  expect_length(after, 3)
  expect_length(intersect(after, before), 0)
  # The next call runs without a word.
  expect_silent(r <- small_test())
  expect_identical(worker_pids(), after)

  # Killed before any call of this package asked the workers anything: the
  # call runs all the same.
  future::plan(future::multisession, workers = 2)
  fresh <- worker_pids()
  tools::pskill(fresh[1], tools::SIGKILL)
  await_state(fresh[1], "ended")
  r <- suppressMessages(small_test())
  expect_identical(result_numbers(r), result_numbers(reference))
  expect_false(fresh[1] %in% worker_pids())

  # A cluster of the user's own cannot be made again here: the message
  # says what to do.
  cl <- local_cluster(2)
  on.exit(cl$end(), add = TRUE)
  future::plan(future::cluster, workers = cl$cluster)
  expect_silent(small_test())
  tools::pskill(cl$pids[1], tools::SIGKILL)
  await_state(cl$pids[1], "ended")
  expect_error(small_test(),
               sprintf("profileTest\\(\\): worker 1 of the current plan \\(process %d\\) has ended; stop that cluster with parallel::stopCluster\\(\\), make a new one and set future::plan\\(\\) with it again",
                       cl$pids[1]))
  expect_error(profileClusters(matrix(rpois(40, 3), 8, 5), expected = 9,
                               null = 19, progress = FALSE),
               "profileClusters\\(\\): worker 1 of the current plan")
})

test_that("a worker of the user's plan killed during a call does not break the next", {
  skip_if_not(file.exists("/proc/self/stat"))
  set.seed(2)
  x <- matrix(rpois(60 * 30, 3), 60, 30)
  go <- function() {
    set.seed(4)
    profileTest(x, expected = 300, null = 300, progress = FALSE)
  }
  reference <- go()
  old <- future::plan(future::multisession, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  before <- worker_pids()
  system(sprintf("sleep 0.2; kill -9 %d", before[3]), wait = FALSE)
  # The call it dies in runs its chunk again (or, had it died before the
  # call began, starts the workers again), and gives the same numbers.
  first <- suppressMessages(go())
  expect_identical(result_numbers(first), result_numbers(reference))
  await_state(before[3], "ended")
  r <- withCallingHandlers(go(), message = function(m) {
    expect_match(conditionMessage(m), sprintf("(process %d) has ended; starting the plan's workers again",
                                              before[3]), fixed = TRUE)
    invokeRestart("muffleMessage")
  })
  expect_identical(result_numbers(r), result_numbers(reference))
  after <- worker_pids()
  expect_length(after, 3)
  expect_false(before[3] %in% after)
})

# A dissimilarity function whose first call in a worker process notes that
# process in the folder `mark` and then `fault`s: "kill" (the process is
# killed, as by the system or a user), "stop" (the process is stopped, as
# by kill -STOP) or "error" (an R error of the function itself). Every
# other call computes Bray-Curtis.
faulty_once <- function(mark, fault) {
  main <- Sys.getpid()
  function(y) {
    if (Sys.getpid() != main && dir.create(mark, showWarnings = FALSE)) {
      writeLines(as.character(Sys.getpid()), file.path(mark, "pid"))
      switch(fault,
             kill = tools::pskill(Sys.getpid(), tools::SIGKILL),
             stop = tools::pskill(Sys.getpid(), tools::SIGSTOP),
             error = stop("a fault in the dissimilarity"))
    }
    stats::as.dist(braycurtis(y))
  }
}
faulted <- function(mark) as.integer(readLines(file.path(mark, "pid")))

test_that("a worker killed in the middle of a call costs its chunk, not the call", {
  skip_if_not(file.exists("/proc/self/stat"))
  set.seed(6)
  x <- matrix(rpois(14 * 6, 3), 14, 6)
  go <- function(dissimilarity, workers = NULL) {
    set.seed(9)
    profileTest(x, expected = 40, null = 40, dissimilarity = dissimilarity,
                workers = workers, progress = FALSE)
  }
  bray <- function(y) stats::as.dist(braycurtis(y))
  reference <- go(bray)
  old <- options(quorvel.chunk.blocks = 1)
  on.exit(options(old), add = TRUE)
  # On the user's multisession plan (future starts its workers), and on
  # workers the call starts.
  on_plan <- function(plan, code) {
    if (plan) {
      kept <- future::plan(future::multisession, workers = 2)
      on.exit(future::plan(kept), add = TRUE)
    }
    code
  }
  for (plan in c(TRUE, FALSE)) on_plan(plan, {
    workers <- if (!plan) 2
    plain <- go(bray, workers)
    mark <- tempfile("fault")
    r <- go(faulty_once(mark, "kill"), workers)
    killed <- faulted(mark)
    await_state(killed, "ended")
    expect_identical(result_numbers(r), result_numbers(reference))
    # One future more: the lost chunk's second.
    expect_identical(r$futures, plain$futures + 1L)
    # The plan works on, on living workers.
    if (plan) expect_false(killed %in% worker_pids())
    expect_identical(result_numbers(go(bray, workers)), result_numbers(reference))
    # An error of the dissimilarity function itself is not retried: the
    # call fails as it did (a second try would have succeeded).
    expect_error(go(faulty_once(tempfile("fault"), "error"), workers),
                 "^profileTest\\(\\): the test, expected phase, blocks [0-9]+-[0-9]+, future [0-9]+ of [0-9]+ failed: .*a fault in the dissimilarity$",
                 class = "quorvelFutureError")
  })
  # Nothing is retried with quorvel.retries = 0.
  options(quorvel.retries = 0)
  on.exit(options(quorvel.retries = NULL), add = TRUE)
  expect_error(go(faulty_once(tempfile("fault"), "kill"), 2),
               "^profileTest\\(\\): the test, expected phase, blocks [0-9]+-[0-9]+, future [0-9]+ of [0-9]+ failed: ",
               class = "quorvelFutureError")
})

test_that("a worker stopped in the middle of a call is named, then given up on, and its chunk run again", {
  skip_if_not(file.exists("/proc/self/stat"))
  set.seed(6)
  x <- matrix(rpois(14 * 6, 3), 14, 6)
  go <- function(dissimilarity, progress = FALSE) {
    set.seed(9)
    profileTest(x, expected = 40, null = 40, dissimilarity = dissimilarity,
                workers = 2, progress = progress)
  }
  reference <- go(function(y) stats::as.dist(braycurtis(y)))
  old <- options(quorvel.chunk.blocks = 1, quorvel.stopped.timeout = 2,
                 progressr.enable = TRUE,
                 progressr.handlers = list(progressr::handler_void()))
  on.exit(options(old), add = TRUE)
  mark <- tempfile("fault")
  said <- character(0)
  r <- withCallingHandlers(go(faulty_once(mark, "stop"), progress = TRUE),
                           progression = function(p) {
                             said <<- c(said, paste(p$message, collapse = ""))
                           })
  stopped <- faulted(mark)
  await_state(stopped, "ended")
  expect_identical(result_numbers(r), result_numbers(reference))
  # The progress display named the future and its stopped worker.
  expect_match(said, sprintf("^the test, expected phase, blocks [0-9]+-[0-9]+, future [0-9]+ of [0-9]+: its worker \\(process %d\\) stopped for [0-9]+ s; given up on after 2 s$",
                             stopped), all = FALSE)
})

test_that("after an interrupt no worker the call started stays behind, not even a stopped one", {
  skip_if_not(file.exists("/proc/self/stat"))
  old <- options(quorvel.cores = 4)
  on.exit(options(old), add = TRUE)
  pids <- NULL
  got <- tryCatch(with_workers(4, "profileTest", {
    pids <- quorvel:::workers_state$started$pids
    tools::pskill(pids[2], tools::SIGSTOP)
    await_state(pids[2], "stopped")
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    "not interrupted"
  }), interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  expect_length(pids, 4)
  for (pid in pids) await_state(pid, "ended")
})

test_that("a stopped worker of the user's plan stops the call with what to do", {
  skip_if_not(file.exists("/proc/self/stat"))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  pids <- worker_pids()
  tools::pskill(pids[1], tools::SIGSTOP)
  on.exit(tools::pskill(pids[1], tools::SIGCONT), add = TRUE, after = FALSE)
  await_state(pids[1], "stopped")
  e <- tryCatch(small_test(), error = identity)
  expect_s3_class(e, "quorvelWorkerError")
  expect_identical(conditionMessage(e),
                   sprintf("profileTest(): a worker of the current plan (process %d) is stopped (suspended); resume it with 'kill -CONT %d', or end it and set future::plan() again",
                           pids[1], pids[1]))
  tools::pskill(pids[1], tools::SIGCONT)
  await_state(pids[1], "running")
  expect_silent(small_test())
  expect_identical(worker_pids(), pids)
})

test_that("a call interrupted on the user's plan has its workers started again by the next", {
  reference <- small_test()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  before <- worker_pids()
  # An interrupt (Ctrl-C) while the call runs on the user's workers.
  got <- tryCatch(with_workers(NULL, "profileTest", {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    "not interrupted"
  }), interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  expect_message(r <- small_test(),
                 "profileTest(): the workers of the current plan may still be waiting on an interrupted call; starting the plan's workers again",
                 fixed = TRUE)
  expect_identical(result_numbers(r), result_numbers(reference))
  after <- worker_pids()
  expect_length(intersect(after, before), 0)
  expect_silent(small_test())
})

test_that("more workers than cores are capped with a warning naming the cores", {
  cores <- options(quorvel.cores = 2)
  on.exit(options(cores), add = TRUE)
  reference <- small_test()
  expect_warning(r <- small_test(3),
                 "profileTest(): 'workers' is 3, more than the 2 cores available here; using 2",
                 fixed = TRUE)
  expect_identical(r$workers, 2L)
  expect_identical(result_numbers(r), result_numbers(reference))
  expect_warning(profileClusters(matrix(rpois(40, 3), 8, 5), expected = 9,
                                 null = 19, workers = 100, progress = FALSE),
                 "profileClusters(): 'workers' is 100, more than the 2 cores available here; using 2",
                 fixed = TRUE)
})

test_that("the command refuses more --workers than the cores available, before any work", {
  skip_if_not_installed("vegan")
  dir <- tempfile("workers")
  dir.create(dir)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  err <- tempfile()
  # parallelly::availableCores() counts 2 cores under R CMD check's limit.
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(script), "--expected", "9", "--null", "9", "--workers", "100"),
    stdout = TRUE, stderr = err, env = "_R_CHECK_LIMIT_CORES_=TRUE"))
  expect_identical(attr(out, "status"), 2L)
  # (The command's own lines: parallelly 1.48 also warns there, over
  # several lines, where Slurm's scontrol is installed but finds no
  # cluster.)
  expect_identical(own_lines(grep("^profile-test:", readLines(err), value = TRUE)),
                   "profile-test: --workers must be at most 2, the number of cores this machine has, not 100")
  expect_length(list.files(dir), 0)
})

test_that("a cluster of the user's own left by an interrupted call is to be made again", {
  cl <- parallelly::makeClusterPSOCK(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  old <- future::plan(future::cluster, workers = cl)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  got <- tryCatch(with_workers(NULL, "profileClusters", {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }), interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  # Every call says so until the plan changes.
  for (i in 1:2) {
    expect_error(small_test(),
                 "profileTest(): the workers of the current plan may still be waiting on an interrupted call; stop that cluster with parallel::stopCluster(), make a new one and set future::plan() with it again",
                 fixed = TRUE)
  }
  cl2 <- parallelly::makeClusterPSOCK(2)
  on.exit(parallel::stopCluster(cl2), add = TRUE)
  future::plan(future::cluster, workers = cl2)
  expect_silent(small_test())
})

test_that("a cluster given as workers with a killed worker stops the call with what to do", {
  skip_if_not(file.exists("/proc/self/stat"))
  cl <- local_cluster(2)
  on.exit(cl$end(), add = TRUE)
  tools::pskill(cl$pids[2], tools::SIGKILL)
  await_state(cl$pids[2], "ended")
  expect_error(small_test(cl$cluster),
               "profileTest(): worker 2 of the cluster given as 'workers' has ended; stop that cluster with parallel::stopCluster(), make a new one and pass it as 'workers'",
               fixed = TRUE)
})

test_that("a call on a batchtools plan has USER and LOGNAME set for batchtools' job listing", {
  skip_if_not_installed("future.batchtools")
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  saved <- Sys.getenv(c("USER", "LOGNAME"), unset = NA)
  on.exit({
    for (name in names(saved)) {
      if (is.na(saved[[name]])) Sys.unsetenv(name) else
        do.call(Sys.setenv, as.list(saved[name]))
    }
  }, add = TRUE)
  Sys.unsetenv(c("USER", "LOGNAME"))
  seen <- with_workers(NULL, "profileTest", Sys.getenv(c("USER", "LOGNAME")))
  expect_identical(unname(seen), rep(Sys.info()[["effective_user"]], 2))
  # Put back as they were afterwards.
  expect_identical(Sys.getenv(c("USER", "LOGNAME"), unset = NA),
                   c(USER = NA_character_, LOGNAME = NA_character_))
  # Set ones are left as they are.
  Sys.setenv(USER = "someone", LOGNAME = "someone")
  expect_identical(unname(with_workers(NULL, "profileTest", Sys.getenv("USER"))),
                   "someone")
})
