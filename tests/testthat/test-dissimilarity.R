# The dissimilarity argument of profileTest() and profileClusters(): the
# Bray-Curtis kernel, vegan::vegdist() methods by name and functions of
# one's own.

# Small count data with some zeros, and a few real-valued variables.
counts <- function(seed = 5, n = 9, m = 6) {
  set.seed(seed)
  x <- matrix(rpois(n * m, 3), n, m)
  dimnames(x) <- list(sprintf("s%d", seq_len(n)), sprintf("v%d", seq_len(m)))
  x
}

# The test recomputed in R for a dissimilarity function giving a dist
# object: copies in blocks of 10 from consecutive substreams of the seed,
# block means averaged by size, the envelope from quantile().
reference_with <- function(x, fun, expected, null, seed) {
  old <- get0(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()))
  profile <- function(y) sort(as.vector(fun(y)))
  split10 <- function(total) c(rep(10, total %/% 10), if (total %% 10) total %% 10)
  stream <- seed
  draw <- function(count) {
    stream <<- parallel::nextRNGSubStream(stream)
    assign(".Random.seed", stream, envir = globalenv())
    lapply(seq_len(count), function(i) profile(columnPermuter(x)))
  }
  blocks <- lapply(split10(expected), draw)
  total <- 0
  for (b in blocks) {
    k <- length(b)
    arrays <- lapply(b, function(v) rbind(v, seq_along(v)))
    if (k == 1) arrays <- c(arrays, arrays)
    total <- total + k * as.vector(computeAverage(arrays, k))
  }
  avg <- total / expected
  observed <- profile(x)
  stat <- computeTestStatistic(rbind(observed, 0), avg)
  nulls <- unlist(lapply(split10(null), function(count) {
    vapply(draw(count), function(v) computeTestStatistic(rbind(v, 0), avg), 0)
  }))
  copies <- do.call(rbind, unlist(blocks, recursive = FALSE))
  list(statistic = stat, p.value = (1 + sum(nulls >= stat)) / (null + 1),
       observed = observed, expected = avg,
       envelope = apply(copies, 2, stats::quantile, probs = c(0.025, 0.975),
                        names = FALSE),
       null = nulls)
}

test_that("a function's test is the documented test on its dissimilarities", {
  x <- counts()
  euclid <- function(y) stats::dist(y)
  set.seed(8)
  r <- profileTest(x, expected = 23, null = 17, dissimilarity = euclid,
                   progress = FALSE)
  expect_identical(result_numbers(r), reference_with(x, euclid, 23, 17, r$seed))
  expect_identical(r$dissimilarity, "euclid")
  expect_output(print(r), "Profile permutation test (euclid())", fixed = TRUE)
  # The kernel through a function is the default test, number for number;
  # a square matrix serves as well as a dist object.
  set.seed(8)
  default <- profileTest(x, expected = 23, null = 17, progress = FALSE)
  set.seed(8)
  through <- profileTest(x, expected = 23, null = 17, progress = FALSE,
                         dissimilarity = function(y) braycurtis(y))
  expect_identical(result_numbers(through), result_numbers(default))
  expect_identical(through$dissimilarity, "function")
  expect_identical(default$dissimilarity, "braycurtis")
})

test_that("a vegdist() method by name gives vegdist()'s dissimilarities", {
  skip_if_not_installed("vegan")
  x <- counts()
  for (method in c("jaccard", "gower", "hellinger")) {
    set.seed(4)
    r <- profileTest(x, expected = 12, null = 9, dissimilarity = method,
                     progress = FALSE)
    expect_identical(r$observed,
                     sort(as.vector(vegan::vegdist(x, method = method))))
    expect_identical(r$dissimilarity, method)
    expect_output(print(r), sprintf("(%s, vegan::vegdist())", method),
                  fixed = TRUE)
    set.seed(4)
    same <- profileTest(x, expected = 12, null = 9, progress = FALSE,
                        dissimilarity = function(y) vegan::vegdist(y, method))
    expect_identical(result_numbers(same), result_numbers(r))
  }
  # Negative values are in order for such dissimilarities: no warning.
  y <- x - 2
  expect_silent(profileTest(y, expected = 3, null = 3, progress = FALSE,
                            dissimilarity = "euclidean"))
})

test_that("the clustering uses the same dissimilarity, its root that of profileTest()", {
  skip_if_not_installed("vegan")
  x <- counts(9, n = 12)
  set.seed(21)
  r <- profileClusters(x, expected = 19, null = 19, adjust = "none",
                       alpha = 0.5, dissimilarity = "euclidean",
                       progress = FALSE)
  want <- stats::hclust(vegan::vegdist(x, "euclidean"), method = "average")
  expect_identical(r$tree$merge, want$merge)
  expect_identical(r$tree$height, want$height)
  expect_identical(r$tree$labels, rownames(x))
  set.seed(21)
  alone <- profileTest(x, expected = 19, null = 19, dissimilarity = "euclidean",
                       progress = FALSE)
  expect_identical(r$nodes$statistic[1], alone$statistic)
  expect_identical(r$nodes$p.value[1], alone$p.value)
  expect_output(print(r), "Profile clusters (euclidean, vegan::vegdist(), average linkage)",
                fixed = TRUE)
})

test_that("a function and a method give the same numbers on workers", {
  skip_if_not_installed("vegan")
  x <- counts(3, n = 10)
  # A function defined at top level that uses a variable and a function
  # of its own there: both travel with it to the workers.
  evalq({
    quorvel_power <- 0.5
    quorvel_rooted <- function(y) y^quorvel_power
    quorvel_fun <- function(y) stats::dist(quorvel_rooted(y))
  }, globalenv())
  on.exit(rm(list = c("quorvel_power", "quorvel_rooted", "quorvel_fun"),
             envir = globalenv()))
  for (d in list("chord", globalenv()$quorvel_fun)) {
    run <- function(workers = NULL) {
      set.seed(13)
      profileTest(x, expected = 21, null = 21, workers = workers,
                  dissimilarity = d, progress = FALSE)
    }
    one <- run()
    expect_identical(result_numbers(run(2)), result_numbers(one))
    old <- future::plan(future::multisession, workers = 2)
    mine <- result_numbers(run())
    future::plan(old)
    expect_identical(mine, result_numbers(one))
  }
})

test_that("a dissimilarity the test cannot use is refused in the user's terms", {
  x <- counts()
  what <- "profileTest(): 'dissimilarity' "
  cases <- list(
    list(function(y) stats::dist(y[-1, ]),
         "gave a dist object of 8 samples for 'x' of 9 samples"),
    list(function(y) as.matrix(stats::dist(y))[-1, ],
         "gave a 8 x 9 matrix; it must be 9 x 9, one row and column per sample of 'x'"),
    list(function(y) as.vector(stats::dist(y)),
         "must give a dist object or a square matrix, not a numeric vector of length 36"),
    list(function(y) "far",
         "must give a dist object or a square matrix, not character"),
    list(function(y) { d <- stats::dist(y); d[3] <- NA; d },
         "gave NA for samples 's1' and 's4'; dissimilarities must be non-negative numbers"),
    list(function(y) -stats::dist(y),
         "gave a negative value ("),
    list(function(y) { d <- stats::dist(y); d[9] <- Inf; d },
         "gave Inf for samples 's2' and 's3'; dissimilarities must be finite"),
    list(function(y) matrix("a", nrow(y), nrow(y)),
         "gave a character matrix; it must be numeric"),
    list(function(y) { d <- as.matrix(stats::dist(y)); d[1, 2] <- d[1, 2] + 1; d },
         "gave a matrix that is not symmetric; dissimilarities must be the same for samples i, j and j, i"),
    list(function(y) stop("no such index"),
         "failed on 'x': no such index"),
    list(3, "must be \"braycurtis\", a method name of vegan::vegdist() or a function, not 3"),
    list(c("jaccard", "bray"),
         "must be \"braycurtis\", a method name of vegan::vegdist() or a function, not character of length 2")
  )
  for (case in cases) {
    expect_error(profileTest(x, expected = 2, null = 2, progress = FALSE,
                             dissimilarity = case[[1]]),
                 paste0(what, case[[2]]), fixed = TRUE)
  }
  expect_error(profileClusters(x, expected = 2, null = 2, progress = FALSE,
                               dissimilarity = function(y) stats::dist(y[-1, ])),
               "profileClusters(): 'dissimilarity' gave a dist object of 8 samples",
               fixed = TRUE)
  expect_error(profileTest(x, c = 1, dissimilarity = function(y) stats::dist(y)),
               "profileTest(): 'c' is a constant of the Bray-Curtis kernel; give c = 0 with dissimilarity = a function",
               fixed = TRUE)
  # Fine on the data, NA, Inf, a negative value or a matrix that is not
  # symmetric on a permuted copy: refused from the copy.
  spoiled <- list(
    function(d) { d[1] <- NaN; d },
    function(d) { d[1] <- Inf; d },
    function(d) { d[1] <- -1; d },
    function(d) { d <- as.matrix(d); d[1, 2] <- d[1, 2] + 1; d })
  for (spoil in spoiled) {
    marked <- function(y) {
      d <- stats::dist(y)
      if (!identical(y[, 1], x[, 1])) d <- spoil(d)
      d
    }
    expect_error(profileTest(x, expected = 2, null = 2, progress = FALSE,
                             dissimilarity = marked),
                 "'dissimilarity' gave no valid dissimilarities for a permuted copy of the data",
                 fixed = TRUE)
  }
  skip_if_not_installed("vegan")
  expect_error(profileTest(x, c = 2, dissimilarity = "jaccard"),
               "profileTest(): 'c' is a constant of the Bray-Curtis kernel; give c = 0 with dissimilarity = \"jaccard\"",
               fixed = TRUE)
})

test_that("a method name vegdist() does not know is refused, listing those it knows", {
  skip_if_not_installed("vegan")
  x <- counts()
  methods <- quorvel:::vegdist_methods()
  # Each name listed is one that vegdist() takes.
  for (method in methods) {
    got <- tryCatch(suppressWarnings(vegan::vegdist(x, method = method)),
                    error = conditionMessage)
    expect_false(identical(got, "invalid distance method"), label = method)
  }
  expect_true(all(c("jaccard", "bray", "gower", "hellinger", "chord") %in% methods))
  listed <- paste(sprintf("\"%s\"", methods), collapse = ", ")
  cases <- list(
    list("profileTest", "jacard",
         sprintf("profileTest(): 'dissimilarity' = \"jacard\" is not a known dissimilarity (did you mean \"jaccard\"?); give \"braycurtis\", a function, or a method of vegan::vegdist(): %s", listed)),
    list("profileClusters", "nearest",
         sprintf("profileClusters(): 'dissimilarity' = \"nearest\" is not a known dissimilarity; give \"braycurtis\", a function, or a method of vegan::vegdist(): %s", listed)),
    list("profileTest", "ch",
         "profileTest(): 'dissimilarity' = \"ch\" is ambiguous: it could stand for \"chao\", \"chisq\" or \"chord\"; give the whole name")
  )
  for (case in cases) {
    expect_error(get(case[[1]])(x, expected = 2, null = 2, progress = FALSE,
                                dissimilarity = case[[2]]),
                 case[[3]], fixed = TRUE)
  }
  # What vegdist() takes still runs, under the method's whole name.
  set.seed(3)
  short <- profileTest(x, expected = 9, null = 9, progress = FALSE, dissimilarity = "jac")
  set.seed(3)
  whole <- profileTest(x, expected = 9, null = 9, progress = FALSE, dissimilarity = "jaccard")
  expect_identical(result_numbers(short), result_numbers(whole))
  expect_identical(short$dissimilarity, "jaccard")
  expect_identical(profileTest(x, expected = 2, null = 2, progress = FALSE,
                               dissimilarity = "euclidian")$dissimilarity, "euclidean")
  # The command refuses the name before it reads the data or prints
  # anything: the file here would be refused too.
  bad <- tempfile(fileext = ".csv")
  writeLines(c("s,a,b", "x,1,2", "y,3"), bad)
  run <- function(args) run_main_here(args, tempfile("dissimilarity"))
  shown <- paste(methods, collapse = ", ")
  commands <- list(
    list("nonsense", sprintf("profile-test: --dissimilarity must be braycurtis or a method of vegan::vegdist() (%s), not 'nonsense'", shown)),
    list("jacard", sprintf("profile-test: --dissimilarity must be braycurtis or a method of vegan::vegdist() (%s), not 'jacard'; did you mean jaccard?", shown)),
    list("ch", "profile-test: --dissimilarity 'ch' could stand for chao, chisq or chord; give the whole name")
  )
  for (case in commands) {
    r <- run(c("--csv", bad, "--dissimilarity", case[[1]]))
    expect_identical(r$status, 2L)
    expect_identical(own_lines(r$err), case[[2]])
    expect_identical(r$out, character(0))
    expect_identical(r$files, character(0))
  }
  err <- utils::capture.output(
    status <- quorvel:::profile_test_check(c("--dissimilarity=nonsense")), type = "message")
  expect_identical(status, 2L)
  expect_identical(own_lines(err), commands[[1]][[2]])
})

test_that("the command takes a method name", {
  skip_if_not_installed("vegan")
  run <- function(args) run_main_here(args, tempfile("dissimilarity"))
  r <- run(c("--dissimilarity", "jaccard", "--expected", "20", "--null", "19"))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("Profile permutation test (jaccard, vegan::vegdist())",
                        r$out, fixed = TRUE)))
  data(dune, package = "vegan", envir = environment())
  set.seed(1)
  direct <- profileTest(dune, expected = 20, null = 19, progress = FALSE,
                        dissimilarity = "jaccard")
  expect_true(any(grepl(sprintf("statistic = %s,", format(direct$statistic, digits = 4)),
                        r$out, fixed = TRUE)))
  expect_true(any(grepl("--dissimilarity NAME", quorvel:::main_help(), fixed = TRUE)))
  r <- run(c("--dissimilarity", "jac", "--expected", "20", "--null", "19"))
  expect_identical(r$status, 0L)
  expect_true(any(grepl("Profile permutation test (jaccard, vegan::vegdist())",
                        r$out, fixed = TRUE)))
})
