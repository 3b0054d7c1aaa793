#' quorvel: native kernels for profile permutation tests
#'
#' Exact, fast kernels for permutation tests on a samples by variables
#' matrix: [braycurtis()], [columnPermuter()], [computeAverage()] and
#' [computeTestStatistic()], combined by [profileTest()]. The native entry
#' points are looked up by name and can also be called directly, for example
#' `.Call("braycurtis", x, nrow(x), ncol(x), 0, PACKAGE = "quorvel")`.
#'
#' @useDynLib quorvel
#' @importFrom data.table fsort setDTthreads
#' @keywords internal
"_PACKAGE"
