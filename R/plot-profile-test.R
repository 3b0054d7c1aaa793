# The plot of a profile test: the observed and expected profiles with the
# envelope, beside the null distribution with the observed statistic.

#' @export
plot.profileTest <- function(x, ...) {
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 4, 1),
                       mgp = c(2.4, 0.8, 0), cex.main = 1)
  on.exit(graphics::par(old))
  L <- length(x$observed)
  rank <- seq_len(L)
  band <- grDevices::adjustcolor("steelblue", 0.25)
  graphics::plot(rank, x$observed, type = "n",
                 ylim = range(x$observed, x$envelope, finite = TRUE),
                 xlab = "rank of the pair", ylab = "Bray-Curtis dissimilarity x 100",
                 main = "Dissimilarity profile")
  # The envelope is given at x$ranks (every rank of short profiles).
  at <- if (is.null(x$ranks)) rank else x$ranks
  graphics::polygon(c(at, rev(at)), c(x$envelope[1, ], rev(x$envelope[2, ])),
                    col = band, border = NA)
  graphics::lines(rank, x$expected, col = "steelblue", lwd = 2)
  graphics::lines(rank, x$observed, col = "firebrick", lwd = 2)
  # Above the panel, so that it hides no part of the curves or the band.
  graphics::legend("bottom", inset = c(0, 1), xpd = NA, horiz = TRUE,
                   bty = "n", cex = 0.85, x.intersp = 0.5, seg.len = 1.5,
                   legend = c("observed", "expected", "95% envelope"),
                   col = c("firebrick", "steelblue", NA), lwd = c(2, 2, NA),
                   fill = c(NA, NA, band), border = NA)

  # Room on both sides of the observed statistic, so that its line and
  # label stand clear of the panel's edges.
  span <- range(x$null, x$statistic, finite = TRUE)
  pad <- 0.08 * max(diff(span), abs(span[2]), 1e-8)
  xlim <- c(span[1] - pad, span[2] + pad)
  breaks <- pretty(x$null, n = min(30, max(8, ceiling(sqrt(length(x$null))))))
  graphics::hist(x$null, breaks = breaks, col = "grey80", border = "white",
                 xlim = xlim, xlab = "statistic", main = "Null distribution")
  graphics::abline(v = x$statistic, col = "firebrick", lwd = 2)
  usr <- graphics::par("usr")
  right <- x$statistic > mean(xlim)
  graphics::text(x$statistic, usr[4] - 0.12 * (usr[4] - usr[3]),
                 pos = if (right) 2 else 4, offset = 0.3, cex = 0.85,
                 col = "firebrick",
                 labels = sprintf("observed %s\np = %s",
                                  format(x$statistic, digits = 4),
                                  format(x$p.value, digits = 3)))
  invisible(x)
}
