# Two runs of the command after an update both install quorvel into one
# library: the scripts of tools/ take turns on a lock of their own
# (take_install_lock in tools/lib.sh) rather than meeting in R's lock.

test_that("two installs into one library take turns, the second saying it waits", {
  lib_sh <- normalizePath(file.path("..", "..", "tools", "lib.sh"), mustWork = FALSE)
  skip_if_not(file.exists(lib_sh), "tools/ is not beside the tests")
  skip_if(!nzchar(Sys.which("flock")), "flock (util-linux) is not installed")
  lib <- tempfile("lib")
  order <- tempfile("order")
  # An "install" that says when it starts and ends, and holds the lock for
  # as long as its standard input stays open.
  install <- sprintf(
    '. %s; take_install_lock %s install; echo "$1 starts" >>%s; cat >/dev/null; echo "$1 ends" >>%s',
    shQuote(lib_sh), shQuote(lib), shQuote(order), shQuote(order))
  first <- pipe(sprintf("bash -c %s x first", shQuote(install)), "w")
  deadline <- Sys.time() + 60
  while (!file.exists(order) && Sys.time() < deadline) Sys.sleep(0.02)
  expect_identical(readLines(order), "first starts")
  err <- tempfile()
  second <- pipe(sprintf("bash -c %s x second 2>%s", shQuote(install), shQuote(err)), "w")
  # The second waits while the first holds the lock.
  said <- function() if (file.exists(err)) readLines(err) else character(0)
  while (!length(said()) && Sys.time() < deadline) Sys.sleep(0.02)
  expect_identical(said(), sprintf(
    "install: another install into %s is running; waiting for it to end", lib))
  expect_identical(readLines(order), "first starts")
  close(first)
  close(second)
  expect_identical(readLines(order),
                   c("first starts", "first ends", "second starts", "second ends"))
})
