# How results and counts are written in print-outs, messages and plots.

# "1 sample", "2 samples".
count_of <- function(n, word) {
  sprintf("%d %s%s", as.integer(n), word, if (n == 1) "" else "s")
}

# The adjustment of a clustering's p-values as the print-out and the plot
# name it: "hierarchical adjustment", "no adjustment".
adjustment_wording <- function(adjust) {
  if (identical(adjust, "none")) "no adjustment" else sprintf("%s adjustment", adjust)
}

# Test statistics as both print methods show them: each value to `digits`
# significant digits on its own (not to the digits its column needs), so
# that a node of a clustering and the same test run alone read alike.
format_statistic <- function(value, digits = 4) {
  vapply(value, function(v) format(v, digits = digits), "")
}

# Where a result was computed: "in this session", "on 4 workers
# (multisession), 8 futures", "on batchtools_slurm, 2 jobs".
what_ran <- function(x) {
  if (!x$futures) {
    return(if (x$workers > 1) count_of(x$workers, "worker") else "in this session")
  }
  if (startsWith(x$plan, "batchtools")) {
    return(sprintf("on %s, %s", x$plan, count_of(x$futures, "job")))
  }
  sprintf("on %s (%s), %s", count_of(x$workers, "worker"), x$plan,
          count_of(x$futures, "future"))
}
