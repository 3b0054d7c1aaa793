# summary() of both results, and the groups' members that print() and the
# summary's print list.

# Three groups of ten samples, each dominated by three species of its own,
# under names of `width` characters.
planted_groups <- function(width = 3) {
  set.seed(1)
  rates <- rbind(rep(c(20, 0.5, 0.5), each = 3),
                 rep(c(0.5, 20, 0.5), each = 3),
                 rep(c(0.5, 0.5, 20), each = 3))
  x <- do.call(rbind, lapply(1:3, function(g) {
    matrix(rpois(10 * 9, rep(rates[g, ], each = 10)), 10, 9)
  }))
  names <- sprintf("s%02d", 1:30)
  if (width > 3) names <- paste0(strrep("x", width - 3), names)
  dimnames(x) <- list(names, paste0("sp", 1:9))
  x
}

# The member lines of a print-out: from the line after the heading to the
# first empty line, each line's group and its members as printed (the
# last one's "... (N more)" kept apart).
member_lines <- function(shown) {
  from <- match("Groups (size): members, left to right in the dendrogram", shown)
  lines <- shown[(from + 1L):length(shown)]
  lines <- lines[seq_len(match("", lines) - 1L)]
  lines[!startsWith(lines, "  (groups shortened")]
}
parse_groups <- function(lines) {
  head <- regmatches(lines, regexpr("^  [0-9]+ \\([0-9]+\\): ", lines))
  starts <- grepl("^  [0-9]+ \\(", lines)
  group <- cumsum(starts)
  lapply(split(lines, group), function(l) {
    text <- paste(trimws(sub("^  [0-9]+ \\([0-9]+\\): ", "", l)), collapse = " ")
    more <- regmatches(text, regexpr("\\.\\.\\. \\(([0-9]+) more\\)$", text))
    text <- sub(" ?\\.\\.\\. \\([0-9]+ more\\)$", "", text)
    list(group = as.integer(sub("^ *([0-9]+) .*", "\\1", l[1])),
         size = as.integer(sub("^ *[0-9]+ \\(([0-9]+)\\).*", "\\1", l[1])),
         members = if (nzchar(text)) strsplit(text, ",? ")[[1]] else character(0),
         more = if (length(more)) as.integer(gsub("[^0-9]", "", more)) else 0L,
         lines = length(l))
  })
}

test_that("print() and summary() list every group's members in dendrogram order", {
  data(dune, package = "vegan")
  cases <- list(
    # data, console width, lines a group, whether some group is shortened
    list(name = "dune", x = dune, width = 80, lines = 2, short = FALSE),
    list(name = "planted", x = planted_groups(), width = 80, lines = 2,
         short = FALSE),
    list(name = "planted, narrow", x = planted_groups(), width = 24,
         lines = 2, short = TRUE),
    list(name = "planted, long names", x = planted_groups(30), width = 60,
         lines = 2, short = TRUE),
    list(name = "planted, one line", x = planted_groups(12), width = 50,
         lines = 1, short = TRUE),
    list(name = "planted, long names, all lines", x = planted_groups(30),
         width = 60, lines = Inf, short = FALSE))
  for (case in cases) {
    set.seed(4)
    r <- profileClusters(case$x, expected = 19, null = 99, progress = FALSE)
    drawn <- rownames(case$x)[r$tree$order]
    in_order <- unname(split(drawn, r$groups[r$tree$order]))
    expect_gt(length(in_order), 1L, label = case$name)
    old <- options(width = case$width)
    shown <- list(print = utils::capture.output(print(r, lines = case$lines)),
                  summary = utils::capture.output(print(summary(r),
                                                        lines = case$lines)))
    options(old)
    for (what in names(shown)) {
      where <- sprintf("%s, %s", case$name, what)
      lines <- member_lines(shown[[what]])
      expect_true(all(nchar(lines) <= case$width), label = where)
      got <- parse_groups(lines)
      got <- unname(got)
      expect_identical(vapply(got, `[[`, 0L, "group"), seq_along(in_order),
                       label = where)
      expect_identical(vapply(got, `[[`, 0L, "size"), unname(lengths(in_order)),
                       label = where)
      for (g in seq_along(got)) {
        members <- got[[g]]$members
        # The first members in the order the dendrogram draws them, and a
        # count of the rest.
        expect_identical(members, in_order[[g]][seq_along(members)], label = where)
        expect_identical(length(members) + got[[g]]$more, length(in_order[[g]]),
                         label = where)
        expect_lte(got[[g]]$lines, case$lines, label = where)
      }
      shortened <- any(vapply(got, `[[`, 0L, "more") > 0L)
      expect_identical(shortened, case$short, label = where)
      expect_identical(any(grepl("every sample's group: as.data.frame(x)",
                                 shown[[what]], fixed = TRUE)),
                       case$short, label = where)
    }
  }
})

test_that("summary() of a test gives the effect size of its stored null", {
  data(dune, package = "vegan")
  cases <- list(list(name = "dune", x = dune, c = 0),
                list(name = "dune, c = 2", x = dune, c = 2),
                list(name = "planted", x = planted_groups(), c = 0))
  for (case in cases) {
    set.seed(7)
    r <- profileTest(case$x, c = case$c, expected = 49, null = 59,
                     progress = FALSE)
    s <- summary(r)
    expect_s3_class(s, "summary.profileTest")
    expect_identical(s$statistic, r$statistic, label = case$name)
    expect_identical(s$p.value, r$p.value, label = case$name)
    expect_equal(s$null.mean, sum(r$null) / 59, tolerance = 1e-14)
    expect_equal(s$null.sd, sqrt(sum((r$null - mean(r$null))^2) / 58),
                 tolerance = 1e-14)
    expect_equal(s$ses, (r$statistic - mean(r$null)) / sd(r$null),
                 tolerance = 1e-14, label = case$name)
    expect_identical(c(s$n.expected, s$n.null), c(49L, 59L))
    expect_identical(c(s$samples, s$variables, s$pairs),
                     as.integer(c(nrow(case$x), ncol(case$x),
                                  nrow(case$x) * (nrow(case$x) - 1) / 2)))
    expect_gt(s$ses, 3)
    shown <- utils::capture.output(expect_identical(print(s), s))
    expect_identical(shown[1], utils::capture.output(print(r))[1])
    row <- shown[match(TRUE, grepl("^ *statistic +null mean +null sd +SES +p-value$", shown)) + 1L]
    expect_identical(strsplit(trimws(row), " +")[[1]],
                     c(format(r$statistic, digits = 4),
                       format(mean(r$null), digits = 4),
                       format(sd(r$null), digits = 4),
                       format(round(s$ses, 2), nsmall = 2),
                       format(r$p.value, digits = 4)), label = case$name)
  }
  # One null copy has no spread: the effect size is NA, and says so.
  set.seed(7)
  one <- summary(profileTest(dune, expected = 9, null = 1, progress = FALSE))
  expect_identical(one$ses, NA_real_)
  expect_output(print(one), " NA ")
})

test_that("summary() of a clustering: one row per group, the nodes with their effect sizes", {
  x <- planted_groups()
  set.seed(4)
  r <- profileClusters(x, expected = 19, null = 99, progress = FALSE)
  s <- summary(r)
  expect_s3_class(s, "summary.profileClusters")
  expect_identical(names(s$groups), c("group", "size", "members"))
  expect_identical(s$groups$size, tabulate(r$groups))
  # Each group's members are its samples, left to right in the dendrogram.
  for (g in s$groups$group) {
    expect_identical(s$groups$members[[g]],
                     rownames(x)[r$tree$order][r$groups[r$tree$order] == g])
  }
  expect_identical(s$nodes, r$nodes)
  # The root node's effect size is the profile test's for the same seed.
  set.seed(4)
  alone <- profileTest(x, expected = 19, null = 99, progress = FALSE)
  expect_identical(r$nodes$ses[1], summary(alone)$ses)
  # Nodes that split hold structure; groups of one planted group do not.
  expect_true(all(r$nodes$ses[r$nodes$split] > 3))
  shown <- utils::capture.output(expect_identical(print(s), s))
  header <- grep("^ *node +size +statistic +ses +p.value +adjusted +split$", shown)
  expect_length(header, 1L)
  rows <- shown[header + seq_len(nrow(r$nodes))]
  expect_identical(vapply(strsplit(trimws(rows), " +"), `[`, "", 4L),
                   format(round(r$nodes$ses, 2), nsmall = 2))
  # print() of the result keeps its node table without the effect sizes.
  expect_length(grep("^ *node +size +statistic +p.value +adjusted +split$",
                     utils::capture.output(print(r))), 1L)
  # Nothing tested: one group, an empty node table.
  set.seed(4)
  none <- suppressWarnings(profileClusters(x, min.size = 31, expected = 5,
                                           null = 19, progress = FALSE))
  s <- summary(none)
  expect_identical(s$groups$size, 30L)
  expect_identical(nrow(s$nodes), 0L)
  expect_output(print(s), "1 (30): s", fixed = TRUE)
  # The summary says the adjustment as the print-out and the plot do.
  set.seed(4)
  plain <- profileClusters(x, adjust = "none", expected = 5, null = 19,
                           progress = FALSE)
  expect_output(print(summary(plain)), "(no adjustment)", fixed = TRUE)
  expect_identical(utils::capture.output(print(summary(plain)))[1:3],
                   utils::capture.output(print(plain))[1:3])
})
