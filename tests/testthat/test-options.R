# The package's options: one table (R/options.R), read by every call site
# through quorvel_option(), and the help page made from it.

test_that("an option reads as its default until it is set, the default computed where it must be", {
  table <- quorvel:::quorvel_options
  old <- options(stats::setNames(vector("list", length(table)), names(table)))
  on.exit(options(old))
  expect_identical(quorvel:::quorvel_option("quorvel.worker.timeout"), 30)
  expect_identical(quorvel:::quorvel_option("quorvel.grid"), 16384)
  expect_null(quorvel:::quorvel_option("quorvel.chunk.blocks"))
  expect_null(quorvel:::quorvel_option("quorvel.memory"))
  expect_identical(quorvel:::quorvel_option("quorvel.cores"),
                   parallelly::availableCores())
  # The least work of a future: 20 times a local future's cost, on a
  # scheduler 10 times a job's and at least 10 s.
  work <- function(kind, cost) {
    quorvel:::quorvel_option("quorvel.future.work", list(kind = kind, cost = cost))
  }
  expect_equal(work("local", 0.005), 0.1)
  expect_equal(work("scheduler", 0.4), 10)
  expect_equal(work("scheduler", 1.15), 11.5)
  options(quorvel.worker.timeout = 5, quorvel.future.work = 2)
  expect_identical(quorvel:::quorvel_option("quorvel.worker.timeout"), 5)
  expect_identical(work("scheduler", 1.15), 2)
  # A name not in the table is a fault of the code, not an unset option.
  expect_error(quorvel:::quorvel_option("quorvel.nope"))
})

test_that("?quorvel-options is the page made from the table", {
  # The installed page, element by element (its order is R's own), against
  # what tools/options-rd writes from the table.
  installed <- tools::Rd_db("quorvel")[["quorvel-options.Rd"]]
  skip_if(is.null(installed), "the package is installed without its help pages")
  made <- tools::parse_Rd(textConnection(quorvel:::options_rd()))
  parts <- function(rd) {
    text <- vapply(rd, function(x) gsub("\\s+", " ", paste(as.character(x), collapse = "")), "")
    sort(trimws(text[nzchar(trimws(text)) & !startsWith(trimws(text), "%")]))
  }
  expect_identical(parts(installed), parts(made))
})
