# Sourced after `set -euo pipefail` by the scripts that CI runs: a command
# that fails (and so ends the script) says which command it was, where, and
# its exit status, so that a failure deep in a long run is never a bare
# exit code. Nothing is printed while the commands succeed. Functions and
# background jobs do not inherit it: they say themselves what failed.
trap 'echo "$0: failed with exit $?: $BASH_COMMAND (line $LINENO)" >&2' ERR
