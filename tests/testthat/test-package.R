# The package as a user meets it: its citation and the examples of its
# help pages.

test_that("citation() gives the package's year and version without a warning", {
  expect_silent(cite <- citation("quorvel"))
  text <- format(cite, style = "text")
  description <- utils::packageDescription("quorvel")
  expect_match(text, sprintf("(%s)", substr(description$Date, 1, 4)), fixed = TRUE)
  expect_match(text, sprintf("R package version %s", description$Version),
               fixed = TRUE)
  expect_match(text, "The quorvel developers", fixed = TRUE)
  bib <- format(cite, style = "bibtex")
  expect_match(paste(bib, collapse = "\n"),
               sprintf("year = {%s}", substr(description$Date, 1, 4)), fixed = TRUE)
  # The author renders as one name, not as given and family names.
  expect_identical(format(eval(parse(text = description$`Authors@R`))),
                   "The quorvel developers <dev@quorvel.invalid> [aut, cre, cph]")
})

test_that("every help page's example runs and prints what it computes", {
  skip_if_not_installed("vegan")
  db <- tools::Rd_db("quorvel")
  expect_gt(length(db), 10L)
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  old_options <- options(warn = 1)
  on.exit({
    options(old_options)
    if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv())
  }, add = TRUE)
  device <- tempfile(fileext = ".pdf")
  grDevices::pdf(device)
  on.exit(grDevices::dev.off(), add = TRUE)
  ran <- 0L
  for (page in names(db)) {
    code <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[page]], code, commentDonttest = FALSE)
    if (!file.exists(code)) next
    ran <- ran + 1L
    env <- new.env(parent = globalenv())
    failed <- NULL
    shown <- utils::capture.output(
      failed <- tryCatch({
        source(code, local = env, echo = FALSE, print.eval = TRUE)
        NULL
      }, error = conditionMessage))
    expect_null(failed, label = page)
    # Run as example() runs it, something of what it computes reaches the
    # console.
    expect_gt(length(shown), 0L, label = page)
  }
  # Every page but the options' has an example.
  expect_identical(ran, length(db) - 1L)
})
