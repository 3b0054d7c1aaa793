# What the install scripts of tools/ (through tools/lib.sh) say and do on a
# machine that lacks something, and when two runs install at once.

lib_sh <- normalizePath(file.path("..", "..", "tools", "lib.sh"), mustWork = FALSE)

# Runs a line of bash with tools/lib.sh loaded; its output lines, its
# status in attr "status".
lib_run <- function(line, path = NULL) {
  env <- if (!is.null(path)) paste0("PATH=", path) else character(0)
  suppressWarnings(system2("bash", c("-c", shQuote(paste(". ", shQuote(lib_sh), ";", line))),
                           stdout = TRUE, stderr = TRUE, env = env))
}

test_that("two installs into one library take turns, the second saying it waits", {
  # Two first runs of the command after an update both install quorvel
  # into one library: they take turns on a lock of the project's own
  # rather than meeting in R's ("failed to lock directory").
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

test_that("a machine without R or without build tools is told what to install", {
  skip_if_not(file.exists(lib_sh), "tools/ is not beside the tests")
  skip_if(!nzchar(Sys.which("make")), "make is not installed here")
  # A PATH with every command of this machine but R, make and the compilers.
  bin <- tempfile("bin")
  dir.create(bin)
  gone <- c("R", "Rscript", "make", "gcc", "g++", "gfortran", "cc", "c++")
  for (dir in c("/usr/bin", "/bin")) {
    for (f in setdiff(list.files(dir), c(gone, list.files(bin)))) {
      file.symlink(file.path(dir, f), file.path(bin, f))
    }
  }
  out <- lib_run("need_r profile-test", path = bin)
  expect_identical(attr(out, "status"), 2L)
  expect_match(out, "^profile-test: R is not installed here \\(no Rscript on the PATH\\); on Debian or Ubuntu, as root: apt-get install r-base r-base-dev")
  # With R but without make and the compilers R was built with.
  file.symlink(file.path(R.home("bin"), "R"), file.path(bin, "R"))
  cc <- sub(" .*", "", system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE))
  missing <- lib_run("build_tools_missing", path = bin)
  expect_true(all(c("make", cc) %in% missing))
  expect_identical(lib_run("build_tools_missing"), character(0))
})

test_that("a failed build's log is shown from its first error, with the system library asked for", {
  skip_if_not(file.exists(lib_sh), "tools/ is not beside the tests")
  # A package whose configure script finds no system library, and then the
  # packages that needed it: the tail of such a log says only the latter.
  log <- tempfile(fileext = ".log")
  writeLines(c("* installing *source* package 'fs' ...",
               "** package 'fs' successfully unpacked and MD5 sums checked",
               "checking for libuv... no",
               "------------------------- ANTICONF ---------------------------",
               "Configuration failed because libuv was not found. Try installing:",
               " * deb: libuv1-dev (Debian, Ubuntu, etc)",
               " * rpm: libuv-devel (Fedora, EPEL)",
               "ERROR: configuration failed for package 'fs'",
               sprintf("ERROR: dependency 'fs' is not available for package 'p%d'", 1:30)),
             log)
  out <- lib_run(paste("first_error", shQuote(log)))
  expect_true("Configuration failed because libuv was not found. Try installing:" %in% out)
  expect_true("  the system library it asks for: deb: libuv1-dev (Debian, Ubuntu, etc)" %in% out)
  expect_false(any(grepl("package 'p30'", out, fixed = TRUE)))
})

test_that("install-deps --main asks only for the main job's packages", {
  deps <- normalizePath(file.path("..", "..", "tools", "install-deps"), mustWork = FALSE)
  skip_if_not(file.exists(deps), "tools/ is not beside the tests")
  # A checkout of its own whose DESCRIPTION names packages no library has,
  # and vegan at a version none has: --missing lists what would be
  # installed, and installs nothing.
  checkout <- tempfile("checkout")
  dir.create(file.path(checkout, "tools"), recursive = TRUE)
  file.copy(c(deps, lib_sh), file.path(checkout, "tools"))
  writeLines(c("Package: fake",
               "Imports: stats, zzimported (>= 1.0),",
               "    utils",
               "Suggests: testthat, vegan (>= 999.0), zzsuggested"),
             file.path(checkout, "DESCRIPTION"))
  run <- function(...) {
    out <- suppressWarnings(system2("bash", c(file.path(checkout, "tools", "install-deps"), ...),
                                    stdout = TRUE, stderr = TRUE))
    expect_null(attr(out, "status"))
    sub("\t.*", "", out)
  }
  expect_identical(run("--missing"), c("zzimported", "vegan", "zzsuggested"))
  expect_identical(run("--main", "--missing"), c("zzimported", "vegan"))
})
