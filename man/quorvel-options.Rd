% Made from the table in R/options.R by tools/options-rd: edit the table, not this file.
\name{quorvel-options}
\alias{quorvel-options}
\title{Options of the quorvel package}
\description{
Options that change how \code{\link{profileTest}()} and
\code{\link{profileClusters}()} run, not what they compute: results are the
same for any setting. None is needed for ordinary use; each is unset by
default and then takes the default given here. Set them with
\code{options()}.
}
\section{Options}{
\describe{
  \item{\code{quorvel.cores}}{The number of cores that local workers may
    use: \code{workers = N} above it is capped at it, with a warning.
    Default: \code{parallelly::availableCores()}, which counts what the
    machine, its cgroups and a scheduler's allocation leave to R.}
  \item{\code{quorvel.worker.timeout}}{Seconds a worker of the current plan
    has to report its process when a call first asks it (a call does so the
    first time it runs on a plan of cluster workers). A worker that does
    not answer in time stops the call with what to do. Default: 30.}
  \item{\code{quorvel.workers}}{The number of workers the futures are sized
    for. Default: \code{future::nbrOfWorkers()}.}
  \item{\code{quorvel.future.work}}{The least work, in seconds, that one
    future carries. A test whose whole work is less runs in one future.
    Default: 0.1 s on local workers; on a job scheduler (the plans of
    \pkg{future.batchtools}) ten times what the session spends on a job,
    which is the plan's \code{scheduler.latency} (1 s where the plan does
    not set it) plus about 0.15 s, and at least 10 s, five times what a job
    takes to start on its node.}
  \item{\code{quorvel.chunk.blocks}}{A fixed number of blocks (of up to 10
    permuted copies) per future, in place of the sizing by work; every test
    is then chunked. Default: unset (futures sized by work).}
  \item{\code{quorvel.memory}}{The machine's memory in bytes, for the
    estimate that refuses a run that cannot fit. Default: read from the
    system.}
  \item{\code{quorvel.grid}}{The number of ranks at which the envelope is
    kept for profiles of more pairs. Default: 16384.}
  \item{\code{quorvel.retries}}{How many times the work of a future is run
    again when the future is lost for a reason outside that work: its
    worker was killed or ended, or its job on a scheduler expired or was
    lost with its node (a \code{FutureError}). The work runs on a fresh
    future with the same random streams, so the results are the same. An
    error of the work itself (a dissimilarity function that fails) is not
    retried. Default: 2.}
  \item{\code{quorvel.stopped.timeout}}{Seconds a local worker may stay
    stopped (suspended, as by \code{kill -STOP}) while it runs a future.
    After that it is given up on: it is ended and its work runs again on
    another worker (a cluster the user made stops the call with what to do
    instead). Meanwhile the progress display names the future and says for
    how long. Default: 60.}
}
}
\seealso{\code{\link{profileTest}}, \code{\link{profileClusters}}}
