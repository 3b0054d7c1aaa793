# Writes one section of bench/RESULTS.md ("## title" up to the next "## "
# heading), leaving the other sections as they are, so that each benchmark
# script can rewrite its own figures.
write_section <- function(file, title, lines) {
  old <- if (file.exists(file)) readLines(file) else "# quorvel benchmarks"
  heading <- paste("##", title)
  start <- match(heading, old)
  if (is.na(start)) {
    new <- c(old, "", heading, "", lines)
  } else {
    later <- grep("^## ", old)
    later <- later[later > start]
    end <- if (length(later)) later[1] - 1 else length(old)
    new <- c(old[seq_len(start)], "", lines, "", old[-seq_len(end)])
  }
  # No runs of blank lines, no blank line at the end.
  keep <- !(new == "" & c(FALSE, head(new, -1) == ""))
  new <- new[keep]
  while (length(new) && new[length(new)] == "") new <- head(new, -1)
  writeLines(new, file)
}
