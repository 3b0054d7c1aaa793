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
  # Inputs that must be coerced, large enough that R keeps each coerced copy
  # in memory of its own, which the collector hands back at once: if a
  # copy were not protected, the collections during the call (at the
  # result's allocation, at every draw's store of the generator state)
  # would free it while it is read.
  set.seed(1)
  xi <- matrix(rpois(200 * 20, 3), 200, 20)
  xl <- xi > 2
  pi <- matrix(rpois(40 * 10, 3), 40, 10)
  profiles <- lapply(1:6, function(i) rbind(sample(1000L, 150), 0L))
  avg <- matrix(as.double(1:150), 1)
  avg_int <- sample(1000L, 150)
  calls <- function() {
    set.seed(99)
    list(bc(xi), bc(xl, c = 1), bc(xi + 0.5),
         permute(pi), permute(pi > 2),
         average(profiles, 6L),
         average(lapply(profiles, function(p) p * 1.5), 6L),
         statistic(profiles[[1]], avg, 150L),
         statistic(profiles[[2]] + 0.5, avg_int, 150L),
         statistic(xl, avg, 150L))
  }
  # R compiles calls() when it runs for the second time; compiling under
  # gctorture would take a minute.
  plain <- calls()
  expect_identical(calls(), plain)
  on.exit(gctorture(FALSE), add = TRUE)
  gctorture(TRUE)
  tortured <- calls()
  gctorture(FALSE)
  expect_identical(tortured, plain)
})

test_that("long calls can be interrupted, and R carries on", {
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  limit <- 0.05
  # `after` gives R's generator state after a call that ran to its end.
  cases <- list(
    braycurtis = list(make = function(size) matrix(1, 1000, size), run = bc,
                      size = 8, after = NULL),
    columnPermuter = list(make = function(size) matrix(1, 4096, size),
                          run = permute, size = 1,
                          after = function(x) {
                            set.seed(1)
                            runif(length(x))
                            .Random.seed
                          })
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    # Time the call at doubling sizes until it takes a while, then make it
    # 20 times the limit at this machine's speed (the work grows in step
    # with the size), so that it is cut short on any machine.
    size <- case$size
    repeat {
      x <- case$make(size)
      took <- system.time(case$run(x))[["elapsed"]]
      if (took >= 0.1) break
      size <- 2 * size
    }
    scale <- ceiling(20 * limit / took)
    big <- case$make(scale * size)
    set.seed(1)
    # Nothing but the call runs under the limit (expect_error's own work
    # could use up a short limit before the call starts).
    setTimeLimit(elapsed = limit, transient = TRUE)
    started <- proc.time()[["elapsed"]]
    got <- tryCatch(case$run(big), error = function(e) e)
    waited <- proc.time()[["elapsed"]] - started
    setTimeLimit(elapsed = Inf)
    expect_s3_class(got, "error")
    expect_match(conditionMessage(got), "time limit", label = name)
    # Stopped inside the call, not by R after it returned: well before the
    # call's end, and, for the permutation, with draws still to come.
    expect_lt(waited, scale * took / 2, label = name)
    if (!is.null(case$after)) {
      state <- .Random.seed
      expect_false(identical(state, case$after(big)), label = name)
    }
  }
  expect_identical(bc(matrix(c(1, 0, 0, 1), 2))[2, 1], 100)
})
