# The dendrogram of a clustering, with its groups and tested nodes.

#' @export
plot.profileClusters <- function(x, ...) {
  tree <- x$tree
  n <- length(x$groups)
  labels <- if (is.null(tree$labels)) as.character(seq_len(n)) else tree$labels
  count <- max(x$groups)
  colours <- grDevices::hcl.colors(max(count, 2), "Dark 3")[seq_len(count)]
  old <- graphics::par(mar = c(2, 4, 3, 1))
  on.exit(graphics::par(old))
  plot(tree, labels = FALSE, hang = -1, xlab = "", sub = "",
       ylab = "Bray-Curtis dissimilarity x 100",
       main = sprintf("Profile clusters: %s (alpha = %s, %s)",
                      count_of(count, "group"), format(x$alpha), x$adjust), ...)
  usr <- graphics::par("usr")
  # Leaves, coloured by group, in the order the tree draws them.
  position <- integer(n)
  position[tree$order] <- seq_len(n)
  graphics::mtext(labels[tree$order], side = 1, at = seq_len(n), las = 2,
                  line = 0.2, cex = min(0.8, 30 / n),
                  col = colours[x$groups[tree$order]])
  # One outline per group, up to the node that holds it.
  for (g in seq_len(count)) {
    where <- position[x$groups == g]
    top <- group_height(tree, which(x$groups == g))
    graphics::rect(min(where) - 0.4, usr[3] + 0.01 * (usr[4] - usr[3]),
                   max(where) + 0.4, top, border = colours[g], lwd = 2)
  }
  # Each tested node marked at its join with its adjusted p-value; split
  # nodes filled.
  xs <- node_positions(tree$merge, position)
  nodes <- x$nodes
  graphics::points(xs[nodes$node], tree$height[nodes$node], pch = 21,
                   bg = ifelse(nodes$split, "black", "white"), cex = 1.1)
  graphics::text(xs[nodes$node], tree$height[nodes$node],
                 labels = formatC(nodes$adjusted, digits = 2, format = "g"), pos = 3,
                 offset = 0.4, cex = 0.75, xpd = NA)
  invisible(x)
}

# Where plot.hclust draws each merge: halfway between its children.
node_positions <- function(merge, position) {
  out <- numeric(nrow(merge))
  for (i in seq_len(nrow(merge))) {
    at <- vapply(merge[i, ], function(child) {
      if (child < 0) position[-child] else out[child]
    }, 0)
    out[i] <- mean(at)
  }
  out
}

# How high a group's outline reaches: a little above the merge that joins
# its samples (or a short way up for a single sample).
group_height <- function(tree, samples) {
  if (length(samples) == 1) return(0.05 * max(tree$height))
  members <- tree_members(tree$merge)
  node <- which(vapply(members, function(m) setequal(m, samples), TRUE))[1]
  above <- tree$height[node]
  parent <- which(tree$merge == node, arr.ind = TRUE)
  next_up <- if (nrow(parent)) tree$height[parent[1, 1]] else above * 1.05
  (above + next_up) / 2
}
