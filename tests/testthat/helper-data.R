# Data files for the reader's and the command's tests.

# A file holding `lines` (written with LF line ends) or exactly `bytes`.
data_file <- function(lines = NULL, bytes = NULL, ext = ".csv") {
  file <- tempfile(fileext = ext)
  if (is.null(bytes)) writeLines(lines, file) else writeBin(bytes, file)
  file
}

dune_lines <- function(...) {
  env <- new.env()
  utils::data("dune", package = "vegan", envir = env)
  file <- tempfile(fileext = ".csv")
  utils::write.csv(env$dune, file, ...)
  readLines(file)
}
