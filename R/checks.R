# Checks of the arguments the exported functions share. Each returns the
# value in the type the code after it uses, or raises a quorvelError that
# names the function (`caller`) and the argument as the user wrote them.

# A numeric matrix (or a data frame of numeric or logical columns, turned
# into one) of data, samples in rows.
as_data_matrix <- function(x, caller) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col), TRUE)
    if (!all(ok)) {
      stopf("%s(): 'x' must be numeric; column '%s' is %s", caller,
            names(x)[!ok][1], class(x[[which(!ok)[1]]])[1])
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    what <- if (is.matrix(x)) paste(typeof(x), "matrix") else class(x)[1]
    stopf("%s(): 'x' must be a numeric matrix, not %s", caller, what)
  }
  x
}

check_number <- function(value, name, caller) {
  if (!is.numeric(value) || length(value) != 1L) {
    stopf("%s(): '%s' must be a single number", caller, name)
  }
  as.double(value)
}

# A count: a whole number from `min` to R's largest integer.
check_count <- function(value, name, caller, min = 0) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != round(value) || value < min) {
    stopf("%s(): '%s' must be a whole number of at least %d", caller, name,
          min)
  }
  if (value > .Machine$integer.max) {
    stopf("%s(): '%s' must be a whole number of at most %s, not %s", caller,
          name, format(.Machine$integer.max, big.mark = ","), format(value))
  }
  as.integer(value)
}

# A finite number, as a double. NA (of any type) is refused as not
# finite, not as "not a number".
check_finite <- function(value, name, caller) {
  if (is.logical(value) && length(value) == 1L && is.na(value)) value <- NA_real_
  value <- check_number(value, name, caller)
  if (!is.finite(value)) {
    stopf("%s(): '%s' must be a finite number, not %s", caller, name,
          format(value))
  }
  value
}

# TRUE or FALSE.
check_flag <- function(value, name, caller) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    what <- if (is.atomic(value) && length(value) == 1L) format(value) else
      sprintf("%s of length %d", class(value)[1], length(value))
    stopf("%s(): '%s' must be TRUE or FALSE, not %s", caller, name, what)
  }
  value
}

# One of a few strings, as match.arg() takes it: the whole vector of
# choices (the argument's default) stands for the first.
check_choice <- function(value, choices, name, caller) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    stopf("%s(): '%s' must be one of %s", caller, name,
          paste(sprintf("\"%s\"", choices), collapse = ", "))
  }
  value
}

# A warning raised for `caller`: "caller(): " and the text. The text alone
# travels in the field `text`, so that the command, which gives the
# warnings of the functions it calls as its own, can show it without the
# function's name.
warn_for <- function(caller, fmt, ..., class = NULL, data = list()) {
  text <- sprintf(fmt, ...)
  warnf("%s(): %s", caller, text, class = class,
        data = c(list(caller = caller, text = text), data))
}
