# The order in which the expected profile is summed: groups of blocks.
#
# The expected profile is the mean of the expected copies, summed in an
# order that depends on the number of blocks B only, so that the sum has
# the same bits for any chunking and any order in which chunks finish. A
# block's sum is its size times its mean from computeAverage(). The blocks
# fall into groups of g = ceiling(B / 64) consecutive blocks (at most 64
# groups): a group's sum is its blocks' sums added in block order, and the
# total is the groups' sums added in group order.
#
# A chunk of the expected phase covers whole groups. It sends back parts
# of the total: the sum of each of its groups, or, where it begins with
# the first group, one part, the total over its groups. The main session
# adds the parts into its pool as they come, holding a group's sum that
# comes early until the groups before it are in. So a process holds one
# total and one group's sum as it sums, and a chunk no more than its
# groups' sums: with profiles of hundreds of megabytes (10,000 samples), a
# few profiles at most.

most_groups <- 64

# Blocks per group, for B blocks.
group_size <- function(B) max(1, ceiling(B / most_groups))

# The number of groups, and the group of block b (both from 1).
group_count <- function(B) ceiling(B / group_size(B))
group_of <- function(b, B) (b - 1) %/% group_size(B) + 1

# The pool, the sum as the main session holds it: the total of groups 1
# to `done`, and the sums of later groups that came early, by group number.
empty_pool <- function() list(total = NULL, done = 0, early = list())

# Adds a chunk's part of the total to `pool`: list(group, sum) for group
# `group`'s sum, or list(group, sum, total = TRUE) for the total of groups
# 1 to `group`. The total takes the groups in order, whatever order they
# come in. With `collect` (long profiles), the total each addition
# replaces is collected at once.
add_part <- function(pool, part, collect = FALSE) {
  if (isTRUE(part$total)) {
    pool$total <- part$sum
    pool$done <- part$group
  } else {
    pool$early[[as.character(part$group)]] <- part$sum
  }
  part <- NULL
  repeat {
    key <- as.character(pool$done + 1)
    next_sum <- pool$early[[key]]
    if (is.null(next_sum)) break
    pool$early[[key]] <- NULL
    pool$total <- if (pool$done == 0) next_sum else pool$total + next_sum
    next_sum <- NULL
    pool$done <- pool$done + 1
    if (collect) gc()
  }
  pool
}

# How many sums of profiles of L pairs a process holds beside the total it
# adds to: 256 MB of them, and at least one. The main session's groups
# that come early, and a chunk's groups but the first, are bound by it.
held_sums <- function(L) max(1, floor(256e6 / (8 * max(L, 1))))

# Whether the pool holds the whole total for B blocks.
pool_done <- function(pool, B) pool$done == group_count(B)

# The groups whose sums a chunk of blocks `blocks` of B sends, as the main
# session would hold them early: none where the chunk begins with group 1.
chunk_groups <- function(blocks, B) {
  first <- group_of(blocks[1], B)
  last <- group_of(blocks[length(blocks)], B)
  if (first == 1) integer(0) else first:last
}
