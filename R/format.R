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

# The first line of a profile test's print-outs: "Profile permutation test
# (Bray-Curtis x 100)", with the constant where it is not 0.
test_title <- function(x) {
  sprintf("Profile permutation test (%s%s)", x$dissimilarity.label,
          if (x$c != 0) sprintf(", c = %s", format(x$c)) else "")
}

# The first line of a clustering's print-outs.
clusters_title <- function(x) {
  sprintf("Profile clusters (%s, %s linkage%s)", x$dissimilarity.label,
          x$method, if (x$c != 0) sprintf(", c = %s", format(x$c)) else "")
}

# The lines under the title of a test's print-out and of its summary's:
# the data's size and the permuted copies.
test_size_lines <- function(x, pairs) {
  c(sprintf("  data: %s x %s; %s", count_of(x$samples, "sample"),
            count_of(x$variables, "variable"), count_of(pairs, "pair")),
    sprintf("  permutations: %d for the expected profile, %d in the null distribution",
            x$n.expected, x$n.null))
}

# The lines under the title of a clustering's print-out and of its
# summary's: the data's size, and the groups found with their sizes.
clusters_size_lines <- function(x, sizes) {
  c(sprintf("  data: %s x %s", count_of(x$samples, "sample"),
            count_of(x$variables, "variable")),
    sprintf("  %s at alpha = %s (%s); sizes %s", count_of(length(sizes), "group"),
            format(x$alpha), adjustment_wording(x$adjust),
            paste(sizes, collapse = ", ")))
}

# The members of each group of a clustering, by group number, each group's
# samples (their row names, or numbers) from left to right in the
# dendrogram, as its leaves are drawn.
group_members <- function(x) {
  samples <- names(x$groups)
  if (is.null(samples)) samples <- as.character(seq_along(x$groups))
  drawn <- x$tree$order
  unname(split(samples[drawn], factor(x$groups[drawn],
                                      levels = seq_len(max(x$groups)))))
}

# The groups and their members as both print-outs of a clustering list
# them: one entry a group, "  2 (6): a, b, c", wrapped to the console's
# width and shortened to `lines` lines a group, the last saying how many
# members are left out; then, where any are, where to find them all.
print_groups <- function(members, lines) {
  cat("Groups (size): members, left to right in the dendrogram\n")
  shown <- group_lines(members, lines, getOption("width", 80L))
  cat(shown, sep = "\n")
  if (any(attr(shown, "shortened"))) {
    cat("  (groups shortened; every sample's group: as.data.frame(x))\n")
  }
}

# The lines of group_members()' groups: each group's head, "  2 (6): ",
# then its members separated by ", ", the lines of a group after its first
# indented under its first member, each at most `width` characters (a name
# longer than that stands on a line of its own). A group that needs more
# than `lines` lines shows as many members as fit in them followed by
# "... (N more)". Attribute "shortened": which groups were.
group_lines <- function(members, lines = 2, width = 80) {
  heads <- sprintf("%d (%d):", seq_along(members), lengths(members))
  heads <- sprintf("  %s ", formatC(heads, width = -max(nchar(heads), 0L)))
  room <- max(width - nchar(heads[1]), 10L)
  indent <- strrep(" ", nchar(heads[1]))
  shortened <- logical(length(members))
  out <- unlist(lapply(seq_along(members), function(g) {
    items <- members[[g]]
    packed <- pack_items(items, room)
    if (length(packed) > lines) {
      shortened[g] <<- TRUE
      # At most as many members as fill the lines end to end; fewer while
      # the count of the rest does not fit after them.
      k <- min(length(items) - 1L,
               sum(cumsum(nchar(items) + 2L) <= lines * room))
      repeat {
        packed <- pack_items(c(items[seq_len(k)],
                               sprintf("... (%d more)", length(items) - k)),
                             room, last = TRUE)
        if (length(packed) <= lines || k == 0L) break
        k <- k - 1L
      }
    }
    paste0(c(heads[g], rep(indent, length(packed) - 1L)), packed)
  }))
  structure(out, shortened = shortened)
}

# Items packed greedily into lines of at most `room` characters, separated
# by ", " (the separator stays at the end of a line that goes on). With
# `last`, the last item (the count of those left out) follows the one
# before it without a comma.
pack_items <- function(items, room, last = FALSE) {
  n <- length(items)
  if (!n) return("")
  sep <- rep(", ", n)
  sep[n] <- ""
  if (last && n > 1L) sep[n - 1L] <- " "
  lines <- character(0)
  line <- ""
  for (i in seq_len(n)) {
    piece <- paste0(items[i], sep[i])
    if (nzchar(line) && nchar(line) + nchar(trimws(piece, "right")) > room) {
      lines <- c(lines, trimws(line, "right"))
      line <- ""
    }
    line <- paste0(line, piece)
  }
  c(lines, trimws(line, "right"))
}

# The node table of a clustering as its print-outs show it: statistics to
# `digits` + 1 significant digits each (as print() of a test shows them),
# p-values to `digits`; the effect size only where `ses`.
node_rows <- function(nodes, digits, ses = TRUE) {
  table <- nodes
  if (!ses) table$ses <- NULL
  table$statistic <- format_statistic(table$statistic, digits + 1)
  if (ses && nrow(table)) table$ses <- format(round(table$ses, 2), nsmall = 2)
  table$p.value <- format(table$p.value, digits = digits)
  table$adjusted <- format(table$adjusted, digits = digits)
  table
}
