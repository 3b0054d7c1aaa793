# The plots' layout, as the plots record it (quorvel:::plot_layout()): at
# a journal's single column and at page sizes, in PNG and PDF, every piece
# of text lies inside the device, at 7 to 10 points (p-values down to 6.5
# on a single column), over no other text,
# line or mark; the group numbers are on the band; the arguments reach
# the drawing.

# The data sets the layout is judged on: vegan's dune (20 samples), BCI
# (50), mite (70) and a table of 300 samples in planted groups.
layout_data <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    data(dune, package = "vegan", envir = environment())
    data(BCI, package = "vegan", envir = environment())
    data(mite, package = "vegan", envir = environment())
    set.seed(42)
    m <- 40
    centre <- matrix(stats::rgamma(9 * m, 0.6, 0.1), 9, m)
    big <- matrix(stats::rpois(300 * m, centre[sample(9, 300, TRUE), ]), 300, m)
    big[rowSums(big) == 0, 1] <- 1
    rownames(big) <- sprintf("s%03d", seq_len(300))
    tables <- list(dune = dune, BCI = BCI, mite = mite, "300 samples" = big)
    cache <<- lapply(tables, function(d) {
      set.seed(1)
      # No adjustment, so that more nodes split: BCI gets 14 groups, more
      # than the palette has colours.
      list(test = profileTest(d, expected = 49, null = 49, progress = FALSE),
           clusters = profileClusters(d, expected = 49, null = 99, adjust = "none",
                                      progress = FALSE))
    })
    cache
  }
})

layout_sizes <- list(c(3.5, 2.5), c(3.5, 4), c(7, 5), c(9, 4.5))

# The p-values of a layout that could be read as another node's: each
# must either be joined to its own node's mark by a leader (from the
# mark's edge to the label's side), or stand at most half as far from its
# own mark as from any other (0.9 here: the label's drawn text is a little
# smaller than the box it was placed in).
ambiguous_p_values <- function(lay) {
  labels <- lay$text[lay$text$role == "p-value", ]
  marks <- lay$marks[lay$marks$role == "node", ]
  leaders <- lay$lines[lay$lines$role == "leader" & !is.na(lay$lines$node), ]
  cx <- (marks$xl + marks$xr) / 2
  cy <- (marks$yb + marks$yt) / 2
  radius <- (marks$xr - marks$xl) / 2
  found <- character(0)
  for (i in seq_len(nrow(labels))) {
    own <- match(labels$node[i], marks$node)
    what <- sprintf("p-value '%s' of node %d", labels$label[i], labels$node[i])
    if (is.na(own)) {
      found <- c(found, paste(what, "has no mark"))
      next
    }
    box <- labels[i, c("xl", "xr", "yb", "yt")]
    near <- sqrt(pmax(box$xl - cx, cx - box$xr, 0)^2 + pmax(box$yb - cy, cy - box$yt, 0)^2)
    lead <- leaders[leaders$node == labels$node[i], ]
    if (nrow(lead)) {
      from <- sqrt((lead$x0 - cx[own])^2 + (lead$y0 - cy[own])^2)
      to <- sqrt(pmax(box$xl - lead$x1, lead$x1 - box$xr, 0)^2 +
                   pmax(box$yb - lead$y1, lead$y1 - box$yt, 0)^2)
      if (nrow(lead) != 1L || abs(from - radius[own]) > 0.005 || to > 0.02) {
        found <- c(found, paste(what, "has a leader that does not join it to its mark"))
      }
    } else if (min(near[-own], Inf) < 0.9 * 2 * near[own]) {
      found <- c(found, sprintf("%s: %.3f in from its mark, %.3f from another", what,
                                near[own], min(near[-own])))
    }
  }
  found
}

test_that("both plots lay out their text inside the device, at 7 to 10 pt, over nothing else", {
  results <- layout_data()
  for (name in names(results)) {
    for (kind in c("test", "clusters")) {
      for (size in layout_sizes) {
        for (device in c("png", "pdf")) {
          lay <- layout_of(function() plot(results[[name]][[kind]]), size[1], size[2],
                           device)
          where <- sprintf("%s %s, %g x %g in, %s", name, kind, size[1], size[2], device)
          expect_identical(lay$din, size, label = where)
          expect_identical(layout_faults(lay), character(0), label = where)
          # The figure's own text is all there: titles, axis titles, ticks.
          roles <- unique(lay$text$role)
          expect_true(all(c("title", "axis title", "tick") %in% roles), label = where)
        }
      }
    }
  }
})

test_that("the p-values are all shown on a page and nearly all on a single column", {
  results <- layout_data()
  # The fewest p-values shown of each data set's tested nodes (dune 8,
  # BCI 19, mite 15, 300 samples 17), in both devices. BCI's crowded
  # nodes at 3.5 x 2.5 in leave room for about half of theirs where each
  # must read as its own node's (beside it, or joined to it by a leader).
  least <- rbind(dune = c(8, 8, 8, 8), BCI = c(10, 15, 19, 19),
                 mite = c(13, 15, 15, 15), "300 samples" = c(16, 16, 17, 17))
  for (name in rownames(least)) {
    r <- results[[name]]$clusters
    for (s in seq_along(layout_sizes)) {
      size <- layout_sizes[[s]]
      for (device in c("png", "pdf")) {
        lay <- layout_of(function() plot(r), size[1], size[2], device)
        where <- sprintf("%s, %g x %g in, %s", name, size[1], size[2], device)
        shown <- sum(lay$text$role == "p-value")
        expect_gte(shown, least[name, s], label = where)
        expect_identical(ambiguous_p_values(lay), character(0), label = where)
        # The note says how many are left out, and only when some are.
        note <- lay$text$label[lay$text$role == "note"]
        gone <- nrow(r$nodes) - shown
        if (gone) {
          expect_match(note, sprintf("%d p-values? not shown", gone), label = where)
        } else {
          expect_no_match(note, "p-value", label = where)
        }
        # Those left out are of nodes that did not split: every split's
        # p-value (at most alpha; these are unadjusted) is shown, but for
        # one at 3.5 x 2.5 in, whose every place near its mark a line takes.
        values <- as.numeric(sub("<", "", lay$text$label[lay$text$role == "p-value"]))
        expect_gte(sum(values <= r$alpha), sum(r$nodes$split) - (s == 1), label = where)
      }
    }
  }
})

test_that("text sizes grow with the device, from about 7 pt at a single column to 10 pt", {
  results <- layout_data()
  cases <- data.frame(width = c(3.5, 3.5, 7, 9), height = c(2.5, 4, 5, 4.5),
                      least_title = c(8, 8, 9.5, 9), most_small = c(7, 7, 8.5, 8.5))
  for (i in seq_len(nrow(cases))) {
    lay <- layout_of(function() plot(results$BCI$clusters), cases$width[i],
                     cases$height[i])
    text <- lay$text
    expect_gte(min(text$pt[text$role == "title"]), cases$least_title[i])
    expect_lte(max(text$pt[text$role %in% c("p-value", "group number")]),
               cases$most_small[i] + 1e-6)
  }
})

test_that("every group's number stands under the band, with the names shown or not", {
  results <- layout_data()
  cases <- list(list(name = "dune", size = c(9, 4.5), names = TRUE),
                list(name = "BCI", size = c(9, 4.5), names = TRUE),
                list(name = "BCI", size = c(3.5, 2.5), names = FALSE),
                list(name = "mite", size = c(7, 5), names = FALSE),
                list(name = "300 samples", size = c(3.5, 4), names = FALSE))
  for (case in cases) {
    r <- results[[case$name]]$clusters
    lay <- layout_of(function() plot(r), case$size[1], case$size[2])
    text <- lay$text
    numbers <- text[text$role == "group number", ]
    band <- lay$marks[lay$marks$role == "band", ]
    where <- paste(case$name, paste(case$size, collapse = " x "))
    # One number for each stretch of the band, as the band's groups run.
    runs <- rle(as.integer(r$groups)[r$tree$order])$values
    expect_identical(numbers$label, as.character(runs), label = where)
    expect_setequal(as.integer(numbers$label), seq_len(max(r$groups)))
    expect_true(all(numbers$yt < min(band$yb)), label = where)
    expect_identical(any(text$role == "name"), case$names, label = where)
    # Left to right as the stretches are, each its stretch's colour.
    expect_false(is.unsorted(numbers$xl), label = where)
    expect_identical(nrow(band), length(runs))
    expect_identical(numbers$col,
                     quorvel:::text_colour(band$col[order(band$xl)]), label = where)
  }
})

test_that("neighbouring groups never share a colour, and a group keeps one colour", {
  set.seed(7)
  palettes <- list(default = quorvel:::group_palette,
                   three = c("red", "green", "blue"),
                   twelve = grDevices::hcl.colors(12, "Dark 3"))
  for (palette in names(palettes)) {
    for (k in 1:20) {
      # Groups in stretches of their own, in a shuffled order; and, where
      # the palette has more colours than such a group has neighbours,
      # groups that come back along the band (a group in two stretches).
      stretches <- list(rep(sample(k), sample(1:4, k, TRUE)))
      if (palette != "three") {
        stretches <- c(stretches, list(c(seq_len(k), if (k > 2) sample(k, 3))))
      }
      for (leaf_groups in stretches) {
        runs <- rle(leaf_groups)$values
        colours <- quorvel:::group_colours(leaf_groups, palettes[[palette]])
        expect_length(colours, k)
        along <- colours[runs]
        expect_true(all(along[-1] != along[-length(along)]),
                    label = sprintf("%s palette, %d groups: %s", palette, k,
                                    paste(runs, collapse = " ")))
        expect_true(all(colours %in% palettes[[palette]]))
      }
    }
  }
  # Groups in stretches of their own take the colours in turn, so a
  # colour comes back only after the whole palette.
  expect_identical(quorvel:::group_colours(c(3, 3, 1, 2, 4, 5, 6, 7)),
                   quorvel:::group_palette[c(2, 3, 1, 4, 5, 6, 1)])
  # Okabe-Ito colours, neither black nor yellow, light and dark in turn.
  palette <- quorvel:::group_palette
  expect_false(any(palette %in% c("#000000", "#F0E442")))
  grey <- colSums(grDevices::col2rgb(palette) * c(0.299, 0.587, 0.114))
  expect_true(all(abs(diff(c(grey, grey[1]))) > 35))
  # Text colours are dark enough to read on white.
  text <- quorvel:::text_colour(c(palette, "yellow", "black"))
  expect_true(all(colSums(grDevices::col2rgb(text) * c(0.299, 0.587, 0.114)) <= 95.5))
  expect_identical(quorvel:::text_colour("black"), "#000000")
})

test_that("no two groups share colour and pattern up to 18 groups, and neighbours differ in both", {
  set.seed(11)
  for (k in 1:24) {
    # Groups in one stretch each, in a shuffled order, as a clustering's are.
    leaf_groups <- rep(sample(k), sample(1:4, k, TRUE))
    colours <- quorvel:::group_colours(leaf_groups)
    patterns <- quorvel:::group_patterns(leaf_groups, colours)
    where <- sprintf("%d groups", k)
    expect_length(patterns, k)
    expect_true(all(patterns %in% c("solid", "hatched /", "hatched \\")), label = where)
    if (k <= 18) expect_identical(anyDuplicated(paste(colours, patterns)), 0L, label = where)
    along <- patterns[rle(leaf_groups)$values]
    expect_true(all(along[-1] != along[-length(along)]), label = where)
  }
  # As drawn: 18 groups of a tree of 200 samples, each stretch of the band
  # recorded with its group's colour and pattern.
  r <- fake_clusters(n = 200, k = 15, singles = 3)
  expect_identical(max(r$groups), 18L)
  for (size in list(c(3.5, 2.5), c(7, 5))) {
    lay <- layout_of(function() plot(r), size[1], size[2])
    band <- lay$marks[lay$marks$role == "band", ]
    band <- band[order(band$xl), ]
    runs <- rle(as.integer(r$groups)[r$tree$order])$values
    style <- unique(data.frame(group = runs, col = band$col, pattern = band$pattern))
    expect_identical(nrow(style), 18L)
    expect_identical(anyDuplicated(paste(style$col, style$pattern)), 0L)
    expect_true(all(c("solid", "hatched /", "hatched \\") %in% style$pattern))
  }
})

test_that("the tree's axis says what its heights are for the linkage used", {
  bray <- "Bray-Curtis dissimilarity x 100"
  cases <- data.frame(
    method = c("average", "single", "complete", "mcquitty", "ward.D", "ward.D2",
               "centroid", "median"),
    first = c(sprintf("%s, %s linkage", bray, c("average", "single", "complete", "mcquitty")),
              sprintf("Ward's criterion (%s) height, from %s", c("ward.D", "ward.D2"), bray),
              sprintf("%s linkage height, from %s", c("centroid", "median"), bray)),
    last = c("Bray-Curtis x 100", "Bray-Curtis x 100", "Bray-Curtis x 100",
             "Bray-Curtis x 100", "ward.D height", "ward.D2 height", "centroid height",
             "median height"),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    got <- quorvel:::tree_height_label(list(method = cases$method[i],
                                            dissimilarity.label = "Bray-Curtis x 100"))
    expect_identical(got[c(1, length(got))], c(cases$first[i], cases$last[i]))
    # A height that is no dissimilarity is said to be a height in every wording.
    heights <- !cases$method[i] %in% c("average", "single", "complete", "mcquitty")
    expect_identical(all(grepl("height", got)), heights, label = cases$method[i])
  }
  expect_identical(quorvel:::tree_height_label(list(method = "ward.D2",
                                                    dissimilarity.label = "jaccard"))[1],
                   "Ward's criterion (ward.D2) height, from dissimilarity (jaccard)")
  expect_identical(quorvel:::tree_height_label(list(method = NULL,
                                                    dissimilarity.label = "jaccard")),
                   c("height, from dissimilarity (jaccard)", "height, from jaccard", "height"))
  # Drawn: a Ward clustering's axis names Ward's criterion, at a single
  # column as on a page.
  data(dune, package = "vegan", envir = environment())
  set.seed(1)
  r <- profileClusters(dune, method = "ward.D2", expected = 19, null = 19, progress = FALSE)
  for (size in list(c(3.5, 2.5), c(7, 5))) {
    lay <- layout_of(function() plot(r), size[1], size[2])
    title <- gsub("\n", " ", lay$text$label[lay$text$role == "axis title"])
    expect_true(title %in% quorvel:::tree_height_label(r), label = title)
    expect_match(title, "ward.D2")
  }
})

test_that("the print-out and the plot name the adjustment in the same words", {
  r <- layout_data()$dune$clusters
  for (adjust in c("hierarchical", "none")) {
    r$adjust <- adjust
    printed <- utils::capture.output(print(r))
    wording <- sub("^.*\\((.*adjustment)\\).*$", "\\1", grep("adjustment)", printed, value = TRUE))
    expect_identical(wording, c(hierarchical = "hierarchical adjustment",
                                none = "no adjustment")[[adjust]])
    lay <- layout_of(function() plot(r), 7, 5)
    expect_match(gsub("\n", " ", lay$text$label[lay$text$role == "title"]), wording, fixed = TRUE)
  }
})

test_that("the envelope is at least 0.05 inch thick, at any number of samples", {
  results <- layout_data()
  for (name in c("dune", "300 samples")) {
    lay <- layout_of(function() plot(results[[name]]$test), 7, 5)
    band <- lay$lines[lay$lines$role == "envelope", ]
    expect_gt(nrow(band), 0)
    expect_true(all(band$lwd / 96 >= 0.05 - 1e-9))
  }
})

test_that("main, xlab, ylab, col, cex and the graphical parameters in ... reach the drawing", {
  results <- layout_data()
  test <- results$dune$test
  clusters <- results$dune$clusters
  label_of <- function(lay, role) lay$text$label[lay$text$role == role]
  base <- list(test = layout_of(function() plot(test), 7, 5),
               clusters = layout_of(function() plot(clusters), 7, 5))
  cases <- list(
    list(kind = "test", args = list(main = c("Left", "Right")),
         check = function(lay) expect_identical(label_of(lay, "title"), c("Left", "Right"))),
    list(kind = "test", args = list(main = NA),
         check = function(lay) expect_false("title" %in% lay$text$role)),
    list(kind = "test", args = list(xlab = c("pairs", "S"), ylab = "d"),
         check = function(lay) expect_setequal(label_of(lay, "axis title"),
                                               c("pairs", "S", "d"))),
    list(kind = "test", args = list(col = c(observed = "red", null = "navy")),
         check = function(lay) {
           expect_identical(unique(lay$lines$col[lay$lines$role == "observed"]), "red")
           expect_identical(unique(lay$marks$col[lay$marks$role == "bar"]), "navy")
           expect_identical(unique(lay$lines$col[lay$lines$role == "expected"]), "black")
         }),
    list(kind = "test", args = list(cex = 1.15),
         check = function(lay) {
           tick <- function(l) l$text$pt[l$text$role == "tick"][1]
           expect_equal(tick(lay), 1.15 * tick(base$test))
         }),
    list(kind = "test", args = list(family = "serif", col.main = "darkred", lwd = 2),
         check = function(lay) {
           expect_true(all(lay$text$family == "serif"))
           expect_identical(unique(lay$text$col[lay$text$role == "title"]), "darkred")
           expect_equal(lay$lines$lwd[lay$lines$role == "observed"][1],
                        2 * base$test$lines$lwd[base$test$lines$role == "observed"][1])
         }),
    list(kind = "clusters", args = list(main = "dune's groups", xlab = "a note",
                                        ylab = "height"),
         check = function(lay) {
           expect_identical(label_of(lay, "title"), "dune's groups")
           expect_identical(label_of(lay, "note"), "a note")
           expect_identical(label_of(lay, "axis title"), "height")
         }),
    list(kind = "clusters", args = list(col = c("black", "grey50", "grey80")),
         check = function(lay) {
           expect_true(all(lay$marks$col[lay$marks$role == "band"] %in%
                             c("black", "grey50", "grey80")))
         }),
    list(kind = "clusters", args = list(cex = 0.9, family = "mono", lwd = 1.5),
         check = function(lay) {
           expect_equal(lay$text$pt[lay$text$role == "title"],
                        0.9 * base$clusters$text$pt[base$clusters$text$role == "title"])
           expect_true(all(lay$text$family == "mono"))
           expect_equal(max(lay$lines$lwd), 1.5 * max(base$clusters$lines$lwd))
         }),
    list(kind = "clusters", args = list(labels = FALSE),
         check = function(lay) {
           expect_false("name" %in% lay$text$role)
           expect_match(label_of(lay, "note"), "names not shown")
         })
  )
  for (case in cases) {
    object <- if (case$kind == "test") test else clusters
    lay <- layout_of(function() do.call(plot, c(list(object), case$args)), 7, 5)
    case$check(lay)
  }
  # The plots put the graphical parameters back as they were.
  grDevices::pdf(NULL, width = 7, height = 5)
  before <- graphics::par(c("mai", "cex", "family", "mfrow", "lwd"))
  plot(test, family = "serif", lwd = 2)
  expect_identical(graphics::par(c("mai", "cex", "family", "mfrow", "lwd")), before)
  plot(clusters, family = "serif", lwd = 2)
  expect_identical(graphics::par(c("mai", "cex", "family", "mfrow", "lwd")), before)
  expect_error(quorvel:::plot_par(list(cex = 1), list("red")),
               "named graphical parameters", class = "quorvelError")
  expect_error(plot(test, col = c(observd = "red")), "'observd'", class = "quorvelError")
  grDevices::dev.off()
})

test_that("titles and axis titles too long for their room are broken or shortened", {
  grDevices::pdf(NULL, width = 3.5, height = 2.5)
  on.exit(grDevices::dev.off())
  graphics::plot.new()
  cex <- 8 / graphics::par("ps")
  width <- function(t) max(graphics::strwidth(strsplit(t, "\n")[[1]], "inches", cex = cex))
  cases <- list(
    list(text = c("Bray-Curtis dissimilarity x 100", "Bray-Curtis x 100"), room = 3,
         want = "Bray-Curtis dissimilarity x 100"),
    list(text = c("Bray-Curtis dissimilarity x 100", "Bray-Curtis x 100"), room = 1.2,
         want = "Bray-Curtis x 100"),
    list(text = "Profile clusters: 11 groups at alpha = 0.05, hierarchical adjustment",
         room = 2.5, want = "Profile clusters: 11 groups at alpha = 0.05,\nhierarchical adjustment"),
    list(text = "averylongwordwithoutanyspace", room = 0.5, want = NULL)
  )
  for (case in cases) {
    got <- quorvel:::fit_text(case$text, case$room, cex)
    if (!is.null(case$want)) expect_identical(got, case$want)
    expect_lte(width(got), case$room)
  }
  expect_match(quorvel:::fit_text("averylongwordwithoutanyspace", 0.5, cex), "\\.\\.\\.$")
  # Axis titles are broken before a shorter wording is taken.
  expect_identical(quorvel:::fit_text(c("rank of the pair in the profile", "rank"), 1.2,
                                      cex, wrap_first = TRUE),
                   "rank of the pair\nin the profile")
})
