# One check of tools/check-slurm: profileTest(dune) or profileClusters(dune)
# with their default settings, once on a sequential plan and once on
# future.batchtools' Slurm plan with the package's job template and the
# plan's default worker count; the results must be identical and the jobs
# submitted within bound (profileTest at most 4, profileClusters at most 2
# per tree level it tests). Prints one "passed: ..." or "failed: ..." line
# per check. The Slurm cluster is the one SLURM_CONF names.
#
#   Rscript tools/check-slurm.R test|clusters LIMIT_FILE
#
# Before the Slurm run it writes "BOUND JOBS_BEFORE" to LIMIT_FILE, so that
# tools/check-slurm can stop a run that submits more jobs than the bound.
args <- commandArgs(trailingOnly = TRUE)
what <- args[1]
limit_file <- args[2]
suppressPackageStartupMessages(library(quorvel))
data(dune, package = "vegan")

say <- function(ok, text) {
  cat(if (isTRUE(ok)) "passed: " else "failed: ", text, "\n", sep = "")
}
# Which future stack the run is on (Debian's or CRAN's, tools/cran-stack).
cat(sprintf("check-slurm: %s with %s\n", what,
            paste(vapply(c("future", "future.batchtools", "batchtools", "data.table"),
                         function(p) sprintf("%s %s", p, utils::packageVersion(p)), ""),
                  collapse = ", ")))

# Jobs the cluster knows of (finished ones stay listed: MinJobAge).
jobs_known <- function() {
  out <- suppressWarnings(system2("scontrol", c("show", "jobs", "-o"),
                                  stdout = TRUE, stderr = FALSE))
  sum(grepl("^JobId=", out))
}

# The tree levels profileClusters() tested: the root is level 1, and the
# children of a node that split are tested on the next level.
tree_levels <- function(result) {
  nodes <- result$nodes
  merge <- result$tree$merge
  level <- integer(nrow(merge))
  level[nodes$node[1]] <- 1L
  for (i in seq_len(nrow(nodes))) {
    if (!nodes$split[i]) next
    for (child in merge[nodes$node[i], ]) {
      if (child > 0 && child %in% nodes$node) level[child] <- level[nodes$node[i]] + 1L
    }
  }
  max(level)
}

# The default settings, or the copies QUORVEL_SLURM_COPIES gives as
# "EXPECTED,NULL" (for measuring; the bound is stated for the defaults).
copies <- Sys.getenv("QUORVEL_SLURM_COPIES")
counts <- if (nzchar(copies)) {
  as.list(stats::setNames(as.integer(strsplit(copies, ",")[[1]]), c("expected", "null")))
}
run <- function() {
  set.seed(1)
  f <- if (what == "test") profileTest else profileClusters
  do.call(f, c(list(dune, progress = FALSE), counts))
}
fields <- if (what == "test") {
  c("statistic", "p.value", "observed", "expected", "envelope", "null", "seed")
} else {
  c("groups", "nodes", "seed")
}
name <- if (what == "test") "profileTest(dune)" else "profileClusters(dune)"

future::plan(future::sequential)
reference <- run()
if (what == "test") {
  bound <- 4L
  bound_text <- "at most 4"
} else {
  levels <- tree_levels(reference)
  bound <- 2L * levels
  bound_text <- sprintf("at most 2 for each of its %d tree levels", levels)
}

template <- system.file("templates", "slurm.tmpl", package = "quorvel")
say(nzchar(template), "the package ships its Slurm job template")
future::plan(future.batchtools::batchtools_slurm, template = template)
before <- jobs_known()
writeLines(sprintf("%d %d", bound, before), limit_file)
started <- proc.time()[["elapsed"]]
result <- tryCatch(run(), error = function(e) e)
elapsed <- proc.time()[["elapsed"]] - started
jobs <- jobs_known() - before
future::plan(future::sequential)

if (inherits(result, "error")) {
  say(FALSE, sprintf("%s on batchtools_slurm: %s", name,
                     conditionMessage(result)))
  quit(status = 1)
}
same <- identical(unclass(result)[fields], unclass(reference)[fields])
say(same, sprintf("%s on batchtools_slurm gives the sequential plan's result (%.1f s)",
                  name, elapsed))
say(jobs <= bound, sprintf("%s on batchtools_slurm submitted %d job%s (%s)",
                           name, jobs, if (jobs == 1) "" else "s",
                           bound_text))
quit(status = if (same && jobs <= bound) 0 else 1)
