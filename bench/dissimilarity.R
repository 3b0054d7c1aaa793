# What the dissimilarities other than the library's Bray-Curtis kernel cost
# in profileTest(): each runs in R once per permuted copy. All rows ran in
# one process, one after another, on one worker (sequential plan), with
# the same seed and settings.
#
#   Rscript bench/dissimilarity.R         (from the repository root)
#
# Needs quorvel installed, with vegan and bench. Writes its section of
# bench/RESULTS.md.
suppressPackageStartupMessages({
  library(quorvel)
  library(bench)
})
root <- normalizePath(".")
stopifnot(file.exists(file.path(root, "bench", "dissimilarity.R")))
source(file.path(root, "bench", "results.R"))

env <- new.env()
utils::data("dune", package = "vegan", envir = env)
utils::data("BCI", package = "vegan", envir = env)
set.seed(2)
many <- matrix(rpois(200 * 50, 3), 200, 50) * (runif(200 * 50) > 0.4)
sets <- list(dune = as.matrix(env$dune) + 0, BCI = as.matrix(env$BCI) + 0,
             rpois = many)
copies <- 199  # expected = null = copies
contenders <- list(
  braycurtis = "braycurtis",
  `vegdist "bray"` = "bray",
  `vegdist "jaccard"` = "jaccard",
  `vegdist "hellinger"` = "hellinger",
  `vegdist "gower"` = "gower",
  `stats::dist` = function(x) stats::dist(x)
)

lines <- c(
  sprintf("`profileTest(x, expected = %d, null = %d, dissimilarity = ...)` on one worker; median of 5 runs of `bench::mark`, all rows of a data set in the same run. Only `braycurtis` runs on the library's kernel; the others call R once per permuted copy.",
          copies, copies),
  "",
  "`one call`: the dissimilarity alone, once on the data (`braycurtis()`, `vegan::vegdist()`, the function); the test makes expected + null + 1 such calls, besides the permutations and sorting that every dissimilarity shares.",
  "",
  "| data | dissimilarity | median | / braycurtis | one call | / braycurtis |",
  "|---|---|---|---|---|---|")
for (name in names(sets)) {
  x <- sets[[name]]
  exprs <- lapply(contenders, function(d) {
    bquote(profileTest(x, expected = copies, null = copies, progress = FALSE,
                       dissimilarity = .(d)))
  })
  set.seed(1)
  invisible(gc())
  b <- bench::mark(exprs = exprs, check = FALSE, min_iterations = 5,
                   max_iterations = 5, filter_gc = FALSE, time_unit = "s")
  t <- setNames(as.numeric(b$median), names(contenders))
  calls <- lapply(contenders, function(d) {
    if (identical(d, "braycurtis")) quote(braycurtis(x))
    else if (is.character(d)) bquote(vegan::vegdist(x, .(d)))
    else bquote(.(d)(x))
  })
  one <- bench::mark(exprs = calls, check = FALSE, min_iterations = 20,
                     filter_gc = FALSE, time_unit = "s")
  u <- setNames(as.numeric(one$median), names(contenders))
  for (k in names(t)) {
    lines <- c(lines, sprintf("| %s %d × %d | %s | %s | %.1f× | %s | %.1f× |",
                              name, nrow(x), ncol(x), k,
                              format(bench::as_bench_time(t[[k]])),
                              t[[k]] / t[["braycurtis"]],
                              format(bench::as_bench_time(u[[k]])),
                              u[[k]] / u[["braycurtis"]]))
    cat(tail(lines, 1), "\n")
  }
}

out <- file.path(root, "bench", "RESULTS.md")
write_section(out, "profileTest() with other dissimilarities", lines)
cat("wrote", out, "\n")
