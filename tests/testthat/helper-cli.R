# Helpers of the command's tests (test-cli-*.R): the command run as a user
# runs it, Rscript on the installed script in a fresh folder, in the
# foreground or in the background.

run_main <- function(args, dir = tempfile("main")) {
  dir.create(dir, showWarnings = FALSE)
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- tempfile()
  err <- tempfile()
  status <- system2(rscript, c(shQuote(script), args), stdout = out,
                    stderr = err)
  list(status = status, out = readLines(out), err = own_lines(readLines(err)),
       files = list.files(dir), dir = dir)
}

small <- c("--expected", "20", "--null", "19")

# Runs the script in the background in `dir`; its output, error output and
# exit status go to files beside `dir`. Returns those paths.
start_main <- function(args, dir, wrapper = NULL, group = FALSE) {
  base <- tempfile("run")
  script <- system.file("scripts", "profile-test.R", package = "quorvel")
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- if (is.null(wrapper)) {
    paste(shQuote(rscript), shQuote(script))
  } else {
    paste("bash", shQuote(wrapper))
  }
  # The inner shell writes its own process ID, which the run keeps (exec);
  # with `group`, under setsid, that is the ID of a process group of the
  # run's own, as a shell or a scheduler gives a command it starts.
  command <- sprintf("cd %s && echo $$ >%s.pid && exec %s %s >%s.out 2>%s.err",
                     shQuote(dir), base, run,
                     paste(shQuote(args), collapse = " "), base, base)
  system2("bash", c("-c", shQuote(sprintf("%sbash -c %s; echo $? >%s.status",
                                          if (group) "setsid " else "",
                                          shQuote(command), base))),
          wait = FALSE)
  base
}

wait_for <- function(file, pattern = NULL, seconds = 120) {
  until <- Sys.time() + seconds
  repeat {
    if (file.exists(file) &&
        (is.null(pattern) || any(grepl(pattern, readLines(file, warn = FALSE))))) {
      return(TRUE)
    }
    if (Sys.time() > until) return(FALSE)
    Sys.sleep(0.05)
  }
}

# The run's status (NA when it has not ended within the time), output and
# error output (its own lines: own_lines()).
finished <- function(base) {
  done <- wait_for(paste0(base, ".status"), "^[0-9]+$")
  expect_true(done)
  list(status = if (done) as.integer(readLines(paste0(base, ".status"))) else NA_integer_,
       out = readLines(paste0(base, ".out")),
       err = own_lines(readLines(paste0(base, ".err"))))
}

# Two groups of six samples, each dominated by two variables of its own:
# the root splits, and the clustering's options change what it finds.
two_groups <- function() {
  set.seed(3)
  x <- rbind(matrix(rpois(6 * 4, c(20, 20, 1, 1)), 6, 4, byrow = TRUE),
             matrix(rpois(6 * 4, c(1, 1, 20, 20)), 6, 4, byrow = TRUE))
  dimnames(x) <- list(paste0("s", 1:12), letters[1:4])
  file <- tempfile(fileext = ".csv")
  utils::write.csv(x, file)
  list(x = x, file = file)
}
