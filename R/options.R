# The package's options, listed once: each is read through quorvel_option()
# with the default that applies where it is unset, and documented in
# ?quorvel-options. None is needed for ordinary use.
#
# - quorvel.cores: the number of cores local workers may use, for the cap
#   on `workers = N` (default: parallelly::availableCores()). workers.R.
# - quorvel.worker.timeout: seconds a worker of the user's plan has to
#   report its process when first asked (default 30). workers.R.
# - quorvel.workers: the number of workers the futures are sized for
#   (default: future::nbrOfWorkers()). engine-sizing.R.
# - quorvel.future.work: the least work, in seconds, that one future
#   carries (default: 0.1 s on local workers; on a job scheduler 10 times
#   what the session spends on a job, the plan's scheduler.latency + 0.15
#   s, and at least 10 s). engine-sizing.R.
# - quorvel.chunk.blocks: a fixed number of blocks per chunk, in place of
#   the sizing by work; every test is then chunked (default: unset).
#   engine.R, engine-sizing.R.
# - quorvel.memory: the machine's memory in bytes for the up-front memory
#   estimate (default: read from the system). engine-memory.R.
# - quorvel.grid: the number of ranks at which the envelope is kept for
#   long profiles (default 16,384). engine-envelope.R.
# - quorvel.retries: how many times the job of a future lost for a reason
#   outside it (its worker ended, its scheduler job expired or lost with
#   its node) runs again (default 2). engine-dispatch.R.
# - quorvel.stopped.timeout: seconds a local worker may stay stopped
#   (suspended) while it runs a future before it is given up on (default
#   60). engine-dispatch.R.
quorvel_option_names <- c("quorvel.cores", "quorvel.worker.timeout",
                          "quorvel.workers", "quorvel.future.work",
                          "quorvel.chunk.blocks", "quorvel.memory",
                          "quorvel.grid", "quorvel.retries",
                          "quorvel.stopped.timeout")

# The value of option `name`, or `default` where it is unset.
quorvel_option <- function(name, default = NULL) {
  stopifnot(name %in% quorvel_option_names)
  value <- getOption(name)
  if (is.null(value)) default else value
}
