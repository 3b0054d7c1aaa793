# What a run of profile tests needs in memory, estimated before it starts.
#
# Each process that runs copies (a worker, or this session without
# workers) holds one copy's n x n result of braycurtis(), its pairs and
# their sorted copy, a block's profile arrays (at most 64 MB), the buffer
# of values at the envelope's ranks (at most 32 MB, and as much again to
# sort it) and the kept extremes of its copies (G ranks x q values a side,
# q = ceiling(0.025 (expected - 1)) + 1, and as much again to merge them),
# a few profiles of tree nodes, and the expected profile. This session
# holds the observed profile (made through the n x n result too), the tree
# nodes (one profile per level, or up to 64 MB of them where that is more,
# while chunks come in out of order), the test's kept extremes (and up to
# 128 MB of chunks' extremes waiting to be merged, two chunks' a worker at
# most), the expected profile and the null statistics, and reads one
# result at a time. In bytes, for n samples, m variables,
# L = n (n - 1) / 2 pairs and G = min(L, 16384) ranks:
#
#   worker  ~ 8 (n^2 + 2 n m + 6 L + 2 s L + 2 c L + 2 G b) + 4 * 8 G q
#   session ~ 8 (n^2 + 5 L + (t + c) L + 3 null) + 6 * 8 G q
#             + max(0, 64 MB - 8 t L) + min(128 MB, 32 w G q)
#
# (s copies a block, B blocks, t = log2(B) + 1 levels of the tree,
# c = log2(B / (2 workers)) + 2 levels of a chunk, b values kept per rank
# in the buffer, w workers.) A run on local workers needs the session plus
# one worker per worker; it is refused when that passes the machine's
# memory.

# The machine's memory in bytes (Inf where it cannot be read).
machine_memory <- function() {
  forced <- quorvel_option("quorvel.memory")
  if (!is.null(forced)) return(as.numeric(forced))
  info <- tryCatch(readLines("/proc/meminfo", n = 5L, warn = FALSE),
                   error = function(e) character(0), warning = function(w) character(0))
  line <- grep("^MemTotal:", info, value = TRUE)
  if (!length(line)) return(Inf)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Estimated bytes for one test of n samples and m variables on `workers`
# workers: the session's part and a worker's.
memory_need <- function(n, m, expected, null, workers = 1) {
  n <- as.double(n)
  L <- n * (n - 1) / 2
  G <- min(L, envelope_grid)
  q <- max(kept_counts(expected))
  size <- block_size(L)
  B <- max(1, expected / size)
  # Tree nodes held: one a level of the tree, and on a worker one a level
  # of its chunk (about two chunks a worker).
  levels <- root_level(B) + 1
  chunk_levels <- root_level(ceiling(B / (2 * max(1, workers)))) + 2
  buffer <- min(q, buffer_columns(G))
  # Chunks' kept extremes waiting to be merged: two chunks a local worker
  # at most (a scheduler's workers are not counted: workers is 0).
  held <- if (workers >= 1) {
    min(held_bytes, 2 * workers * 8 * G * sum(kept_counts(expected)))
  } else {
    held_bytes
  }
  # (6 L: one copy's pairs and their sorted copy, and the last copy's that
  # the collector has not yet freed.)
  worker <- 8 * (n^2 + 2 * n * m + 6 * L + 2 * L * size + 2 * L * chunk_levels +
                   2 * G * buffer) + 4 * 8 * G * min(q, expected)
  session <- 8 * (n^2 + 5 * L + L * (levels + chunk_levels) + 3 * null) +
    6 * 8 * G * q + max(0, 64e6 - 8 * L * levels) + held
  c(session = session, worker = worker)
}

gb <- function(bytes) {
  if (bytes >= 1e9) sprintf("%.1f GB", bytes / 1e9) else
    sprintf("%.0f MB", max(1, bytes / 1e6))
}

# Refuses a run that cannot fit in this machine's memory, with the estimate
# and what would fit.
check_memory <- function(xs, expected, null, info, caller) {
  available <- machine_memory()
  if (!is.finite(available)) return(invisible())
  # Local workers share this machine; in this process the session runs
  # the copies itself.
  workers <- if (info$kind == "here") 1 else if (info$local) info$workers else 0
  if (!is.finite(workers)) workers <- 0
  sizes <- t(vapply(xs, function(x) {
    memory_need(nrow(x), ncol(x), expected, null, workers)
  }, c(0, 0)))
  session <- sum(sizes[, 1])
  worker <- max(sizes[, 2])
  need <- session + workers * worker
  if (need <= available) return(invisible())
  x <- xs[[which.max(sizes[, 2])]]
  n <- nrow(x)
  what <- sprintf("a test of %d samples x %d variables with %s + %s copies",
                  n, ncol(x), format(expected, big.mark = ","),
                  format(null, big.mark = ","))
  parts <- if (workers > 0 && info$kind != "here") {
    sprintf("%s in this session and %s on %s", gb(session), gb(worker),
            if (workers == 1) "its worker" else sprintf("each of %d workers", as.integer(workers)))
  } else {
    sprintf("%s in this session", gb(session + worker))
  }
  fits <- floor((available - session) / worker)
  hint <- if (info$kind != "here" && fits >= 1 && fits < workers) {
    sprintf("it fits on %s", count_of(as.integer(fits), "worker"))
  } else if (fits_with(n, ncol(x), min(expected, 999), min(null, 999),
                       workers, available) &&
             (expected > 999 || null > 999)) {
    # The copies are what does not fit: the most of them that do, the
    # counts above 999 cut in the same proportion.
    cut <- function(k, f) if (k > 999) max(999, floor(k * f)) else k
    f <- 1
    while (f > 1e-12 && !fits_with(n, ncol(x), cut(expected, f), cut(null, f),
                                   workers, available)) {
      f <- f * 0.9
    }
    sprintf("at most about %s + %s copies fit",
            format(cut(expected, f), big.mark = ",", scientific = FALSE),
            format(cut(null, f), big.mark = ",", scientific = FALSE))
  } else {
    # The most samples that fit with this many workers, or copies.
    k <- max(1, workers)
    fit_n <- n
    while (fit_n > 3) {
      s <- memory_need(fit_n, ncol(x), expected, null, workers)
      if (s[1] + k * s[2] <= available) break
      fit_n <- floor(fit_n * 0.95)
    }
    if (fit_n > 3 && fit_n < n) {
      sprintf("at most about %d samples fit", as.integer(fit_n))
    } else {
      "fewer copies would fit"
    }
  }
  stopf("%s(): %s needs about %s of memory (%s), but this machine has %s; %s",
        caller, what, gb(need), parts, gb(available), hint,
        class = "quorvelMemoryError",
        data = list(need = need, available = available))
}

# Whether a test of n samples x m variables fits in `available` bytes on
# `workers` workers (1 for this session alone; 0 where the workers are
# other machines).
fits_with <- function(n, m, expected, null, workers, available) {
  s <- memory_need(n, m, expected, null, workers)
  s[1] + workers * s[2] <= available
}
