# The tree that sums the expected profile.
#
# The expected profile is the mean of the expected copies, combined over a
# binary tree of the test's blocks that depends on the number of blocks
# only: a leaf is a block's size times its mean from computeAverage(); a
# node is its left child plus its right child (or its left child alone
# where the right one is past the last block). A chunk returns the sums of
# the largest nodes that lie within it, and the main session combines them
# into the root by the same rule, so the sum has the same bits for any
# chunking, while a chunk sends a few profiles, not one per block.

# The level of the tree's root for B blocks.
root_level <- function(B) if (B <= 1) 0 else ceiling(log2(B))

# A left child whose right sibling lies past the last of B blocks stands
# for its parent: the node as the highest node it stands for.
promote <- function(node, B) {
  top <- root_level(B)
  while (node$level < top && node$index %% 2 == 0 &&
         (node$index + 1) * 2^node$level >= B) {
    node$level <- node$level + 1
    node$index <- node$index / 2
  }
  node
}

# Adds the node (level, index, sum) to `pool`, a list of nodes named by
# level and index, combining it with its sibling wherever both are there.
# A parent is its left child plus its right child whichever came first, so
# the root has the same bits for any order of arrival: a chunk adds its
# blocks in order, the main session the chunks' nodes as chunks finish.
pool_node <- function(pool, node, B) {
  key <- function(level, index) sprintf("%d/%.0f", level, index)
  top <- root_level(B)
  repeat {
    node <- promote(node, B)
    if (node$level >= top) break
    odd <- node$index %% 2 == 1
    sibling <- key(node$level, if (odd) node$index - 1 else node$index + 1)
    other <- pool[[sibling]]
    if (is.null(other)) break
    pool[[sibling]] <- NULL
    sum <- if (odd) other$sum + node$sum else node$sum + other$sum
    node <- list(level = node$level + 1, index = (node$index - odd) / 2,
                 sum = sum)
  }
  pool[[key(node$level, node$index)]] <- node
  pool
}

# The tree nodes (level, index) that a chunk of blocks `blocks` of B sends
# back, with sums of 0: what the main session holds once it takes them in.
chunk_nodes <- function(blocks, B) {
  pool <- list()
  for (b in blocks) {
    pool <- pool_node(pool, list(level = 0, index = b - 1, sum = 0), B)
  }
  pool
}
