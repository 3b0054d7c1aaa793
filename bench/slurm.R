# profileTest() and profileClusters() on a Slurm cluster against the
# sequential plan, in one run, the two taking turns: profileTest() on
# vegan's dune and on 500 x 200 and 2000 x 200 Poisson(2) counts (999 +
# 999 copies), profileClusters() on dune and BCI, with their defaults
# otherwise. The Slurm plan is the README's: future.batchtools'
# batchtools_slurm with the package's job template, scheduler.latency =
# 0.1 s and the option future.batchtools.delete = "always". For
# each: the median time of RUNS runs (1 by default) on each plan, the
# speed-up, the jobs submitted and the nodes they ran on, the main
# session's busy (CPU) time on the cluster, and whether the results are
# identical. Needs a Slurm cluster that SLURM_CONF names, for instance
# three nodes of 4 CPUs (as root):
#
#   bash tools/slurm-cluster start /tmp/cluster --nodes 3 --cpus 4
#   bash tools/slurm-cluster exec /tmp/cluster -- Rscript bench/slurm.R
#   bash tools/slurm-cluster stop /tmp/cluster
#
# Prints one line a case (with profileTest()'s result as printed), then the
# table as Markdown. CASES (a regular expression) picks cases by name.
runs <- as.integer(Sys.getenv("RUNS", "1"))
suppressPackageStartupMessages(library(quorvel))
suppressPackageStartupMessages(library(future.batchtools))
data(dune, package = "vegan")
data(BCI, package = "vegan")
set.seed(7)
counts <- list(`500x200` = matrix(rpois(500 * 200, 2), 500, 200),
               `2000x200` = matrix(rpois(2000 * 200, 2), 2000, 200))

job_nodes <- function() {
  out <- suppressWarnings(system2("scontrol", c("show", "jobs", "-o"),
                                  stdout = TRUE, stderr = FALSE))
  out <- out[grepl("^JobId=", out)]
  ids <- sub("^JobId=([0-9]+).*", "\\1", out)
  nodes <- ifelse(grepl(" NodeList=[^ (]", out),
                  sub(".* NodeList=([^ ]+).*", "\\1", out), NA_character_)
  stats::setNames(nodes, ids)
}
template <- system.file("templates", "slurm.tmpl", package = "quorvel")
options(future.batchtools.delete = "always")
on_slurm <- function() {
  plan(batchtools_slurm, template = template, scheduler.latency = 0.1,
       resources = list(walltime = 3600, memory = 2048))
}

cases <- list(
  list(name = "profileTest(dune)", f = profileTest, x = dune, args = list()),
  list(name = "profileTest(500 x 200), 999 + 999", f = profileTest,
       x = counts$`500x200`, args = list(expected = 999, null = 999)),
  list(name = "profileTest(2000 x 200), 999 + 999", f = profileTest,
       x = counts$`2000x200`, args = list(expected = 999, null = 999)),
  list(name = "profileClusters(dune)", f = profileClusters, x = dune, args = list()),
  list(name = "profileClusters(BCI)", f = profileClusters, x = BCI, args = list())
)
numbers <- function(r) {
  if (inherits(r, "profileClusters")) unclass(r)[c("groups", "nodes")] else
    unclass(r)[c("statistic", "p.value", "observed", "expected", "envelope", "null")]
}
one <- function(case) {
  set.seed(1)
  busy <- proc.time()
  t0 <- proc.time()[["elapsed"]]
  r <- do.call(case$f, c(list(case$x, progress = FALSE), case$args))
  p <- proc.time()
  list(result = r, time = p[["elapsed"]] - t0,
       busy = (p[["user.self"]] - busy[["user.self"]]) +
         (p[["sys.self"]] - busy[["sys.self"]]))
}
pick <- Sys.getenv("CASES")
if (nzchar(pick)) cases <- Filter(function(k) grepl(pick, k$name), cases)
rows <- list()
for (case in cases) {
  seq_t <- slurm_t <- busy <- numeric(runs)
  jobs <- integer(runs)
  used <- character(0)
  same <- TRUE
  for (i in seq_len(runs)) {
    future::plan(future::sequential)
    s <- one(case)
    seq_t[i] <- s$time
    on_slurm()
    known <- names(job_nodes())
    c <- one(case)
    future::plan(future::sequential)
    slurm_t[i] <- c$time
    busy[i] <- c$busy
    ran <- job_nodes()
    ran <- ran[!names(ran) %in% known]
    jobs[i] <- length(ran)
    used <- union(used, unique(ran[!is.na(ran)]))
    same <- same && identical(numbers(s$result), numbers(c$result))
  }
  row <- data.frame(case = case$name, sequential = median(seq_t),
                    slurm = median(slurm_t), speedup = median(seq_t) / median(slurm_t),
                    jobs = stats::median(jobs), nodes = length(used),
                    busy = median(busy), same = same)
  rows[[length(rows) + 1]] <- row
  cat(sprintf("%s: sequential %.1f s, Slurm %.1f s (%.1fx), %g jobs on %d nodes (%s), session busy %.1f s, identical %s\n",
              row$case, row$sequential, row$slurm, row$speedup, row$jobs, row$nodes,
              paste(sort(used), collapse = " "), row$busy, row$same))
  # The last Slurm run's result, as printed.
  if (inherits(c$result, "profileTest")) print(c$result)
}
cat("\n| case | sequential | Slurm | speed-up | jobs | nodes | session busy | identical |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (row in rows) {
  cat(sprintf("| %s | %.1f s | %.1f s | %.1fx | %g | %d | %.1f s | %s |\n",
              row$case, row$sequential, row$slurm, row$speedup, row$jobs,
              row$nodes, row$busy, if (row$same) "yes" else "no"))
}
