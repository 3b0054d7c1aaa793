#' quorvel: profile permutation tests of structure in community data
#'
#' quorvel asks of a community table (samples in rows, species or other
#' variables in columns) whether its samples are more alike, or more
#' unlike, than they would be if the variables were independent of each
#' other, and which samples belong together. `set.seed()` fixes every
#' number, on one core, on many cores or on a cluster.
#'
#' @section The two tests:
#' * [profileTest()] sorts the dissimilarities (Bray-Curtis x 100 by
#'   default) between all pairs of samples into a profile and compares it
#'   with the profile expected when every column is put into an
#'   independent random order. It gives the statistic, its p-value and the
#'   standardised effect size.
#' * [profileClusters()] clusters the samples and runs that test from the
#'   root of the tree down, splitting a node only where its samples hold
#'   structure: the groups it reports are groups the data support.
#'
#' @section Their results:
#' Both results have `print()` and `summary()` methods
#' ([summary.profileTest()], [summary.profileClusters()]: the effect size,
#' the groups and their members), a `plot()` method
#' ([plot.profileTest()], [plot.profileClusters()]) and an
#' `as.data.frame()` method ([as.data.frame.profileTest()]: the profiles,
#' each sample's group, the tested nodes).
#'
#' @section Data and the command:
#' [readCommunity()] reads a table exported from a spreadsheet or from R
#' (one sample per row, its name in the first column, a header row of
#' variable names). From a checkout of the package's sources,
#' `bash tools/profile-test --csv FILE` runs the profile test from the
#' command line (with `--groups` the clustering too) and writes the plots;
#' `--help` lists its options. Once the package is installed, the same job
#' is the script `system.file("scripts", "profile-test.R", package =
#' "quorvel")`, run with `Rscript`.
#'
#' @section Options and the vignette:
#' [quorvel-options] lists the options that change how the tests run (the
#' cores, the work a future carries, the memory), never what they compute.
#' The vignette, `vignette("quorvel", package = "quorvel")`, walks through
#' both tests on vegan's data and covers permutations, reproducibility,
#' workers and clusters; on a machine without a browser its HTML is the file
#' `system.file("doc", "quorvel.html", package = "quorvel")`.
#' `citation("quorvel")` says how to cite the package, and
#' `news(package = "quorvel")` what changed in each version.
#'
#' @section The low-level kernels:
#' [braycurtis()], [columnPermuter()], [computeAverage()] and
#' [computeTestStatistic()] are the R front ends of the native kernels
#' the tests are made of: the dissimilarities, the permuted copies, the
#' expected profile and the statistic. The native entry points (those four
#' and `shuffle`) can be called directly, for example
#' `.Call("braycurtis", x, nrow(x), ncol(x), 0, PACKAGE = "quorvel")`.
#'
#' @examples
#' if (requireNamespace("vegan", quietly = TRUE)) withAutoprint({
#'   data(dune, package = "vegan")
#'   set.seed(1)
#'   result <- profileTest(dune, expected = 99, null = 99)
#'   summary(result)
#' })
#' @useDynLib quorvel
#' @importFrom data.table fsort setDTthreads
"_PACKAGE"
