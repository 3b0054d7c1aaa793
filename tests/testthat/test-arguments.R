# Faults in the arguments shared by profileTest() and profileClusters():
# each refused or warned about, with the same words from both.

test_that("a bad constant or too few null copies get clear messages", {
  set.seed(3)
  x <- matrix(rpois(8 * 4, 2) + 1, 8, 4)
  smallest <- sum(sort(rowSums(x))[1:2])
  # Each case: the arguments, "error" or "warning", the message after
  # the function's name.
  cases <- list(
    list(list(c = NA), "error", "'c' must be a finite number, not NA"),
    list(list(c = NaN), "error", "'c' must be a finite number, not NaN"),
    list(list(c = Inf), "error", "'c' must be a finite number, not Inf"),
    list(list(c = -Inf), "error", "'c' must be a finite number, not -Inf"),
    list(list(c = "1"), "error", "'c' must be a single number"),
    list(list(c = -smallest), "warning",
         sprintf("'c' = %s makes some Bray-Curtis denominators negative (the smallest is %s); their dissimilarities are negative",
                 format(-smallest), format(-smallest))),
    list(list(c = -smallest / 2), "warning",
         sprintf("'c' = %s makes a Bray-Curtis denominator 0; the dissimilarity of those samples is taken as 0",
                 format(-smallest / 2)))
  )
  for (caller in c("profileTest", "profileClusters")) {
    for (case in cases) {
      call <- c(list(x, expected = 2, null = 19, progress = FALSE), case[[1]])
      message <- sprintf("%s(): %s", caller, case[[3]])
      if (case[[2]] == "error") {
        expect_error(do.call(caller, call), message, fixed = TRUE)
      } else {
        expect_warning(do.call(caller, call), message, fixed = TRUE)
      }
    }
    # A negative c that leaves every denominator positive is fine.
    expect_silent(do.call(caller, list(x, c = -smallest / 4, expected = 2,
                                       null = 19, progress = FALSE)))
  }
})

test_that("profileClusters() says when no node can split or be tested", {
  set.seed(4)
  x <- matrix(rpois(20 * 4, 3), 20, 4)
  expect_warning(
    r <- profileClusters(x, expected = 5, null = 9, progress = FALSE),
    "profileClusters(): with null = 9 no node can split at alpha = 0.05: the smallest p-value is 1/(null + 1) = 0.1; give null >= 19",
    fixed = TRUE)
  expect_identical(unname(r$groups), rep(1L, 20))
  expect_warning(profileClusters(x, expected = 5, null = 9, alpha = 0.09,
                                 adjust = "none", progress = FALSE),
                 "with null = 9 no node can split at alpha = 0.09", fixed = TRUE)
  # At the edge a p-value of 1/(null + 1) can split: no warning.
  expect_silent(profileClusters(x, expected = 5, null = 19, progress = FALSE))
  # min.size applies to the root too.
  expect_warning(
    r <- profileClusters(x, min.size = 25, expected = 5, null = 19,
                         progress = FALSE),
    "profileClusters(): 'x' has 20 samples, fewer than min.size = 25: no node is tested and all samples are one group",
    fixed = TRUE)
  expect_identical(nrow(r$nodes), 0L)
  expect_identical(names(r$nodes),
                   c("node", "size", "statistic", "ses", "p.value", "adjusted", "split"))
  expect_identical(unname(r$groups), rep(1L, 20))
  expect_output(print(r), "0 nodes tested")
  set.seed(1)
  r <- profileClusters(x, min.size = 20, expected = 5, null = 19,
                       progress = FALSE)
  expect_identical(r$nodes$size[1], 20L)
})

test_that("a vector alpha is refused with one message", {
  x <- matrix(rpois(6 * 3, 3), 6, 3)
  e <- tryCatch(profileClusters(x, alpha = c(0.1, 0.2)), error = identity)
  expect_identical(conditionMessage(e),
                   "profileClusters(): 'alpha' must be a number between 0 and 1, not numeric of length 2")
})

test_that("faults of the data are classed and carry their sentence in parts", {
  x <- matrix(c(1, -2, 0, 4, 5, 0, 7, 8, 0), 3, 3)
  e <- tryCatch(profileTest(x[1:2, ]), error = identity)
  expect_s3_class(e, c("quorvelDataError", "quorvelError"))
  expect_identical(conditionMessage(e),
                   "profileTest(): 'x' must have at least 3 samples (rows), not 2")
  expect_identical(c(e$caller, e$verb, e$rest),
                   c("profileTest", "must", "have at least 3 samples (rows), not 2"))
  said <- list()
  withCallingHandlers(
    quorvel:::check_community(x, "profileClusters"),
    warning = function(w) {
      said[[length(said) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(said, 2)
  negative <- said[[1]]
  expect_s3_class(negative, c("quorvelDataWarning", "quorvelWarning"))
  expect_identical(c(negative$caller, negative$verb, negative$rest),
                   c("profileClusters", "has",
                     "negative values; Bray-Curtis dissimilarities may be meaningless"))
  expect_identical(negative$text, sub("^profileClusters\\(\\): ", "",
                                      conditionMessage(negative)))
  # A warning that is not of the data matrix carries its text alone.
  empty <- said[[2]]
  expect_false(inherits(empty, "quorvelDataWarning"))
  expect_identical(empty$text,
                   "sample is empty (all zeros): 3; their dissimilarities may be meaningless")
  expect_error(braycurtis("a"), class = "quorvelError")
})

test_that("every condition names its caller once and carries its parts", {
  catch <- function(expr) tryCatch(expr, condition = identity)
  cases <- list(
    list(catch(profileTest(matrix(1:9, 3), expected = 0)),
         "quorvelArgumentError", "profileTest", "expected"),
    list(catch(profileClusters(matrix(1:9, 3), method = "avrage")),
         "quorvelArgumentError", "profileClusters", "method"),
    list(catch(profileTest(diag(2))), "quorvelDataError", "profileTest", "x"),
    list(catch(profileTest(matrix(1:9, 3), dissimilarity = function(x) "a")),
         "quorvelDissimilarityError", "profileTest", "dissimilarity"),
    list(catch(quorvel:::stop_memory("profileTest", "the test needs %d bytes", 5L,
                                     need = 5, available = 1)),
         "quorvelMemoryError", "profileTest", NULL),
    list(catch(quorvel:::stop_worker("profileTest", "worker %d has ended", 2L)),
         "quorvelWorkerError", "profileTest", "workers"),
    list(catch(quorvel:::note_worker("profileTest", "starting the plan's workers again")),
         "quorvelWorkerMessage", "profileTest", "workers")
  )
  for (case in cases) {
    e <- case[[1]]
    expect_s3_class(e, case[[2]])
    expect_identical(e$caller, case[[3]])
    expect_identical(e$argument, case[[4]])
    message <- sub("\n$", "", conditionMessage(e))
    expect_identical(message, paste0(case[[3]], "(): ", e$text))
    expect_false(grepl("(): ", e$text, fixed = TRUE), label = message)
  }
  # What R says of a value that is near a choice.
  e <- cases[[2]][[1]]
  expect_identical(conditionMessage(e), paste(
    "profileClusters(): 'method' must be one of \"average\", \"single\", \"complete\",",
    "\"ward.D\", \"ward.D2\", \"mcquitty\", \"median\", \"centroid\", not \"avrage\";",
    "did you mean \"average\"?"))
  expect_identical(c(e$says, e$not, e$near),
                   c(sub("^'method' (must be one of [^;]*), not .*$", "\\1", e$text),
                     "\"avrage\"", "average"))
  # A future that failed keeps the condition it failed with.
  parent <- simpleError("boom")
  e <- catch(quorvel:::stop_future("profileTest", "expected 1", parent))
  expect_s3_class(e, "quorvelFutureError")
  expect_identical(conditionMessage(e), "profileTest(): expected 1 failed: boom")
  expect_identical(e$parent, parent)
})

test_that("readCommunity() raises the reader's conditions for itself, class and fields kept", {
  file <- data_file(c("s,a,b", "x,1,2", "y,3,4"))
  e <- tryCatch(readCommunity(file), error = identity)
  expect_s3_class(e, "quorvelError")
  expect_identical(e$caller, "readCommunity")
  expect_identical(e$text, sprintf("%s: needs at least 3 samples, has 2", file))
  expect_identical(conditionMessage(e), paste0("readCommunity(): ", e$text))
  twice <- data_file(c("s,a,a", "x,1,2", "y,3,4", "z,5,6"))
  w <- tryCatch(readCommunity(twice), warning = identity)
  expect_s3_class(w, "quorvelWarning")
  expect_identical(w$caller, "readCommunity")
  expect_identical(conditionMessage(w), sprintf(
    "readCommunity(): %s: variable name 'a' appears more than once", twice))
})

test_that("c and alpha beyond what the arithmetic carries are refused with the bound", {
  set.seed(5)
  x <- matrix(rpois(8 * 4, 2) + 1, 8, 4)
  # A denominator is a pair's total plus c + c: beyond this it is +-Inf
  # and every dissimilarity 0.
  bound <- (.Machine$double.xmax - sum(x)) / 2
  over <- sprintf("'c' = %%s overflows the Bray-Curtis denominators (a pair's total plus c + c); for these data 'c' must be between -%s and %s",
                  "8.988e+307", "8.988e+307")
  for (caller in c("profileTest", "profileClusters")) {
    for (c in c(1e308, -1e308, .Machine$double.xmax)) {
      expect_error(do.call(caller, list(x, c = c, expected = 2, null = 19,
                                        progress = FALSE)),
                   sprintf("%s(): %s", caller, sprintf(over, format(c))),
                   fixed = TRUE)
    }
    # At the bound every dissimilarity is still a number, and not all 0.
    set.seed(1)
    r <- do.call(caller, list(x, c = bound, expected = 2, null = 19,
                              progress = FALSE))
    expect_s3_class(r, caller)
  }
  d <- braycurtis(x, c = bound)
  expect_true(all(is.finite(d)) && any(d[lower.tri(d)] > 0))
  # alpha below the smallest p-value any null count gives: no integer
  # null could let a node split.
  expect_error(profileClusters(x, alpha = 1e-300, expected = 2, null = 19),
               "profileClusters(): 'alpha' must be at least 1/2^31 = 4.656613e-10, the smallest p-value a test can give (1/(null + 1) with null at its largest, 2147483647), not 1e-300",
               fixed = TRUE)
  # At the bound the null count it needs is R's largest integer.
  expect_warning(profileClusters(x, alpha = 1 / 2^31, expected = 2, null = 19,
                                 progress = FALSE),
                 "give null >= 2147483647", fixed = TRUE)
})

test_that("the command refuses such c and alpha, the bound in its one line", {
  csv <- data_file(c("s,a,b", "x,1,2", "y,3,4", "z,5,0", "w,2,2"))
  r <- run_main_here(c("--csv", csv, "--expected", "5", "--null", "9", "--c", "1e308"))
  expect_identical(r$status, 2L)
  expect_length(r$err, 1)
  expect_match(r$err, "'c' = 1e\\+308 overflows the Bray-Curtis denominators .* between -8.988e\\+307 and 8.988e\\+307$")
  expect_false(any(file.exists(file.path(r$dir, "profile-test.png"))))
  r <- run_main_here(c("--csv", csv, "--groups", "--alpha", "1e-300"))
  expect_identical(r$status, 2L)
  expect_identical(r$err, paste("profile-test: --alpha must be at least 1/2^31 = 4.656613e-10, the smallest p-value a test can give",
                         "(1/(null + 1) with null at its largest, 2147483647), not '1e-300'"))
  expect_identical(r$out, character(0))
})
