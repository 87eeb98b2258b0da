# The command-line bench starts a whole stack of its own, with its own database.
# shellcheck shell=bash
bench_database=no
