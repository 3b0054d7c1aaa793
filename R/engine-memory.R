# What a run of profile tests needs in memory, estimated before it starts.
#
# Each process that runs copies (a worker, or this session without
# workers) holds the data and a permuted copy, the positions of the pairs
# below the diagonal (4 bytes each), and for one copy at a time its n x n
# result of braycurtis() with the pairs taken from it, or the pairs and
# their sorted copy. In the expected phase it holds a block's profile
# arrays (where a block has several copies, at most 64 MB), the sums of the
# chunk's groups and the group it adds to (at most 256 MB of them, and
# always two), the buffer of values at the envelope's ranks (at most 32 MB,
# and three times as much to take their extremes) and the kept extremes of
# its copies (G ranks x q values a side, q = ceiling(0.025 (expected - 1))
# + 1, and as much again to merge them); in the null phase the expected
# profile and one profile array. Where profiles are shorter than 128 MB,
# what a copy let go of waits for R's collector: about one copy's n x n
# result and pairs more.
#
# This session holds the observed profile, the expected copies' total, the
# groups' sums that come early (256 MB of them, at least one), the result
# being taken in with the sums it brings and the new total, then the
# expected profile and the null statistics, the test's kept extremes (and
# up to 128 MB of chunks' extremes waiting to be merged, two chunks' a
# worker at most); at the start, the n x n result that the observed
# profile is made from. In bytes, for n samples, m
# variables, L = n (n - 1) / 2 pairs and G = min(L, 16384) ranks:
#
#   worker  ~ 8 (2 n m + L / 2 + n^2 + L + max(2 s L + (r + 1) L, L + p) + g)
#             + 4 * 8 G b + 4 * 8 G q
#   session ~ 8 (L + max(n^2 + L, (4 + e) L) + 3 null + g) + 6 * 8 G q
#             + min(128 MB, 32 w G q)
#
# (s copies a block where more than one, else 0; r groups' sums a chunk
# holds; p = 2 L where profiles are under 32 MB, else 0; e early groups;
# b values kept per rank in the buffer; w workers;
# g = n^2 + L on a worker and 2 L in this session where profiles are
# shorter than 128 MB, else 0.) A run on local workers needs the session
# plus one worker per worker; it is refused when that passes the machine's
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
  G <- min(L, quorvel_option("quorvel.grid"))
  q <- max(kept_counts(expected))
  size <- block_size(L)
  B <- max(1, ceiling(expected / size))
  s <- if (size > 1) size else 0
  r <- min(group_count(B), held_sums(L))
  e <- held_sums(L)
  buffer <- min(q, buffer_columns(G))
  collected <- long_profiles(L)
  # Chunks' kept extremes waiting to be merged: two chunks a local worker
  # at most (a scheduler's workers are not counted: workers is 0).
  held <- if (workers >= 1) {
    min(held_bytes, 2 * workers * 8 * G * sum(kept_counts(expected)))
  } else {
    held_bytes
  }
  # Held from copy to copy: the expected phase's profile arrays and sums,
  # or the expected profile and (for profiles under 32 MB) a profile array.
  kept <- max(2 * s * L + (r + 1) * L, L + if (array_per_copy(L)) 0 else 2 * L)
  worker <- 8 * (2 * n * m + L / 2 + n^2 + L + kept +
                   if (collected) 0 else n^2 + L) +
    4 * 8 * G * buffer + 4 * 8 * G * min(q, expected)
  session <- 8 * (L + max(n^2 + L, (4 + e) * L) + 3 * null +
                    if (collected) 0 else 2 * L) +
    6 * 8 * G * q + held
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
  stop_memory(caller, "%s needs about %s of memory (%s), but this machine has %s; %s",
        what, gb(need), parts, gb(available), hint,
        need = need, available = available)
}

# Whether a test of n samples x m variables fits in `available` bytes on
# `workers` workers (1 for this session alone; 0 where the workers are
# other machines).
fits_with <- function(n, m, expected, null, workers, available) {
  s <- memory_need(n, m, expected, null, workers)
  s[1] + workers * s[2] <= available
}
