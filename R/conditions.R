# The package's conditions. Every error and warning the R functions raise
# goes through stopf() or warnf(): the message is made by sprintf() from
# `fmt` and `...` (so a literal percent sign is written %%), the condition
# carries the class "quorvelError" or "quorvelWarning" after any more
# specific `class` given, and fields of `data` for whoever catches it. No call is attached: messages name the
# function themselves ("profileTest(): 'x' must ..."), as R's own do.
stopf <- function(fmt, ..., class = NULL, data = list()) {
  stop(quorvel_condition(fmt, ..., class = c(class, "quorvelError", "error"),
                         data = data))
}

warnf <- function(fmt, ..., class = NULL, data = list()) {
  warning(quorvel_condition(fmt, ..., class = c(class, "quorvelWarning", "warning"),
                            data = data))
}

quorvel_condition <- function(fmt, ..., class, data) {
  structure(c(list(message = sprintf(fmt, ...), call = NULL), data),
            class = c(class, "condition"))
}
