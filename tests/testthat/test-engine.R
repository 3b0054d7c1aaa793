# The permutation engine: the same numbers for any plan, worker count and
# chunking; the envelope at its ranks; futures sized by work; faults and
# runs that cannot fit.

# A function that puts the session's generator back as it is now, for
# tests that set .Random.seed themselves.
session_stream <- function() {
  old <- get0(".Random.seed", envir = globalenv())
  kind <- RNGkind()
  function() {
    RNGkind(kind[1], kind[2], kind[3])
    if (!is.null(old)) assign(".Random.seed", old, envir = globalenv())
  }
}

# Runs `code` under a plan, then puts the old plan and options back.
under_plan <- function(plan, code, ...) {
  old <- future::plan(plan, ...)
  on.exit(future::plan(old), add = TRUE)
  code
}

test_that("results are identical for any plan, worker count and chunking", {
  set.seed(31)
  short <- matrix(rpois(9 * 5, 3), 9, 5)
  # 70 samples: 2,415 pairs, with the envelope forced onto 40 ranks.
  long <- matrix(rpois(70 * 4, 2), 70, 4)
  run <- function(x, expected, null) {
    set.seed(5)
    profileTest(x, expected = expected, null = null, progress = FALSE)
  }
  for (case in list(list(short, 57, 33), list(long, 23, 11))) {
    grid <- if (identical(case[[1]], long)) 40 else NULL
    # A future's job is not a global: the globals' limit does not hold it.
    old <- options(quorvel.grid = grid, future.globals.maxSize = 1024)
    one <- do.call(run, case)
    if (!is.null(grid)) expect_length(one$ranks, 40L)
    settings <- list(
      list(workers = 2, blocks = NULL), list(workers = 3, blocks = NULL),
      list(workers = 2, blocks = 1), list(workers = 3, blocks = 2),
      list(workers = 2, blocks = 1000))
    for (s in settings) {
      options(quorvel.chunk.blocks = s$blocks)
      r <- under_plan(future::multisession, do.call(run, case),
                      workers = s$workers)
      expect_identical(result_numbers(r, "ranks"), result_numbers(one, "ranks"))
      if (!is.null(s$blocks)) expect_gt(r$futures, 1L)
    }
    options(quorvel.chunk.blocks = NULL)
    options(old)
  }
})

test_that("the expected profile's sum has the same bits in any order of chunks", {
  set.seed(36)
  # 150 blocks: groups of 3 (50 groups), the last of them whole.
  # 131 blocks: groups of 3, the last group of 2.
  for (B in c(150, 131, 5)) {
    g <- quorvel:::group_size(B)
    block_sums <- lapply(seq_len(B), function(i) runif(5) * 10^runif(5, -8, 8))
    # By hand: each group's block sums added in order, then the groups in order.
    starts <- seq(1, B, by = g)
    groups <- lapply(starts, function(s) Reduce(`+`, block_sums[s:min(B, s + g - 1)]))
    total <- Reduce(`+`, groups)
    expect_lte(length(groups), 64L)
    part <- function(j, sum = groups[[j]]) list(group = j, sum = sum)
    for (k in 1:20) {
      pool <- quorvel:::empty_pool()
      for (j in sample(length(groups))) pool <- quorvel:::add_part(pool, part(j))
      expect_true(quorvel:::pool_done(pool, B))
      expect_identical(pool$total, total)
      expect_length(pool$early, 0L)
    }
    # A chunk from the first group sends the total over its groups.
    if (length(groups) >= 3) {
      pool <- quorvel:::add_part(quorvel:::empty_pool(), part(3))
      pool <- quorvel:::add_part(pool, list(group = 2, total = TRUE,
                                            sum = groups[[1]] + groups[[2]]))
      for (j in rev(seq_along(groups))[seq_len(length(groups) - 3)]) {
        pool <- quorvel:::add_part(pool, part(j))
      }
      expect_identical(pool$total, total)
    }
  }
})

test_that("chunks taken in early hold no more of the sum than the bound", {
  # 128 blocks: groups of 2.
  test <- list2env(list(counts = list(expected = rep(10L, 128)),
                        pool = quorvel:::empty_pool(), pool_cap = 2))
  take <- function(blocks) {
    for (j in unique(quorvel:::group_of(blocks, 128))) {
      test$pool <- quorvel:::add_part(test$pool, list(group = j, sum = j))
    }
  }
  room <- function(blocks) quorvel:::pool_has_room(test, blocks)
  # A chunk from the start, or the next group, always goes in.
  expect_true(room(1:4))
  expect_true(room(9:12))
  take(9:12)
  # Two groups wait; a third would pass the bound.
  expect_false(room(13:14))
  expect_true(room(1:2))
  take(1:2)
  expect_true(room(3:8))
  take(3:8)
  expect_equal(test$pool$done, 6)
  expect_length(test$pool$early, 0L)
})

test_that("chunks' kept extremes wait to be merged within a bound, and merge exactly", {
  G <- 1e5
  q <- 6
  # A chunk's kept extremes: G rows of q sorted values on each side, 9.6 MB.
  sets <- function(shift) {
    rows <- matrix(rep(seq_len(q), each = G), G, q) + shift
    list(low = rows, high = -rows[, q:1])
  }
  test <- list2env(list(counts = list(expected = rep(10L, 4)), L = 100,
                        pool = quorvel:::empty_pool(), keep = c(q, q),
                        sets = quorvel:::no_sets(G), held = list(),
                        held_cap = 16e6))
  take <- function(shift) {
    quorvel:::take_result(test, "expected", list(parts = list(),
                                                 sets = sets(shift)))
  }
  take(0.5)
  expect_length(test$held, 1L)
  # A second would pass 16 MB: the first is merged as the second comes.
  take(0)
  expect_length(test$held, 1L)
  expect_identical(ncol(test$sets$low), as.integer(q))
  take(0.25)
  expect_true(quorvel:::merge_waiting(list(test)))
  while (quorvel:::merge_waiting(list(test))) NULL
  expect_length(test$held, 0L)
  expect_false(quorvel:::merge_waiting(list(test)))
  # The q smallest of 1..6, 1.25..6.25 and 1.5..6.5 at every rank.
  want <- sort(c(1:q, 1:q + 0.25, 1:q + 0.5))[seq_len(q)]
  expect_identical(test$sets$low[c(1, G), ], rbind(want, want, deparse.level = 0))
})

test_that("futures launched later get less work where all start at once", {
  set.seed(37)
  x <- matrix(rpois(50 * 20, 3), 50, 20)
  test <- quorvel:::new_test(x, 0, NULL, 999, 999, quorvel:::call_stream(),
                             "the test")
  local <- list(kind = "local", workers = 8, cost = 0.005)
  # Every future worth its work here: one per worker.
  old <- options(quorvel.future.work = 1e-9)
  on.exit(options(old))
  cover <- function(tasks, B) {
    blocks <- unlist(lapply(tasks, function(t) t$blocks))
    expect_identical(blocks, seq_len(B))
    lengths(lapply(tasks, function(t) t$blocks))
  }
  B <- length(test$counts$null)
  sizes <- cover(quorvel:::round_tasks(list(test), FALSE, "null", local), B)
  expect_length(sizes, 8L)
  expect_true(all(diff(sizes) <= 0) && sizes[1] > sizes[8])
  # Scheduler jobs, and more futures than workers: near equal.
  slurm <- list(kind = "scheduler", workers = 8, cost = 2e-4)
  sizes <- cover(quorvel:::round_tasks(list(test), FALSE, "null", slurm), B)
  expect_lte(diff(range(sizes)), 1L)
  # Two futures a worker where each carries more than 10 s: the second
  # round starts as workers come free.
  test$copy_work <- 1
  local$workers <- 3
  sizes <- cover(quorvel:::round_tasks(list(test), FALSE, "null", local), B)
  expect_length(sizes, 6L)
  expect_lte(diff(range(sizes)), 1L)
})

test_that("the envelope is quantile()'s at every rank it reports", {
  set.seed(32)
  x <- matrix(rpois(40 * 3, 2), 40, 3)
  restore <- session_stream()
  on.exit(restore(), add = TRUE)
  old <- options(quorvel.grid = 17)
  on.exit(options(old), add = TRUE)
  set.seed(9)
  r <- profileTest(x, expected = 61, null = 2, progress = FALSE)
  L <- 40 * 39 / 2
  expect_identical(r$ranks[c(1, 17)], c(1L, as.integer(L)))
  expect_length(r$ranks, 17L)
  expect_identical(dim(r$envelope), c(2L, 17L))
  # Every copy's profile, from the blocks' substreams.
  stream <- r$seed
  copies <- list()
  for (count in c(rep(10, 6), 1)) {
    stream <- parallel::nextRNGSubStream(stream)
    assign(".Random.seed", stream, envir = globalenv())
    for (i in seq_len(count)) {
      d <- braycurtis(columnPermuter(x))
      copies[[length(copies) + 1L]] <- sort(d[lower.tri(d)])
    }
  }
  values <- do.call(rbind, copies)
  want <- apply(values[, r$ranks], 2, stats::quantile,
                probs = c(0.025, 0.975), names = FALSE)
  expect_identical(unname(r$envelope), want)
  # The expected profile still covers every rank.
  expect_length(r$expected, L)
})

test_that("futures are sized by work, not by the workers a plan reports", {
  set.seed(33)
  x <- matrix(rpois(12 * 6, 3), 12, 6)
  run <- function(...) {
    set.seed(2)
    profileTest(x, expected = 199, null = 199, progress = FALSE)
  }
  seq_result <- run()
  old <- options(quorvel.workers = 100)
  on.exit(options(old))
  # A plan that reports 100 workers: small work runs whole in one future.
  r <- under_plan(future::multisession, run(), workers = 2)
  expect_identical(r$futures, 1L)
  expect_identical(result_numbers(r, "ranks"), result_numbers(seq_result, "ranks"))
  expect_output(print(r), "on 2 workers \\(multisession\\), 1 future")
  # With every future worth its work, one per worker a phase (the work is
  # short), never more than the blocks.
  options(quorvel.future.work = 1e-9)
  r <- under_plan(future::multisession, run(), workers = 2)
  expect_identical(r$futures, 40L)
  # At most one per worker a phase: here a block's work is a third of a
  # millisecond, so the third future of a phase, launched 8 ms after the
  # first, would start after the other two had ended, and gets no blocks.
  options(quorvel.workers = 3)
  r <- under_plan(future::multisession, run(), workers = 2)
  expect_identical(r$futures, 4L)
  expect_identical(result_numbers(r, "ranks"), result_numbers(seq_result, "ranks"))
  # A level of profileClusters() shares its futures.
  options(quorvel.future.work = NULL, quorvel.workers = 100)
  set.seed(4)
  a <- matrix(rpois(8 * 6, rep(c(20, 1), each = 3)), 8, 6, byrow = TRUE)
  b <- matrix(rpois(8 * 6, rep(c(1, 20), each = 3)), 8, 6, byrow = TRUE)
  set.seed(3)
  cl <- under_plan(future::multisession,
                   profileClusters(rbind(a, b), expected = 49, null = 49,
                                   progress = FALSE), workers = 2)
  # The root and its two children: the root's whole subtree is less work
  # than a future carries, so all three are tested in one.
  expect_identical(cl$nodes$size, c(16L, 8L, 8L))
  expect_identical(cl$futures, 1L)
  expect_output(print(cl), "3 nodes tested, 49 \\+ 49 permutations each; time [0-9.]+ s on 2 workers \\(multisession\\), 1 future\\n")
  # Futures that carry more than the root's test but less than its
  # subtree's: the root in one, then its two children (a level of small
  # tests) together in another.
  copies <- 49 + 49
  w16 <- quorvel:::work_of_copy(16, 6)
  w8 <- quorvel:::work_of_copy(8, 6)
  options(quorvel.future.work = copies * (w16 + 1.5 * w8))
  set.seed(3)
  levels <- under_plan(future::multisession,
                       profileClusters(rbind(a, b), expected = 49, null = 49,
                                       progress = FALSE), workers = 2)
  expect_identical(levels$futures, 2L)
  expect_identical(levels$nodes, cl$nodes)
  expect_identical(levels$groups, cl$groups)
})

test_that("a worker that dies names its future and test", {
  set.seed(34)
  x <- matrix(rpois(10 * 5, 3), 10, 5)
  main <- Sys.getpid()
  living <- function(y) {
    d <- braycurtis(y)
    d[lower.tri(d)]
  }
  dying <- function(y) {
    if (Sys.getpid() != main) tools::pskill(Sys.getpid(), tools::SIGKILL)
    living(y)
  }
  old <- options(quorvel.chunk.blocks = 1)
  on.exit(options(old))
  run <- function(dissimilarity) {
    under_plan(future::multisession, workers = 2,
               quorvel:::run_profile_tests(list(x), 0, 20, 20,
                                           list(quorvel:::call_stream()),
                                           FALSE, dissimilarity = dissimilarity))
  }
  # The same run with workers that live, as the measure of this machine's
  # speed (a memory checker makes everything many times slower).
  whole <- system.time(run(living))[["elapsed"]]
  started <- proc.time()[["elapsed"]]
  # Both workers die; whichever future is seen first is the one named.
  expect_error(
    run(dying),
    "^profileTest\\(\\): the test, expected phase, blocks (1-1, future 1|2-2, future 2) of 2 failed: ",
    class = "quorvelFutureError")
  # Found at once, not after a time-out.
  expect_lt(proc.time()[["elapsed"]] - started, 5 * whole + 10)
  expect_identical(class(future::plan())[2], "sequential")
})

test_that("futures on a job scheduler are sized from the plan's latency", {
  skip_if_not_installed("future.batchtools")
  template <- system.file("templates", "slurm.tmpl", package = "quorvel")
  takes <- "scheduler.latency" %in% c(names(formals(future.batchtools::batchtools_slurm)),
                                      attr(future.batchtools::batchtools_slurm, "tweakable"))
  cases <- list(
    # latency set, the least work a future carries, how many futures for
    # 128 s of work on the plan's 100 workers
    list(latency = NULL, least = 11.5, futures = 11),
    list(latency = 0.1, least = if (takes) 10 else 11.5, futures = if (takes) 12 else 11),
    list(latency = 3, least = if (takes) 31.5 else 11.5, futures = if (takes) 4 else 11))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  kept <- options(quorvel.future.work = NULL, quorvel.workers = NULL)
  on.exit(options(kept), add = TRUE)
  for (case in cases) {
    suppressWarnings(do.call(future::plan, c(list(future.batchtools::batchtools_slurm,
                                                  template = template),
                                             if (!is.null(case$latency)) list(scheduler.latency = case$latency))))
    info <- quorvel:::plan_info(FALSE)
    expect_identical(info$kind, "scheduler")
    expect_equal(quorvel:::least_work(info), case$least)
    expect_equal(quorvel:::futures_for(128, info), case$futures)
  }
  # The option overrides it.
  options(quorvel.future.work = 2)
  expect_equal(quorvel:::least_work(quorvel:::plan_info(FALSE)), 2)
})

test_that("on a job scheduler chunks read their data from shared files", {
  # Chunks run here set the session's .Random.seed to their streams.
  restore <- session_stream()
  on.exit(restore(), add = TRUE)
  set.seed(38)
  x <- matrix(rpois(12 * 5, 3), 12, 5)
  cache <- tempfile("cache")
  old <- options(future.cache.path = cache)
  on.exit(options(old), add = TRUE)
  test <- quorvel:::new_test(x, 0, NULL, 20, 20, quorvel:::call_stream(), "the test")
  test$average <- matrix(test$observed, 1L)
  seed <- quorvel:::seed_of_block(test$cursor, 1)
  for (phase in c("expected", "null")) {
    tasks <- list(list(whole = FALSE, test = 1L, phase = phase, blocks = 1:2))
    shared <- quorvel:::shared_files(list(test), tasks, phase)
    files <- shared$files[[1]]
    # Written under the cache folder; the job names them, not the data.
    expect_identical(dirname(shared$dir), normalizePath(cache))
    job <- quorvel:::chunk_job(test, phase, 1:2, seed, files)
    expect_null(job[["x"]])
    expect_null(job[["average"]])
    expect_identical(readRDS(files$x), x)
    expect_identical(quorvel:::run_chunk(job),
                     quorvel:::run_chunk(quorvel:::chunk_job(test, phase, 1:2, seed)))
    unlink(shared$dir, recursive = TRUE)
  }
})

# A dissimilarity function whose calls in a worker, where `when(y)` holds,
# note their process in the folder `seen`: the first of them fails once
# `workers` processes have noted theirs, the others compute for two
# minutes. It gives the cells below the diagonal (the engine's hook), or a
# dist object (what profileClusters() takes).
stuck_dissimilarity <- function(seen, workers, when = function(y) TRUE,
                                dist = FALSE) {
  main <- Sys.getpid()
  function(y) {
    if (Sys.getpid() != main && when(y)) {
      file.create(file.path(seen, Sys.getpid()))
      if (dir.create(file.path(seen, "first"), showWarnings = FALSE)) {
        deadline <- Sys.time() + 60
        while (length(list.files(seen, "^[0-9]+$")) < workers &&
               Sys.time() < deadline) {
          Sys.sleep(0.02)
        }
        stop("a fault in the dissimilarity")
      }
      until <- Sys.time() + 120
      while (Sys.time() < until) sum(stats::runif(1e4))
    }
    d <- braycurtis(y)
    if (dist) stats::as.dist(d) else d[lower.tri(d)]
  }
}

# Whether a process computes (state R): one that has ended or waits (a
# worker waits on its connection for the next future) does not.
computing <- function(pid) {
  line <- tryCatch(readLines(file.path("/proc", pid, "stat"), n = 1L, warn = FALSE),
                   error = function(e) "")
  substr(sub("^.*\\) ", "", line), 1L, 1L) == "R"
}

# Expects that within 15 s none of the processes noted in `seen` computes
# (future ends the cancelled ones' workers and starts new ones), and that
# the plan works on.
expect_none_computing <- function(seen, workers) {
  pids <- as.integer(list.files(seen, "^[0-9]+$"))
  expect_length(pids, workers)
  deadline <- Sys.time() + 15
  while (any(vapply(pids, computing, NA)) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_false(any(vapply(pids, computing, NA)))
  expect_identical(future::value(future::future(6 * 7)), 42)
}

test_that("a future that fails cancels the call's other futures", {
  skip_if_not("cancel" %in% getNamespaceExports("future"),
              "this version of future cannot cancel a future")
  set.seed(37)
  x <- matrix(rpois(10 * 5, 3), 10, 5)
  seen <- tempfile("workers")
  dir.create(seen)
  on.exit(unlink(seen, recursive = TRUE), add = TRUE)
  old <- options(quorvel.chunk.blocks = 1)
  on.exit(options(old), add = TRUE)
  under_plan(future::multisession, workers = 3, {
    expect_error(
      quorvel:::run_profile_tests(list(x), 0, 30, 10,
                                  list(quorvel:::call_stream()), FALSE,
                                  dissimilarity = stuck_dissimilarity(seen, 3)),
      "a fault in the dissimilarity", class = "quorvelFutureError")
    expect_none_computing(seen, 3)
  })
})

# Four groups of six samples, in pairs, and a tree that joins them so:
# the root and its two children split, and the four groups' subtrees are
# tested whole, two to a future, when a future carries 0.014 s of work.
four_groups <- function() {
  set.seed(8)
  centre <- function(k) {
    v <- rep(1, 8)
    v[(2 * k - 1):(2 * k)] <- 40
    v[if (k <= 2) 7 else 8] <- 30
    v
  }
  x <- do.call(rbind, lapply(1:4, function(k) t(replicate(6, rpois(8, centre(k))))))
  rownames(x) <- paste0("s", 1:24)
  g <- rep(1:4, each = 6)
  d <- outer(g, g, function(a, b) ifelse(a == b, 1, ifelse((a <= 2) == (b <= 2), 10, 100))) +
    as.matrix(stats::dist(x)) / 1000
  tree <- stats::hclust(stats::as.dist(d), "average")
  tree$labels <- rownames(x)
  list(x = x, tree = tree)
}

test_that("a clustering whose subtree's future fails cancels its other futures", {
  skip_if_not("cancel" %in% getNamespaceExports("future"),
              "this version of future cannot cancel a future")
  data <- four_groups()
  cluster <- function(dissimilarity = "braycurtis") {
    set.seed(1)
    profileClusters(data$x, expected = 49, null = 49, adjust = "none",
                    tree = data$tree, dissimilarity = dissimilarity,
                    progress = FALSE)
  }
  reference <- cluster()
  expect_identical(reference$nodes$split, c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
  old <- options(quorvel.future.work = 0.014)
  on.exit(options(old), add = TRUE)
  under_plan(future::multisession, workers = 2, {
    # The subtrees go out in two futures (after one for the root and one
    # for its children), with the same results.
    spread <- cluster()
    expect_identical(spread$futures, 4L)
    expect_identical(spread$nodes, reference$nodes)
    # The groups' subtrees (six samples or fewer) fail in one future and
    # compute on in the other, which is cancelled.
    seen <- tempfile("workers")
    dir.create(seen)
    on.exit(unlink(seen, recursive = TRUE), add = TRUE)
    expect_error(cluster(stuck_dissimilarity(seen, 2, function(y) nrow(y) <= 6, dist = TRUE)),
                 "^profileClusters\\(\\): nodes? [0-9, ]+ and below failed: a fault in the dissimilarity",
                 class = "quorvelFutureError")
    expect_none_computing(seen, 2)
  })
})

test_that("the dissimilarity hook makes every profile", {
  restore <- session_stream()
  on.exit(restore(), add = TRUE)
  set.seed(35)
  x <- matrix(rpois(9 * 4, 3), 9, 4)
  euclid <- function(y) as.vector(stats::dist(y))
  seed <- quorvel:::call_stream()
  r <- quorvel:::run_profile_tests(list(x), 0, 12, 5, list(seed), FALSE,
                                   dissimilarity = euclid)[[1]]
  expect_identical(r$observed, sort(euclid(x)))
  stream <- parallel::nextRNGSubStream(seed)
  assign(".Random.seed", stream, envir = globalenv())
  first <- sort(euclid(columnPermuter(x)))
  expect_true(all(r$envelope[1, ] <= r$expected))
  expect_error(quorvel:::run_profile_tests(list(x), 0, 2, 2, list(seed), FALSE,
                                           dissimilarity = function(y) 1:3),
               "the dissimilarity function must return 36 numbers (the pairs in dist order), not 3",
               fixed = TRUE)
  expect_length(first, 36L)
})

test_that("a run that cannot fit in memory is refused before it starts", {
  x <- matrix(rpois(10 * 6, 3), 10, 6)
  # Nothing is made for the copies before the refusal: no seeds, no
  # profiles (one small thing per copy would take gigabytes; the refusal
  # itself allocates a few megabytes).
  peak <- function() {
    g <- gc()
    sum(g[, which(colnames(g) == "max used") + 1L])
  }
  gc(reset = TRUE)
  before <- peak()
  expect_error(profileTest(x, expected = 1e9, null = 9, progress = FALSE),
               "profileTest(): a test of 10 samples x 6 variables with 1,000,000,000 + 9 copies needs about ",
               fixed = TRUE)
  expect_lt(peak() - before, 200)
  # The hint names what does not fit: here the copies, not the samples.
  hint <- function(expr) {
    sub(".*; ", "", tryCatch(expr, error = conditionMessage))
  }
  big <- hint(profileTest(x, expected = 1e9, null = 9, progress = FALSE))
  expect_match(big, "^at most about [0-9,]+ \\+ 9 copies fit$")
  fit <- as.numeric(gsub(",", "", sub("^at most about ([0-9,]+) .*", "\\1", big)))
  expect_true(fit >= 999 && fit < 1e9)
  expect_match(hint(profileTest(x, expected = 9, null = 2^31 - 1, progress = FALSE)),
               "^at most about 9 \\+ [0-9,]+ copies fit$")
  expect_error(profileTest(x, expected = 9, null = 2^31 - 1, progress = FALSE),
               "of memory \\(.* in this session\\), but this machine has .*; at most about",
               class = "quorvelMemoryError")
  expect_lt(peak() - before, 200)
  # Samples that do not fit with this many workers, on a machine of 2 GB.
  old <- options(quorvel.memory = 2e9, quorvel.workers = 8)
  on.exit(options(old))
  big <- matrix(1, 9000, 2)
  expect_error(under_plan(future::multisession, workers = 2,
                          profileTest(big, expected = 9, null = 9,
                                      progress = FALSE)),
               "needs about .* GB of memory \\(.* in this session and .* on each of 8 workers\\), but this machine has 2.0 GB; at most about [0-9]+ samples fit")
  # Room for one worker of two: the count said in words.
  options(quorvel.workers = 2)
  need <- quorvel:::memory_need(300, 2, 9, 9, 2)
  options(quorvel.memory = need[["session"]] + 1.5 * need[["worker"]])
  expect_error(under_plan(future::multisession, workers = 2,
                          profileTest(matrix(rpois(600, 3) + 1, 300, 2),
                                      expected = 9, null = 9,
                                      progress = FALSE)),
               "on each of 2 workers\\), but this machine has .*; it fits on 1 worker$",
               class = "quorvelMemoryError")
})
