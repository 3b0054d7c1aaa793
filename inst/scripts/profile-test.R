# profile-test: a profile permutation test on vegan's dune data (default) or
# on a data file (first column sample names, header row variable names,
# samples in rows). Prints the statistic, the p-value and the time taken and
# writes the plot; with --groups it also finds which samples belong together
# and writes their dendrogram. --help lists the options and what they mean
# (from the option table, main_options() in R/cli-options.R), the usage line
# first:
#
#   Rscript profile-test.R [OPTION]...
quit(status = quorvel:::profile_test_main(commandArgs(trailingOnly = TRUE)),
     save = "no")
