# Checks of the arguments the exported functions share. Each returns the
# value in the type the code after it uses, or raises a quorvelError that
# names the function (`caller`) and the argument as the user wrote them.

# A numeric matrix (or a data frame of numeric or logical columns, turned
# into one) of data, samples in rows.
as_data_matrix <- function(x, caller) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col), TRUE)
    if (!all(ok)) {
      stop_argument(caller, "x", "must be numeric; column '%s' is %s",
                    names(x)[!ok][1], class(x[[which(!ok)[1]]])[1])
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    what <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1]
    stop_argument(caller, "x", "must be a numeric matrix", not = what)
  }
  x
}

check_number <- function(value, name, caller) {
  if (!is.numeric(value) || length(value) != 1L) {
    stop_argument(caller, name, "must be a single number")
  }
  as.double(value)
}

# A count: a whole number from `min` to R's largest integer.
check_count <- function(value, name, caller, min = 0) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != round(value) || value < min) {
    stop_argument(caller, name, "must be a whole number of at least %d", min,
                  not = shown_value(value))
  }
  if (value > .Machine$integer.max) {
    stop_argument(caller, name, "must be a whole number of at most %s",
                  format(.Machine$integer.max, big.mark = ","),
                  not = format(value))
  }
  as.integer(value)
}

# A finite number, as a double. NA (of any type) is refused as not
# finite, not as "not a number".
check_finite <- function(value, name, caller) {
  if (is.logical(value) && length(value) == 1L && is.na(value)) value <- NA_real_
  value <- check_number(value, name, caller)
  if (!is.finite(value)) {
    stop_argument(caller, name, "must be a finite number",
                  not = format(value))
  }
  value
}

# The bounds of the numbers the tests' arithmetic can carry. A node's
# p-value is at least 1/(null + 1) and null at most R's largest integer,
# so an alpha below alpha_min can never be met (and the null count it
# would need is no integer).
alpha_min <- 1 / (.Machine$integer.max + 1)

# The largest |c| for data whose values add up to `total`: a Bray-Curtis
# denominator is a pair's total (at most `total`, in the data and in every
# permuted copy) plus c + c, which overflows to Inf (every dissimilarity 0)
# or -Inf beyond this.
constant_max <- function(total) (.Machine$double.xmax - total) / 2

# A bound shown to 4 significant digits, rounded toward zero so that the
# number shown is within the bound.
format_bound <- function(bound) {
  if (!is.finite(bound) || bound <= 0) return(format(bound))
  unit <- 10^(floor(log10(bound)) - 3)
  format(floor(bound / unit) * unit, digits = 4)
}

# TRUE or FALSE.
check_flag <- function(value, name, caller) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    what <- if (is.atomic(value) && length(value) == 1L) format(value) else
      shown_value(value)
    stop_argument(caller, name, "must be TRUE or FALSE", not = what)
  }
  value
}

# One of a few strings, as match.arg() takes it: the whole vector of
# choices (the argument's default) stands for the first. The condition
# carries the `choices` and, for a string within two letters of one of
# them, that one as `near`.
check_choice <- function(value, choices, name, caller) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    near <- if (is.character(value) && length(value) == 1L && !is.na(value))
      nearest_name(value, choices) else NA_character_
    stop_argument(caller, name, "must be one of %s",
                  paste(sprintf("\"%s\"", choices), collapse = ", "),
                  not = shown_value(value),
                  hint = if (!is.na(near)) sprintf("did you mean \"%s\"?", near),
                  data = list(choices = choices, near = near))
  }
  value
}

# The one name of `names` within two letters of `value` (case aside), for
# a name mistyped; NA where none is, or more than one is as near.
nearest_name <- function(value, names) {
  distance <- utils::adist(value, names, ignore.case = TRUE)[1, ]
  near <- names[distance == min(distance)]
  if (min(distance) <= 2 && length(near) == 1L) near else NA_character_
}

# A number strictly between 0 and 1.
check_alpha <- function(alpha, caller, name = "alpha") {
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) ||
      alpha <= 0 || alpha >= 1) {
    stop_argument(caller, name, "must be a number between 0 and 1",
                  not = if (length(alpha) == 1L) format(alpha) else
                    shown_value(alpha))
  }
  # Below alpha_min no test can give a p-value small enough.
  if (alpha < alpha_min) {
    stop_argument(caller, name,
                  paste("must be at least 1/2^31 = %s, the smallest p-value a",
                        "test can give (1/(null + 1) with null at its largest, %d)"),
                  format(alpha_min, digits = 7), .Machine$integer.max,
                  not = format(alpha))
  }
  alpha
}

# The methods of vegan::vegdist(): as the installed vegan names them, read
# from the list that vegdist() matches its `method` against, or, where
# vegan is not installed or its code no longer holds such a list, as
# vegan 2.6 names them.
vegdist_methods <- function() {
  known <- c("manhattan", "euclidean", "canberra", "bray", "kulczynski",
             "gower", "morisita", "horn", "mountford", "jaccard", "raup",
             "binomial", "chao", "altGower", "cao", "mahalanobis", "clark",
             "chisq", "chord", "hellinger", "aitchison", "robust.aitchison")
  if (!requireNamespace("vegan", quietly = TRUE)) return(known)
  found <- assigned_strings(body(vegan::vegdist), "METHODS")
  if (length(found)) found else known
}

# The strings of the first `name <- c("...", ...)` in an expression, or
# NULL.
assigned_strings <- function(expr, name) {
  if (!is.call(expr)) return(NULL)
  if (identical(expr[[1]], as.name("<-")) && identical(expr[[2]], as.name(name)) &&
      is.call(expr[[3]]) && identical(expr[[3]][[1]], as.name("c"))) {
    values <- as.list(expr[[3]])[-1]
    if (length(values) && all(vapply(values, function(v) is.character(v) && length(v) == 1L, TRUE))) {
      return(unlist(values, use.names = FALSE))
    }
  }
  for (part in as.list(expr)) {
    found <- if (is.call(part)) assigned_strings(part, name)
    if (!is.null(found)) return(found)
  }
  NULL
}

# A method name as vegan::vegdist() reads it: the whole name or a unique
# abbreviation of one, and "euclidian" (or its abbreviations) for
# "euclidean". Returns `name` (the method's whole name, NA for none),
# `begins` (the methods the value abbreviates, more than one where it is
# ambiguous) and `near` (the one name, of "braycurtis" and the methods,
# within two letters of the value, for a name mistyped; NA for none).
match_vegdist_method <- function(value, methods = vegdist_methods()) {
  if (!is.na(pmatch(value, "euclidian"))) value <- "euclidean"
  hit <- pmatch(value, methods)
  list(name = if (is.na(hit)) NA_character_ else methods[hit],
       begins = methods[startsWith(methods, value)],
       near = nearest_name(value, c("braycurtis", methods)))
}

# A dissimilarity given by name, other than "braycurtis": the vegdist()
# method it names, by its whole name. The condition carries the `value`,
# the `methods`, those it abbreviates (`begins`, more than one where it is
# ambiguous) and the one `near` it (NA for none), for the command's words.
check_dissimilarity_name <- function(value, caller, name = "dissimilarity") {
  methods <- vegdist_methods()
  found <- match_vegdist_method(value, methods)
  if (!is.na(found$name)) return(found$name)
  fields <- list(value = value, methods = methods, begins = found$begins,
                 near = found$near)
  if (length(found$begins) > 1L) {
    stop_dissimilarity(caller, "'%s' = \"%s\" is ambiguous: it could stand for %s; give the whole name",
                       name, value, or_list(sprintf("\"%s\"", found$begins)),
                       argument = name, data = fields)
  }
  stop_dissimilarity(caller, "'%s' = \"%s\" is not a known dissimilarity%s; give \"braycurtis\", a function, or a method of vegan::vegdist(): %s",
                     name, value,
                     if (!is.na(found$near)) sprintf(" (did you mean \"%s\"?)", found$near) else "",
                     paste(sprintf("\"%s\"", methods), collapse = ", "),
                     argument = name, data = fields)
}

# "a", "a or b", "a, b or c" (or with another word than "or").
or_list <- function(values) word_list(values, "or")

word_list <- function(values, word) {
  if (length(values) < 2L) return(paste(values, collapse = ""))
  paste(paste(utils::head(values, -1L), collapse = ", "), word,
        values[length(values)])
}

# Sample (row) names, where the data have them, name one sample each: a
# name given twice would leave the groups, the dendrogram's labels and the
# messages that name a sample unclear about which one is meant. Empty and
# NA names are no names (samples are then named by their number).
check_sample_names <- function(x, caller) {
  names <- rownames(x)
  if (is.null(names)) return(invisible())
  named <- !is.na(names) & nzchar(names)
  twice <- names[named][duplicated(names[named])]
  if (!length(twice)) return(invisible())
  at <- which(names == twice[1])
  rows <- if (length(at) > 3) {
    sprintf("%s, ... (%d rows)", paste(at[1:3], collapse = ", "), length(at))
  } else {
    word_list(as.character(at), "and")
  }
  stop_data(caller, "must", "name each sample (row) once, but '%s' names rows %s",
            twice[1], rows)
}
