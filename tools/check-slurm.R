# One check of tools/check-slurm: profileTest(dune) or profileClusters(dune)
# with their default settings, once on a sequential plan and once on the
# README's Slurm plan (future.batchtools' batchtools_slurm with the
# package's job template, scheduler.latency = 0.1, the README's resources,
# the option future.batchtools.delete = "always", and the plan's default
# worker count); the results must be identical, the jobs submitted within
# bound (profileTest at most 4; profileClusters 1, since dune's whole tree
# is less work than one job carries and so runs whole in one), the plan and
# the run on it must give no warning, and no folder of the run's jobs may
# be left under .future/ (future.batchtools' sessioninfo.txt aside).
# Prints one "passed: ..." or "failed: ..." line per check. The Slurm
# cluster is the one SLURM_CONF names.
#
# "spread", for a cluster of several nodes: profileTest() on 800 x 200
# Poisson counts with expected = 999 and null = 999 (estimated at about
# 70 s of work), with the default sizing, so that each phase makes about
# three jobs and several run at once; besides the checks above (4 to 12
# jobs) the jobs must have run on at least two nodes, and the jobs each
# node ran are printed.
#
# "fault": profileTest() on 2000 x 200 Poisson counts (about a dozen jobs
# a phase) with one of its jobs cancelled (scancel) two seconds after it
# starts. The call must end within 45 s of that (10 s is the aim; 45 s
# leaves room for a loaded two-core machine) with an error that names
# the test, phase and blocks; where future can cancel futures (1.40 and
# later), no job of the call may be left in squeue and no job folder of
# the call under .future/ (the option future.batchtools.delete says
# "always").
#
# "lost", for a cluster of several nodes: profileTest() on 800 x 200
# Poisson counts, 199 + 199 copies, with the node of its first running job
# lost (tools/slurm-cluster lose: every process of the node's namespace
# killed, as a crashed machine) three seconds after the job starts. The
# call must give the sequential plan's result within 240 s of the loss:
# slurmctld marks the node DOWN after SlurmdTimeout (10 s on check-slurm's
# cluster) and requeues its job, whose second start fails, the future
# expires and its chunk runs again (quorvel.retries). Measured: about
# 180 s, most of it Slurm's wait before a requeued job starts again.
#
#   Rscript tools/check-slurm.R test|clusters|spread|lost|fault LIMIT_FILE
#
# Before the Slurm run it writes "BOUND JOBS_BEFORE" to LIMIT_FILE, so that
# tools/check-slurm can stop a run that submits more jobs than the bound.
args <- commandArgs(trailingOnly = TRUE)
what <- args[1]
limit_file <- args[2]
suppressPackageStartupMessages(library(quorvel))
data(dune, package = "vegan")

count_jobs <- function(k) sprintf("%d job%s", k, if (k == 1) "" else "s")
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

# The jobs the cluster knows of, by number, with the nodes each ran on
# (NA for one that has not started).
job_nodes <- function() {
  out <- suppressWarnings(system2("scontrol", c("show", "jobs", "-o"),
                                  stdout = TRUE, stderr = FALSE))
  out <- out[grepl("^JobId=", out)]
  ids <- as.integer(sub("^JobId=([0-9]+).*", "\\1", out))
  nodes <- ifelse(grepl(" NodeList=[^ (]", out),
                  sub(".* NodeList=([^ ]+).*", "\\1", out), NA_character_)
  stats::setNames(nodes, ids)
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
if (what == "spread") {
  set.seed(7)
  counts_800 <- matrix(stats::rpois(800 * 200, 2), 800, 200)
}
run <- function() {
  set.seed(1)
  if (what == "spread") {
    return(profileTest(counts_800, expected = 999, null = 999, progress = FALSE))
  }
  f <- if (what == "test") profileTest else profileClusters
  do.call(f, c(list(dune, progress = FALSE), counts))
}
fields <- if (what != "clusters") {
  c("statistic", "p.value", "observed", "expected", "envelope", "null", "seed")
} else {
  c("groups", "nodes", "seed")
}
name <- switch(what, test = "profileTest(dune)", clusters = "profileClusters(dune)",
               spread = "profileTest(800 x 200 counts, expected = 999, null = 999)")

template <- system.file("templates", "slurm.tmpl", package = "quorvel")
# Warnings of the plan and of the run on it, kept (and muffled) for the
# check that there are none.
warned <- character(0)
keep_warnings <- function(code) {
  withCallingHandlers(code, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
}
# The README's plan, as written there.
suppressPackageStartupMessages(library(future.batchtools))
options(future.batchtools.delete = "always")
slurm_plan <- function() {
  keep_warnings(plan(batchtools_slurm, template = template,
                     scheduler.latency = 0.1,
                     resources = list(walltime = 3600, memory = 2048)))
}
# What is under .future/ but future.batchtools' sessioninfo.txt and the
# session's folder that holds it.
future_entries <- function() {
  e <- list.files(".future", recursive = TRUE, all.files = TRUE,
                  include.dirs = TRUE)
  info <- e[basename(e) == "sessioninfo.txt"]
  setdiff(e, c(info, dirname(info)))
}

if (what == "lost") {
  # The node of the call's first running job is lost three seconds after
  # the job starts (every process of its namespace killed). slurmctld marks
  # it DOWN after SlurmdTimeout (10 s here) and requeues the job, which
  # then fails (batchtools removed its job file when it first started);
  # the future expires and its chunk runs again on a fresh job.
  set.seed(7)
  x <- matrix(stats::rpois(800 * 200, 2), 800, 200)
  go <- function() {
    set.seed(1)
    profileTest(x, expected = 199, null = 199, progress = FALSE)
  }
  reference <- go()
  lost_file <- tempfile("lost")
  loser <- sprintf(paste(
    "for i in $(seq 1200); do",
    "n=$(squeue -h -t R -o %%N | grep . | head -n 1);",
    "if [ -n \"$n\" ]; then sleep 3; bash %s lose %s \"$n\";",
    "echo \"$(date +%%s.%%N) $n\" > %s; exit 0; fi;",
    "sleep 0.1; done"),
    shQuote(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))), "slurm-cluster")),
    shQuote(Sys.getenv("QUORVEL_SLURM_CLUSTER")), shQuote(lost_file))
  writeLines(sprintf("%d %d", 30L, jobs_known()), limit_file)
  slurm_plan()
  system2("bash", c("-c", shQuote(loser)), wait = FALSE)
  started <- proc.time()[["elapsed"]]
  result <- tryCatch(go(), error = function(e) e)
  ended <- as.numeric(Sys.time())
  future::plan(future::sequential)
  lost <- strsplit(readLines(lost_file, warn = FALSE), " ")[[1]]
  after <- ended - as.numeric(lost[1])
  same <- !inherits(result, "error") &&
    identical(unclass(result)[c("statistic", "p.value", "observed", "expected", "envelope", "null")],
              unclass(reference)[c("statistic", "p.value", "observed", "expected", "envelope", "null")])
  say(same && isTRUE(after <= 240),
      sprintf("with %s lost under a running job, the call ends %.0f s later (at most 240) %s",
              lost[2], after,
              if (same) "with the sequential plan's result" else if (inherits(result, "error")) {
                sprintf("with: %s", strsplit(conditionMessage(result), "\n")[[1]][1])
              } else "with another result"))
  quit(status = if (same && isTRUE(after <= 240)) 0 else 1)
}

if (what == "fault") {
  set.seed(7)
  x <- matrix(stats::rpois(2000 * 200, 2), 2000, 200)
  cancels <- "cancel" %in% getNamespaceExports("future")
  # The jobs' folders: .future/SESSION/LABEL_NUMBER, the label the future's.
  job_folders <- function() {
    unlist(lapply(list.dirs(".future", recursive = FALSE),
                  function(d) list.files(d, "^quorvel-", full.names = TRUE)))
  }
  folders_before <- job_folders()
  killed_file <- tempfile("killed")
  killer <- sprintf(paste(
    "for i in $(seq 1200); do",
    "j=$(squeue -h -t R -o %%i | head -n 1);",
    "if [ -n \"$j\" ]; then sleep 2; scancel \"$j\"; date +%%s.%%N > %s; exit 0; fi;",
    "sleep 0.1; done"), shQuote(killed_file))
  writeLines(sprintf("%d %d", 30L, jobs_known()), limit_file)
  # A cancelled job is lost as one on a lost node is, and its work would
  # run again (quorvel.retries): this run checks how a call ends.
  options(quorvel.retries = 0)
  slurm_plan()
  system2("bash", c("-c", shQuote(killer)), wait = FALSE)
  result <- tryCatch(profileTest(x, expected = 999, null = 999, progress = FALSE),
                     error = function(e) e)
  ended <- as.numeric(Sys.time())
  killed <- suppressWarnings(as.numeric(readLines(killed_file, warn = FALSE)))
  left_jobs <- suppressWarnings(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE,
                                        stderr = FALSE))
  left_folders <- setdiff(job_folders(), folders_before)
  future::plan(future::sequential)
  failed <- inherits(result, "quorvelFutureError")
  after <- if (length(killed) == 1L && is.finite(killed)) ended - killed else NA
  say(failed && grepl("^profileTest\\(\\): the test, (expected|null) phase, blocks [0-9]+-[0-9]+, future [0-9]+ of [0-9]+ failed: ",
                      conditionMessage(result)) && isTRUE(after <= 45),
      sprintf("a cancelled job ends the call %.1f s later (at most 45) with: %s",
              after, if (inherits(result, "error")) strsplit(conditionMessage(result), "\n")[[1]][1] else "no error"))
  clean <- TRUE
  if (cancels) {
    clean <- !length(left_jobs) && !length(left_folders)
    say(!length(left_jobs), sprintf("when it ends, %s of the call left in squeue",
                                    if (length(left_jobs)) count_jobs(length(left_jobs)) else "no job"))
    say(!length(left_folders), sprintf("when it ends, %s of the call left under .future/",
                                       if (length(left_folders)) sprintf("%d job folders", length(left_folders)) else "no job folder"))
  } else {
    cat(sprintf("check-slurm: future %s cannot cancel futures: the call's other jobs run to their end\n",
                utils::packageVersion("future")))
  }
  quit(status = if (failed && isTRUE(after <= 45) && clean) 0 else 1)
}

future::plan(future::sequential)
reference <- run()
if (what == "test") {
  bound <- 4L
  bound_text <- "at most 4"
} else if (what == "spread") {
  bound <- 12L
  bound_text <- "4 to 12"
} else {
  bound <- 1L
  bound_text <- sprintf("its %d tree levels in 1", tree_levels(reference))
}

say(nzchar(template), "the package ships its Slurm job template")
entries_before <- future_entries()
slurm_plan()
before <- jobs_known()
known <- names(job_nodes())
writeLines(sprintf("%d %d", bound, before), limit_file)
started <- proc.time()[["elapsed"]]
result <- tryCatch(keep_warnings(run()), error = function(e) e)
elapsed <- proc.time()[["elapsed"]] - started
jobs <- jobs_known() - before
ran_on <- job_nodes()
ran_on <- ran_on[!names(ran_on) %in% known]
future::plan(future::sequential)

if (inherits(result, "error")) {
  say(FALSE, sprintf("%s on batchtools_slurm: %s", name,
                     conditionMessage(result)))
  quit(status = 1)
}
quiet <- !length(warned)
say(quiet, sprintf("the README's plan and %s on it give %s", name,
                   if (quiet) "no warning" else sprintf("a warning: %s", warned[1])))
left <- setdiff(future_entries(), entries_before)
say(!length(left), sprintf("%s on batchtools_slurm leaves %s under .future/", name,
                           if (length(left)) sprintf("%d files or folders of its jobs", length(left))
                           else "no job folder"))
same <- identical(unclass(result)[fields], unclass(reference)[fields])
say(same, sprintf("%s on batchtools_slurm gives the sequential plan's result (%.1f s)",
                  name, elapsed))
least <- if (what == "spread") 4L else 0L
within <- jobs <= bound && jobs >= least
say(within, sprintf("%s on batchtools_slurm submitted %d job%s (%s)",
                    name, jobs, if (jobs == 1) "" else "s", bound_text))
spread <- TRUE
if (what == "spread") {
  # A job's NodeList is one node here (one task, one CPU).
  per_node <- table(ran_on[!is.na(ran_on)])
  cat(sprintf("check-slurm: jobs per node: %s\n",
              if (length(per_node)) paste(names(per_node), per_node, sep = " ", collapse = ", ")
              else "none"))
  spread <- length(per_node) >= 2
  say(spread, sprintf("%s on batchtools_slurm ran its jobs on %d node%s (at least 2)",
                      name, length(per_node), if (length(per_node) == 1) "" else "s"))
}
quit(status = if (same && within && spread && quiet && !length(left)) 0 else 1)
