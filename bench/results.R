# bench/RESULTS.md is written by more than one script: each replaces the
# sections ("## title" up to the next "## " heading) that it measured and
# keeps the others where they are; new sections go at the end.
write_sections <- function(file, lines) {
  split_sections <- function(text) {
    starts <- grep("^## ", text)
    ends <- c(starts[-1] - 1, length(text))
    list(head = text[seq_len(if (length(starts)) starts[1] - 1 else length(text))],
         titles = text[starts],
         bodies = Map(function(a, b) text[a:b], starts, ends))
  }
  new <- split_sections(lines)
  old <- if (file.exists(file)) split_sections(readLines(file)) else
    list(head = character(0), titles = character(0), bodies = list())
  head <- if (length(new$head)) new$head else old$head
  bodies <- old$bodies
  for (k in seq_along(new$titles)) {
    at <- match(new$titles[k], old$titles)
    if (is.na(at)) {
      bodies <- c(bodies, list(new$bodies[[k]]))
    } else {
      bodies[[at]] <- new$bodies[[k]]
    }
  }
  out <- c(head, unlist(lapply(bodies, function(b) c(b, ""))))
  out <- sub("\\s+$", "", out)
  # No runs of blank lines, none at the end.
  out <- out[!(out == "" & c(FALSE, head(out, -1) == ""))]
  while (length(out) && out[length(out)] == "") out <- head(out, -1)
  writeLines(out, file)
}

write_section <- function(file, title, lines) {
  write_sections(file, c(paste("##", title), "", lines))
}

# The value of a script's --name=value argument, or `default`.
bench_option <- function(name, default = character(0),
                         args = commandArgs(trailingOnly = TRUE)) {
  v <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), args,
                                             value = TRUE))
  if (length(v)) v[1] else default
}
