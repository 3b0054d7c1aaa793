# The dissimilarity of the profile tests: the library's Bray-Curtis kernel
# (with its constant c), a method of vegan::vegdist() named by the user, or
# a function of the user's. Whatever it is, it is checked once here on the
# data, in the user's terms, and turned into what the engine takes: NULL
# for the kernel, otherwise a function of one data matrix that returns its
# n (n - 1) / 2 dissimilarities in the order of a dist object. That
# function is sent to the workers with every chunk, so it must carry what
# it needs with it.

# The checked constant of the Bray-Curtis denominators.
check_constant <- function(c, x, caller) {
  c <- check_finite(c, "c", caller)
  if (c != 0 && !isTRUE(abs(c) <= constant_max(sum(abs(x))))) {
    bound <- format_bound(constant_max(sum(abs(x))))
    stop_argument(caller, "c",
                  paste("= %s overflows the Bray-Curtis denominators (a",
                        "pair's total plus c + c); for these data 'c' must be",
                        "between -%s and %s"), format(c), bound, bound)
  }
  if (c < 0 && nrow(x) >= 2) {
    # A pair's denominator is the sum of both samples' totals plus 2c; the
    # smallest is that of the two samples with the smallest totals.
    totals <- sort(rowSums(x), method = "quick")[1:2]
    smallest <- sum(totals) + 2 * c
    if (smallest < 0) {
      warn_for(caller, paste("'c' = %s makes some Bray-Curtis denominators",
                             "negative (the smallest is %s); their",
                             "dissimilarities are negative"),
               format(c), format(smallest))
    } else if (smallest == 0) {
      # The kernel gives 0 for a zero denominator, however far apart the
      # two samples are.
      warn_for(caller, paste("'c' = %s makes a Bray-Curtis denominator 0;",
                             "the dissimilarity of those samples is taken",
                             "as 0"),
               format(c))
    }
  }
  c
}

# What the call's dissimilarity is: list(name, label, fun, values),
# `fun` being the function the engine takes (NULL for the kernel) and `values`
# the dissimilarities of `x` that the check found (NULL for the kernel).
# `given` is the expression the user wrote, to name a function in
# print-outs.
resolve_dissimilarity <- function(dissimilarity, x, c, caller, given = NULL) {
  if (is_braycurtis(dissimilarity)) {
    return(list(name = "braycurtis", label = "Bray-Curtis x 100",
                fun = NULL))
  }
  if (c != 0) {
    stop_argument(caller, "c", paste("is a constant of the Bray-Curtis kernel;",
                "give c = 0 with dissimilarity = %s"),
          describe_dissimilarity(dissimilarity))
  }
  if (is.function(dissimilarity)) {
    name <- if (is.symbol(given)) as.character(given) else "function"
    raw <- carry_globals(dissimilarity)
    label <- if (is.symbol(given)) sprintf("%s()", name) else
      "a dissimilarity function"
    failed <- "failed on 'x'"
  } else if (is.character(dissimilarity) && length(dissimilarity) == 1L &&
             !is.na(dissimilarity) && nzchar(dissimilarity)) {
    dissimilarity <- check_dissimilarity_name(dissimilarity, caller)
    if (!requireNamespace("vegan", quietly = TRUE)) {
      stop_dissimilarity(caller, paste("dissimilarity = \"%s\" needs the vegan",
                  "package; install it, or use \"braycurtis\""),
            dissimilarity)
    }
    name <- dissimilarity
    raw <- vegdist_method(dissimilarity)
    label <- sprintf("%s, vegan::vegdist()", dissimilarity)
    failed <- sprintf("= \"%s\" failed on 'x'", dissimilarity)
  } else {
    stop_argument(caller, "dissimilarity", paste("must be \"braycurtis\", a",
                "method name of vegan::vegdist() or a function"),
          not = describe_dissimilarity(dissimilarity))
  }
  values <- check_pairs(raw, x, failed, caller)
  list(name = name, label = label, fun = engine_function(raw),
       values = values)
}

is_braycurtis <- function(value) identical(value, "braycurtis")

describe_dissimilarity <- function(value) {
  if (is.function(value)) return("a function")
  if (is.character(value) && length(value) == 1L && !is.na(value)) {
    return(sprintf("\"%s\"", value))
  }
  if (is.null(value)) return("NULL")
  if (is.atomic(value) && length(value) == 1L) return(format(value))
  sprintf("%s of length %d", class(value)[1], length(value))
}

# A vegdist() method as a function of one data matrix. Made here so that
# the function's environment holds the method's name and nothing else.
vegdist_method <- function(method) {
  force(method)
  function(y) vegan::vegdist(y, method = method)
}

# The user's function (giving a dist object or a square matrix) as the
# engine takes it: a function whose result is the cells below the
# diagonal, column by column. The full check runs once on the data
# (check_pairs()); here what is cheap for the permuted copies: the count,
# NA, Inf and negative values, and a square matrix's symmetry.
engine_function <- function(fun) {
  force(fun)
  function(y) {
    n <- nrow(y)
    # Warnings were shown when the data were checked; a permuted copy's
    # (an empty sample, say) would repeat for each of thousands of copies.
    d <- suppressWarnings(fun(y))
    square <- is.matrix(d) && nrow(d) == n && ncol(d) == n
    v <- if (inherits(d, "dist")) {
      as.vector(d)
    } else if (square) {
      as.double(d[lower.tri(d)])
    } else {
      d
    }
    if (!is.numeric(v) || length(v) != n * (n - 1) / 2 || anyNA(v) ||
        any(!is.finite(v)) || any(v < 0) ||
        (square && !halves_agree(d))) {
      stop_dissimilarity(NULL, paste("'dissimilarity' gave no valid dissimilarities for a",
                  "permuted copy of the data (a dist object or symmetric",
                  "square matrix of finite, non-negative numbers)"))
    }
    v
  }
}

# Whether a square matrix of dissimilarities says the same of each pair
# in both halves, or leaves the upper half empty (zeros, as braycurtis()
# does). NA cells are left to the checks of values.
halves_agree <- function(d) {
  d <- unname(as.matrix(d))
  upper <- d[upper.tri(d)]
  if (anyNA(upper) || all(upper == 0)) return(TRUE)
  isSymmetric(d)
}

# A function defined at top level finds its free variables in the global
# environment, which a worker does not share. Such a function is given an
# environment of its own that holds those variables (and the functions of
# attached packages that it calls, which carry their namespaces with them),
# as future does for the globals of a future's expression.
carry_globals <- function(fun) {
  if (!identical(environment(fun), globalenv())) return(fun)
  found <- globals::globalsOf(fun, envir = globalenv(), mustExist = FALSE,
                              recursive = TRUE)
  keep <- vapply(names(found), function(name) {
    where <- attr(found, "where")[[name]]
    !is.null(where) && !identical(where, baseenv()) &&
      !identical(where, .BaseNamespaceEnv) && !identical(where, emptyenv())
  }, TRUE)
  found <- found[keep]
  env <- new.env(parent = globalenv())
  for (name in names(found)) {
    value <- found[[name]]
    # Top-level functions that it calls find their own variables here too.
    if (is.function(value) && identical(environment(value), globalenv())) {
      environment(value) <- env
    }
    assign(name, value, envir = env)
  }
  environment(fun) <- env
  fun
}

# Runs the dissimilarity once on the data and refuses, in the user's terms,
# a result that the test cannot use.
check_pairs <- function(fun, x, failed, caller) {
  n <- nrow(x)
  what <- "'dissimilarity'"
  raw <- tryCatch(fun(x), error = function(e) {
    stop_dissimilarity(caller, "%s %s: %s", what, failed, conditionMessage(e))
  })
  v <- if (inherits(raw, "dist")) {
    size <- attr(raw, "Size")
    if (!identical(as.integer(size), as.integer(n)) ||
        length(raw) != n * (n - 1) / 2) {
      stop_dissimilarity(caller, "%s gave a dist object of %s samples for 'x' of %d samples",
            what, format(size), n)
    }
    as.vector(raw)
  } else if (is.matrix(raw) || is.data.frame(raw)) {
    if (nrow(raw) != ncol(raw) || nrow(raw) != n) {
      stop_dissimilarity(caller, "%s gave a %d x %d matrix; it must be %d x %d, one row and column per sample of 'x'",
            what, nrow(raw), ncol(raw), n, n)
    }
    raw <- as.matrix(raw)
    if (!is.numeric(raw)) {
      stop_dissimilarity(caller, "%s gave a %s matrix; it must be numeric", what, typeof(raw))
    }
    # Only the cells below the diagonal are used: a matrix whose two
    # halves differ is not a dissimilarity of pairs (one with nothing
    # above the diagonal, as braycurtis() gives, is).
    if (!halves_agree(raw)) {
      stop_dissimilarity(caller, "%s gave a matrix that is not symmetric; dissimilarities must be the same for samples i, j and j, i",
            what)
    }
    as.double(raw[lower.tri(raw)])
  } else {
    stop_dissimilarity(caller, "%s must give a dist object or a square matrix, not %s",
          what, if (is.numeric(raw)) sprintf("a numeric vector of length %d", length(raw))
                else class(raw)[1])
  }
  bad <- which(is.na(v) | v < 0)
  if (length(bad)) {
    pair <- pair_of_cell(bad[1], n)
    value <- v[bad[1]]
    stop_dissimilarity(caller, "%s gave %s for samples %s and %s; dissimilarities must be non-negative numbers",
          what, if (is.na(value)) format(value) else
            sprintf("a negative value (%s)", format(value)),
          dim_label(rownames(x), pair[2]), dim_label(rownames(x), pair[1]))
  }
  if (any(!is.finite(v))) {
    pair <- pair_of_cell(which(!is.finite(v))[1], n)
    stop_dissimilarity(caller, "%s gave Inf for samples %s and %s; dissimilarities must be finite",
          what, dim_label(rownames(x), pair[2]), dim_label(rownames(x), pair[1]))
  }
  invisible(v)
}

# The row and column of the k-th cell below the diagonal of an n x n
# matrix, counting column by column (the order of a dist object).
pair_of_cell <- function(k, n) {
  j <- 1L
  while (k > n - j) {
    k <- k - (n - j)
    j <- j + 1L
  }
  c(j + k, j)
}

# The dissimilarities of the samples of `x` as a dist object, for the
# clustering.
dissimilarity_dist <- function(d, x, c) {
  n <- nrow(x)
  v <- if (is.null(d$fun)) {
    braycurtis(x, c)[lower_cells(n)]
  } else {
    d$values
  }
  structure(v, Size = n, Labels = rownames(x), Diag = FALSE, Upper = FALSE,
            method = d$name, class = "dist")
}
