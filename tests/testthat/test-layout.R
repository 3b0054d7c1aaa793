# The files of R/ call downward only, in the order of DEVELOPING.md's
# table of R/ ("Layout"): the calls are those the functions of the
# installed namespace make (codetools::findGlobals()), each name placed in
# the file of the checkout that defines it. Where the tests do not run
# from a checkout (R CMD check runs a copy of tests/), the sources are
# looked for in the check's copy of the package, or the test is skipped.

checkout <- function() {
  here <- normalizePath(file.path(testthat::test_path(), "..", ".."),
                        mustWork = FALSE)
  for (root in c(here, file.path(here, "00_pkg_src", "quorvel"))) {
    if (file.exists(file.path(root, "DEVELOPING.md")) &&
        dir.exists(file.path(root, "R"))) return(root)
  }
  NULL
}

# The file each top-level name of R/ is defined in.
defined_in <- function(root) {
  where <- character(0)
  for (file in list.files(file.path(root, "R"), pattern = "[.]R$", full.names = TRUE)) {
    for (e in parse(file, keep.source = FALSE)) {
      if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]])) {
        where[as.character(e[[2]])] <- basename(file)
      }
    }
  }
  where
}

# The rows of the table of R/'s files, in order: the engine's row stands
# for the engine's own table.
documented_order <- function(root) {
  text <- readLines(file.path(root, "DEVELOPING.md"))
  layout <- text[seq(match("## Layout", text), length(text))]
  rows <- grep("^  \\| `[a-z.*-]+[.]R`", layout, value = TRUE)
  files <- sub("^  \\| `([^`]+)`.*$", "\\1", rows)
  engine <- text[seq(match("## The engine", text), match("## Layout", text))]
  engine <- sub("^\\| `([^`]+)`.*$", "\\1", grep("^\\| `engine[a-z-]*[.]R`", engine, value = TRUE))
  at <- match("engine.R", files)
  c(files[seq_len(at - 1L)], engine, files[-seq_len(at)])
}

# The calls between files: one row per function and the name it uses
# that another file defines.
file_calls <- function(where) {
  ns <- asNamespace("quorvel")
  rows <- list()
  for (name in names(where)) {
    fun <- get0(name, envir = ns, inherits = FALSE)
    if (!is.function(fun)) next
    used <- intersect(codetools::findGlobals(fun), names(where))
    used <- used[where[used] != where[[name]]]
    if (length(used)) {
      rows[[name]] <- data.frame(from = where[[name]], to = unname(where[used]),
                                 fun = name, uses = used)
    }
  }
  do.call(rbind, rows)
}

test_that("every file of R/ calls only files below it in DEVELOPING.md's table", {
  skip_if_not_installed("codetools")
  root <- checkout()
  skip_if(is.null(root), "the package's sources are not beside the tests")
  where <- defined_in(root)
  order <- documented_order(root)
  # Every file listed once, and every listed file there.
  expect_identical(anyDuplicated(order), 0L)
  expect_setequal(order, list.files(file.path(root, "R"), pattern = "[.]R$"))
  # The installed package is the checkout's: it defines every function.
  ns <- asNamespace("quorvel")
  missing <- names(where)[!vapply(names(where), exists, NA, envir = ns, inherits = FALSE)]
  expect_identical(missing, character(0))
  calls <- file_calls(where)
  upward <- calls[match(calls$from, order) >= match(calls$to, order), , drop = FALSE]
  expect_identical(
    sprintf("%s: %s() uses %s (%s)", upward$from, upward$fun, upward$uses, upward$to),
    character(0))
})

test_that("conditions are made by their constructors, not written out at call sites", {
  root <- checkout()
  skip_if(is.null(root), "the package's sources are not beside the tests")
  for (file in setdiff(list.files(file.path(root, "R"), pattern = "[.]R$", full.names = TRUE),
                       file.path(root, "R", "conditions.R"))) {
    code <- readLines(file)
    code <- code[!grepl("^\\s*#", code)]
    # A class named at a call site, or the caller's "name(): " written out.
    expect_identical(grep("class = \"quorvel|stopf\\(\"%s\\(\\)|warnf\\(\"%s\\(\\)|[^a-z_]message\\(sprintf", code, value = TRUE),
                     character(0), label = basename(file))
  }
})
