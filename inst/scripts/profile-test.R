# profile-test: a profile permutation test on vegan's dune data (default) or
# on a CSV file (first column sample names, header row variable names,
# samples in rows). Prints the statistic, the p-value and the time taken and
# writes the plot; with --groups it also finds which samples belong together
# and writes their dendrogram. --help lists the options.
#
#   Rscript profile-test.R [--csv FILE] [--seed N] [--expected N] [--null N]
#                          [--workers N] [--c X] [--plot FILE]
#                          [--width INCHES] [--height INCHES] [--res DPI]
#                          [--groups]
quit(status = quorvel:::profile_test_main(commandArgs(trailingOnly = TRUE)),
     save = "no")
