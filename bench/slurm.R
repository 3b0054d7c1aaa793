# profileTest(dune) and profileClusters(dune) with their default settings
# on a real scheduler: future.batchtools' Slurm plan with the package's job
# template, with the plan's default worker count and with workers = 4; the
# median time of RUNS runs (3 by default), the jobs each run submitted, and
# whether the result is identical to a sequential run's in the same process.
# Needs a Slurm cluster that SLURM_CONF names, such as the one-node cluster
# of tools/slurm-cluster (as root):
#
#   bash tools/slurm-cluster start /tmp/cluster     # prints SLURM_CONF=...
#   SLURM_CONF=/tmp/cluster/slurm.conf Rscript bench/slurm.R
#   bash tools/slurm-cluster stop /tmp/cluster
runs <- as.integer(Sys.getenv("RUNS", "3"))
suppressPackageStartupMessages(library(quorvel))
data(dune, package = "vegan")
jobs_known <- function() {
  out <- suppressWarnings(system2("scontrol", c("show", "jobs", "-o"),
                                  stdout = TRUE, stderr = FALSE))
  sum(grepl("^JobId=", out))
}
template <- system.file("templates", "slurm.tmpl", package = "quorvel")
fields <- list(test = c("statistic", "p.value", "observed", "expected", "envelope", "null"),
               clusters = c("groups", "nodes"))
go <- function(what) {
  set.seed(1)
  f <- if (what == "test") profileTest else profileClusters
  f(dune, progress = FALSE)
}
rows <- list()
for (what in c("test", "clusters")) {
  future::plan(future::sequential)
  ref_t <- numeric(runs)
  for (i in seq_len(runs)) ref_t[i] <- system.time(ref <- go(what))[["elapsed"]]
  rows[[length(rows) + 1]] <- data.frame(what = what, plan = "sequential",
    time = median(ref_t), jobs = 0, same = TRUE)
  for (w in list(NULL, 4L)) {
    args <- list(future.batchtools::batchtools_slurm, template = template)
    if (!is.null(w)) args$workers <- w
    do.call(future::plan, args)
    t <- numeric(runs); j <- integer(runs); same <- TRUE
    for (i in seq_len(runs)) {
      before <- jobs_known()
      t[i] <- system.time(r <- go(what))[["elapsed"]]
      j[i] <- jobs_known() - before
      same <- same && identical(unclass(r)[fields[[what]]], unclass(ref)[fields[[what]]])
    }
    rows[[length(rows) + 1]] <- data.frame(what = what,
      plan = if (is.null(w)) "batchtools_slurm (default)" else "batchtools_slurm, workers = 4",
      time = median(t), jobs = median(j), same = same)
    print(rows[[length(rows)]])
    if (what == "test") print(r)
  }
}
future::plan(future::sequential)
out <- do.call(rbind, rows)
print(out)
