# The package's conditions. Every error, warning and message the R
# functions raise is made by one of the constructors below, one per
# class, each taking the function that raises it (`caller`, NULL for a
# fault said of no function) and, where there is one, the argument it is
# said of. The constructor writes "caller(): " once, in front of the text
# made by sprintf() from `fmt` and `...` (so a literal percent sign is
# written %%).
#
# Every condition carries its parts as fields, for a front end that says
# them in its own voice (the command names its options, not arguments):
#
# - `caller`: the function, or NULL;
# - `argument`: the argument the fault is said of, or NULL;
# - `text`: the message after "caller(): ".
#
# and each class the fields listed at its constructor. No call is attached:
# messages name the function themselves ("profileTest(): 'x' must ..."),
# as R's own do. Nothing reads a message's text to decide anything: what a
# handler needs is in the class and the fields.
#
# Classes, each after "quorvelError" ("quorvelWarning", "quorvelMessage"):
#
# | constructor            | class                          |
# |------------------------|--------------------------------|
# | stop_argument()        | quorvelArgumentError           |
# | stop_data(), warn_data() | quorvelDataError, quorvelDataWarning |
# | stop_dissimilarity()   | quorvelDissimilarityError      |
# | stop_future()          | quorvelFutureError             |
# | stop_memory()          | quorvelMemoryError             |
# | stop_worker(), note_worker() | quorvelWorkerError, quorvelWorkerMessage |
# | stop_output()          | quorvelOutputError             |
# | warn_file()            | quorvelDataWarning (said of a data file) |
# | warn_for()             | (quorvelWarning only)          |
# | stopf()                | (quorvelError only: the reader's faults of a file, said of the file) |

quorvel_condition <- function(class, caller, argument, text, data = list()) {
  message <- if (is.null(caller)) text else sprintf("%s(): %s", caller, text)
  structure(c(list(message = message, call = NULL),
              list(caller = caller, argument = argument, text = text), data),
            class = c(class, "condition"))
}

# The condition `condition` as raised for `caller` instead: the same class
# and fields, the text after the new caller's name.
for_caller <- function(condition, caller) {
  text <- if (is.character(condition$text)) condition$text else
    conditionMessage(condition)
  condition$caller <- caller
  condition$text <- text
  condition$message <- sprintf("%s(): %s", caller, text)
  condition
}

# An error or warning of the general class only.
stopf <- function(fmt, ..., caller = NULL, class = NULL, data = list()) {
  stop(quorvel_condition(c(class, "quorvelError", "error"), caller,
                         data$argument, sprintf(fmt, ...), data))
}

warnf <- function(fmt, ..., caller = NULL, class = NULL, data = list()) {
  warning(quorvel_condition(c(class, "quorvelWarning", "warning"), caller,
                            data$argument, sprintf(fmt, ...), data))
}

# A value as messages show it after "not": a single value formatted
# (strings in double quotes), anything else by its class and length.
shown_value <- function(value) {
  if (is.atomic(value) && length(value) == 1L) {
    if (is.character(value) && !is.na(value)) sprintf("\"%s\"", value) else
      format(value)
  } else {
    sprintf("%s of length %d", class(value)[1], length(value))
  }
}

# An argument's fault: "caller(): 'argument' says[, not NOT][; HINT]".
# Fields `says` (what is said of the argument), `not` (the value refused,
# as shown, or NULL) and `hint` (what may have been meant, or NULL); with
# `argument` NULL the text is `says` alone.
stop_argument <- function(caller, argument, fmt, ..., not = NULL, hint = NULL,
                          data = list()) {
  says <- sprintf(fmt, ...)
  text <- paste0(if (!is.null(argument)) sprintf("'%s' ", argument), says,
                 if (!is.null(not)) paste0(", not ", not),
                 if (!is.null(hint)) paste0("; ", hint))
  stop(quorvel_condition(c("quorvelArgumentError", "quorvelError", "error"),
                         caller, argument, text,
                         c(list(says = says, not = not, hint = hint), data)))
}

# A fault of the data matrix, said of its argument: "caller(): 'x' has
# ..." or "caller(): 'x' must ...". Fields `verb` ("has" or "must") and
# `rest` (the sentence after it), from which the command, which reads the
# data from a file, says "the data have ..." in its own words.
stop_data <- function(caller, verb, fmt, ..., argument = "x") {
  rest <- sprintf(fmt, ...)
  stop(quorvel_condition(c("quorvelDataError", "quorvelError", "error"),
                         caller, argument,
                         sprintf("'%s' %s %s", argument, verb, rest),
                         list(verb = verb, rest = rest)))
}

warn_data <- function(caller, verb, fmt, ..., argument = "x") {
  rest <- sprintf(fmt, ...)
  warning(quorvel_condition(
    c("quorvelDataWarning", "quorvelWarning", "warning"), caller, argument,
    sprintf("'%s' %s %s", argument, verb, rest), list(verb = verb, rest = rest)))
}

# Something of a data file that the reader reads anyway, said of the
# file ("FILE: ..."), with the fields `file` and those in `data` (the
# command words it from them).
warn_file <- function(file, fmt, ..., data = list()) {
  warning(quorvel_condition(
    c("quorvelDataWarning", "quorvelWarning", "warning"), NULL, NULL,
    paste0(file, ": ", sprintf(fmt, ...)), c(list(file = file), data)))
}

# A warning raised for `caller`: "caller(): " and the text, which the
# command, giving the warnings of the functions it calls as its own, shows
# without the function's name.
warn_for <- function(caller, fmt, ..., argument = NULL) {
  warning(quorvel_condition(c("quorvelWarning", "warning"), caller, argument,
                            sprintf(fmt, ...)))
}

# A dissimilarity that cannot be used (a name, or what a function gave).
# `caller` is NULL on a worker, where a permuted copy's dissimilarities
# are checked. Fields as given in `data` (the command words a name it
# refuses from `value`, `begins`, `near` and `methods`).
stop_dissimilarity <- function(caller, fmt, ..., argument = "dissimilarity",
                               data = list()) {
  stop(quorvel_condition(
    c("quorvelDissimilarityError", "quorvelError", "error"), caller,
    argument, sprintf(fmt, ...), data))
}

# A future that failed: "caller(): LABEL failed: PARENT'S MESSAGE", and on
# which attempt where its job ran more than once. Fields `label` (the
# future's label), `parent` (the condition it failed with) and `attempts`.
stop_future <- function(caller, label, parent, attempts = 1L) {
  stop(quorvel_condition(
    c("quorvelFutureError", "quorvelError", "error"), caller, NULL,
    sprintf("%s failed: %s%s", label, conditionMessage(parent),
            if (attempts > 1L) sprintf(" (on the last of %d attempts)", attempts) else ""),
    list(label = label, parent = parent, attempts = attempts)))
}

# A run that cannot fit in memory. Fields `need` and `available`, in bytes.
stop_memory <- function(caller, fmt, ..., need, available) {
  stop(quorvel_condition(
    c("quorvelMemoryError", "quorvelError", "error"), caller, NULL,
    sprintf(fmt, ...), list(need = need, available = available)))
}

# A worker that cannot take work, and a word that the plan's workers are
# started again.
stop_worker <- function(caller, fmt, ..., argument = "workers") {
  stop(quorvel_condition(c("quorvelWorkerError", "quorvelError", "error"),
                         caller, argument, sprintf(fmt, ...)))
}

note_worker <- function(caller, fmt, ..., argument = "workers") {
  condition <- quorvel_condition(
    c("quorvelWorkerMessage", "quorvelMessage", "message"), caller, argument,
    sprintf(fmt, ...))
  condition$message <- paste0(condition$message, "\n")
  message(condition)
}

# A file or stream the command cannot write.
stop_output <- function(caller, fmt, ..., argument = NULL) {
  stop(quorvel_condition(c("quorvelOutputError", "quorvelError", "error"),
                         caller, argument, sprintf(fmt, ...)))
}
