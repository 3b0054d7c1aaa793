# Conventions shared by all entry points: refusals, fresh results, arguments
# left alone, exported names.

test_that("bad counts and short arrays are refused with clear messages", {
  cases <- list(
    list(quote(bc(1:6, NA, 2L)), "braycurtis: 'n' must be a count, not NA"),
    list(quote(bc(1:6, 3L, NA)), "braycurtis: 'm' must be a count, not NA"),
    list(quote(bc(1:6, -1L, 2L)),
         "braycurtis: 'n' must be a non-negative count, not -1"),
    list(quote(bc(1:5, 3L, 2L)),
         "braycurtis: 'x' has 5 elements but n * m is 6"),
    list(quote(bc(NULL, 2L, 1L)),
         "braycurtis: 'x' has 0 elements but n * m is 2"),
    list(quote(bc(as.name("x"), 1L, 1L)),
         "braycurtis: 'x' must be numeric, not symbol"),
    list(quote(permute(1:6, 3L, NA)),
         "columnPermuter: 'm' must be a count, not NA"),
    list(quote(permute(1:6, 3L, -2L)),
         "columnPermuter: 'm' must be a non-negative count, not -2"),
    list(quote(permute(1:6, -3L, 2L)),
         "columnPermuter: 'n' must be a non-negative count, not -3"),
    list(quote(permute(1, 1L, 2L)),
         "columnPermuter: 'x' has 1 element but n * m is 2"),
    list(quote(average(list(1:4, 1:4), NA)),
         "computeAverage: 'k' must be a count, not NA"),
    list(quote(average(c(1, 2, 3), 1L)),
         "computeAverage: 'profiles' must be a list, not double"),
    list(quote(average(list(1:4), 1L)),
         "computeAverage: 'profiles' has 1 element but at least 2 are needed"),
    list(quote(average(list(1:4, 1:4), 3L)),
         "computeAverage: 'profiles' has 2 elements but k is 3"),
    list(quote(average(list(1:4, 1:6, 1:4), 3L)),
         "computeAverage: 'profiles[[1]]' has 4 elements but 2 * L - 1 is 5"),
    list(quote(average(list(1:6, 1:6, 1:4), 3L)),
         "computeAverage: 'profiles[[3]]' has 4 elements but 2 * L - 1 is 5"),
    list(quote(statistic(1:3, 1:2, NA)),
         "computeTestStatistic: 'L' must be a count, not NA"),
    list(quote(statistic(1:4, 1:3, 3L)),
         "computeTestStatistic: 'profile' has 4 elements but 2 * L - 1 is 5"),
    list(quote(statistic(1:5, 1:2, 3L)),
         "computeTestStatistic: 'average' has 2 elements but L is 3")
  )
  for (case in cases) {
    # R's own coercion may warn on the way (a symbol, for one).
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], fixed = TRUE)
  }
  # R carries on normally afterwards.
  expect_identical(bc(matrix(c(1, 0, 0, 1), 2))[2, 1], 100)
})

test_that("a result R cannot allocate gives R's own error", {
  expect_error(bc(numeric(0), 2000000L, 0L), "cannot allocate")
  expect_identical(bc(matrix(c(1, 0, 0, 1), 2))[2, 1], 100)
})

test_that("counts convert as R converts them", {
  x <- matrix(as.double(1:6), 3, 2)
  expect_identical(bc(x, 3.7, 2), bc(x, 3L, 2L))
  expect_identical(bc(x, "3", "2"), bc(x))
  expect_error(suppressWarnings(bc(x, "three", 2L)), "not NA", fixed = TRUE)
  expect_error(suppressWarnings(bc(x, 2^31, 2L)), "not NA", fixed = TRUE)
})

test_that("results are fresh objects and arguments are left unchanged", {
  x <- matrix(c(1, 5, 0, 2, 3, 0), 3, 2)
  xi <- matrix(c(1L, 5L, 0L, 2L, 3L, 0L), 3, 2)
  profiles <- list(rbind(1:3, 4:6), rbind(c(2, 2, 2), 0))
  avg <- matrix(c(1, 2, 3), 1)
  keep <- list(x = bits(x), xi = xi, profiles = profiles, avg = bits(avg))
  results <- list(bc(x), bc(xi), bc(x, 0L, 2L), permute(x), permute(xi),
                  permute(x, 0L, 0L), average(profiles, 2L),
                  statistic(profiles[[1]], avg, 3L), statistic(avg, avg, 0L))
  expect_identical(bits(x), keep$x)
  expect_identical(xi, keep$xi)
  expect_identical(profiles, keep$profiles)
  expect_identical(bits(avg), keep$avg)
  address <- function(obj) format(.Internal(address(obj)))
  args <- lapply(list(x, xi, avg, profiles[[1]], profiles[[2]]), address)
  for (r in results) expect_false(address(r) %in% args)
  # A double matrix is read in place, yet its result is a new object.
  y <- x
  bc(y)
  expect_identical(bits(y), keep$x)
})

test_that("the shared object exports exactly the five entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- system.file("libs", paste0("quorvel", .Platform$dynlib.ext),
                    package = "quorvel")
  skip_if(!nzchar(so) || .Platform$OS.type != "unix", "not an ELF build")
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  symbols <- sub("^.* ", "", lines[grepl(" [A-Za-z] ", lines)])
  expect_setequal(symbols, c("braycurtis", "columnPermuter", "computeAverage",
                             "computeTestStatistic", "shuffle"))
})

test_that("every entry point gives the same results under gctorture", {
  # If a coerced copy were left unprotected, the collection at the call's
  # next allocation would free it while it is still read. Whether that
  # shows depends on what becomes of the freed memory, that is on the state
  # of R's heap, so the calls run twice: in a fresh R process (the same
  # state every time) and in this one, after the other tests. They are
  # evaluated uncompiled, on copies of several sizes: small ones whose
  # memory the next vector may take over, and one of more than 32 MB, whose
  # memory the C library hands straight back to the system. A fault shows
  # as different results, an error or a crash.
  lines <- c(
    'suppressPackageStartupMessages(library(quorvel))',
    'invisible(compiler::enableJIT(0))',
    'here <- environment()',
    'set.seed(1)',
    'xi <- matrix(rpois(300 * 20, 3), 300, 20)',
    'xl <- xi > 2',
    'square <- matrix(rpois(16 * 16, 3), 16, 16)',
    'mid <- matrix(rpois(100 * 20, 3), 100, 20)',
    'wide <- matrix(rpois(64 * 70000, 3), 64, 70000)',
    'pi <- matrix(rpois(40 * 10, 3), 40, 10)',
    'profiles <- lapply(1:6, function(i) rbind(sample(1000L, 150), 0L))',
    'profiles_double <- lapply(profiles, function(p) p * 1.5)',
    'avg <- matrix(as.double(1:150), 1)',
    'avg_int <- sample(1000L, 300)',
    'long_profile <- rep_len(c(3L, 0L, 5L, 0L), 4600000L)',
    'long_avg <- rep_len(1:7, 4500000L)',
    'calls <- alist(',
    '  .Call("braycurtis", xi, 300L, 20L, 0, PACKAGE = "quorvel"),',
    '  .Call("braycurtis", xl, 300L, 20L, 1, PACKAGE = "quorvel"),',
    '  .Call("braycurtis", xi + 0.5, 300L, 20L, 0, PACKAGE = "quorvel"),',
    '  .Call("braycurtis", square, 16L, 16L, 0, PACKAGE = "quorvel"),',
    '  .Call("braycurtis", mid, 100L, 20L, 0, PACKAGE = "quorvel"),',
    '  .Call("braycurtis", wide, 64L, 70000L, 0, PACKAGE = "quorvel"),',
    '  .Call("columnPermuter", pi, 40L, 10L, PACKAGE = "quorvel"),',
    '  .Call("columnPermuter", pi > 2, 40L, 10L, PACKAGE = "quorvel"),',
    '  .Call("computeAverage", profiles, 6L, PACKAGE = "quorvel"),',
    '  .Call("computeAverage", profiles_double, 6L, PACKAGE = "quorvel"),',
    '  .Call("computeTestStatistic", profiles[[1]], avg_int, 150L, PACKAGE = "quorvel"),',
    '  .Call("computeTestStatistic", profiles[[2]], avg, 150L, PACKAGE = "quorvel"),',
    '  .Call("computeTestStatistic", profiles_double[[3]], avg_int, 150L, PACKAGE = "quorvel"),',
    '  .Call("computeTestStatistic", xl, avg, 150L, PACKAGE = "quorvel"),',
    '  .Call("computeTestStatistic", long_profile, long_avg, 2300000L, PACKAGE = "quorvel"))',
    'run <- function() {',
    '  set.seed(99)',
    '  out <- vector("list", length(calls))',
    '  for (i in seq_along(calls)) out[[i]] <- eval(calls[[i]], here)',
    '  out',
    '}',
    'plain <- run()',
    'gctorture(TRUE)',
    'tortured <- run()',
    'gctorture(FALSE)',
    'same <- vapply(seq_along(calls), function(i) identical(tortured[[i]], plain[[i]]), TRUE)',
    'if (all(same)) cat("all the same\\n") else',
    '  cat("different:", vapply(calls[!same], function(e) paste(deparse(e), collapse = ""), ""), sep = "\\n")'
  )
  script <- tempfile(fileext = ".R")
  writeLines(lines, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"))
  expect_identical(out, "all the same")

  jit <- compiler::enableJIT(0)
  on.exit(compiler::enableJIT(jit), add = TRUE)
  on.exit(gctorture(FALSE), add = TRUE)
  here <- utils::capture.output(eval(parse(text = lines), new.env()))
  expect_identical(here, "all the same")
})

test_that("long calls can be interrupted, and R carries on", {
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  limit <- 0.05
  # How each case shows that the call was stopped inside, not by R after it
  # returned: braycurtis by stopping well before a whole call's time, the
  # permutation by leaving draws undone (R's generator is not where a whole
  # call leaves it).
  cases <- list(
    # Whole numbers and real values take different braycurtis paths.
    braycurtis = list(
      make = function(size) matrix(1, 3000, size), run = bc, size = 2,
      inside = function(x, waited, full) waited < full / 2),
    `braycurtis, real values` = list(
      make = function(size) matrix(0.5, 3000, size), run = bc, size = 2,
      inside = function(x, waited, full) waited < full / 2),
    columnPermuter = list(
      make = function(size) matrix(1, 4096, size), run = permute, size = 1,
      inside = function(x, waited, full) {
        state <- .Random.seed
        set.seed(1)
        runif(length(x))
        !identical(state, .Random.seed)
      })
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    # Grow the input until a whole call takes 10 times the limit on this
    # machine, whatever its speed, and on until the call is cut short: R
    # looks at the clock only at some of the kernel's interrupt checks, so
    # a slow path (or a checker like valgrind) needs a longer call.
    size <- case$size
    repeat {
      x <- case$make(size)
      full <- system.time(case$run(x))[["elapsed"]]
      if (full >= 10 * limit) {
        set.seed(1)
        # Nothing but the call runs under the limit (expect_error's own
        # work could use up a short limit before the call starts).
        setTimeLimit(elapsed = limit, transient = TRUE)
        started <- proc.time()[["elapsed"]]
        got <- tryCatch(case$run(x), error = function(e) e)
        waited <- proc.time()[["elapsed"]] - started
        setTimeLimit(elapsed = Inf)
        cut <- inherits(got, "error") && case$inside(x, waited, full)
        # (A kernel that never stops would grow the input without end.)
        if (cut || full > 1200 * limit || length(x) >= 2^25) break
      }
      # The work grows in step with the size.
      size <- size * if (full < 0.01) 8 else
        min(64, max(2, ceiling(12 * limit / full)))
    }
    expect_s3_class(got, "error")
    expect_match(conditionMessage(got), "reached elapsed time limit",
                 fixed = TRUE, label = name)
    expect_true(cut, label = sprintf("%s stopped inside the call", name))
  }
  expect_identical(bc(matrix(c(1, 0, 0, 1), 2))[2, 1], 100)
})
