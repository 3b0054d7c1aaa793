# Shell functions that the scripts of tools/ and .ci/run share. Sourced,
# not run:
#
#   . "$(dirname "$0")/lib.sh"          # from tools/
#   . tools/lib.sh                      # from the checkout's root
#
# Nothing here changes the caller's shell options or working directory.

# apt_install PACKAGE...
#   Installs those of Debian's PACKAGEs that are not installed yet, quietly,
#   retrying for a while when another apt-get holds its lock. Returns 0 when
#   every one is installed afterwards, 2 when it cannot try (not root, or no
#   apt-get), 1 when apt-get failed; then the end of apt-get's log goes to
#   standard error.
apt_install() {
  local need="" p log try
  for p in "$@"; do
    dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep "ok installed" >/dev/null ||
      need="$need $p"
  done
  [ -n "$need" ] || return 0
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 2
  log=$(mktemp)
  for try in 1 2 3 4 5 6 7 8 9 10; do
    # shellcheck disable=SC2086
    if { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
           apt-get install -y -q --no-install-recommends $need; } >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    grep -q "lock" "$log" || break
    sleep 5
  done
  echo "apt-get could not install$need; the end of its log:" >&2
  tail -n 20 "$log" >&2
  rm -f "$log"
  return 1
}

# sum_counts
#   Adds up the count lines ("N passed, N failed", as tools/run-tests.R
#   prints them) read from standard input and prints "N passed, N failed";
#   prints nothing when there was none.
sum_counts() {
  grep -E '^[0-9]+ passed, [0-9]+ failed' |
    awk '{p += $1; f += $3} END {if (NR) printf "%d passed, %d failed\n", p, f}'
}

# clean_objects [DIR]
#   Removes the build objects that an in-place R CMD INSTALL leaves in
#   DIR/src (DIR defaults to the current folder), so that the next build
#   starts from the sources.
clean_objects() {
  local dir=${1:-.}
  rm -f "$dir"/src/*.o "$dir"/src/*/*.o "$dir"/src/*.so "$dir"/src/*.dll
}

# copy_checkout DEST
#   Copies the package's files from the current folder (a checkout) into
#   DEST, without .git and without build objects: a tree that a check can
#   build in place while other checks build in the checkout itself.
copy_checkout() {
  local dest=$1
  mkdir -p "$dest"
  tar -cf - --exclude=./.git --exclude='*.o' --exclude='*.so' \
      --exclude='*.dll' . | tar -xf - -C "$dest"
}

# take_install_lock LIBRARY WHO
#   Takes this project's lock on LIBRARY for the rest of the calling script
#   (file descriptor 9 holds it until the script exits), so that two runs
#   installing into one library, such as two first runs after an update,
#   take turns rather than meeting in R's own lock ("failed to lock
#   directory"). Says so on standard error when it has to wait. Without
#   flock (util-linux) it takes no lock.
take_install_lock() {
  local lib=$1 who=$2
  command -v flock >/dev/null 2>&1 || return 0
  mkdir -p "$lib" 2>/dev/null || return 0
  exec 9>>"$lib/.quorvel-install.lock" || return 0
  if ! flock -n 9; then
    echo "$who: another install into $lib is running; waiting for it to end" >&2
    flock 9
  fi
}

# build_tools_missing
#   Prints the build tools that R needs to build packages from source and
#   that this machine lacks, one a line: make and the compilers R was
#   configured with (C, C++, Fortran); prints nothing when all are there.
build_tools_missing() {
  local makeconf var tool
  command -v make >/dev/null 2>&1 || echo make
  # Read from R's Makeconf: R CMD config itself needs make.
  makeconf="$(R RHOME 2>/dev/null)/etc/Makeconf"
  [ -f "$makeconf" ] || return 0
  for var in CC CXX FC; do
    tool=$(sed -n "s/^$var *= *\([^ ]*\).*/\1/p" "$makeconf" | head -n 1)
    [ -n "$tool" ] || continue
    command -v "$tool" >/dev/null 2>&1 || echo "$tool"
  done
}

# first_error LOG
#   Prints the first lines of a build log that say what went wrong (the
#   first error, with a few lines before and after it), and the system
#   libraries that a package's configure script asked for ("deb: ..." and
#   the like), rather than the log's tail, where a failed dependency's
#   cascade hides the cause.
first_error() {
  local log=$1 at
  at=$(grep -n -m 1 -E 'configure: error|[Ee]rror:|ERROR:|fatal error|command not found|was not found|No such file' "$log" |
    cut -d: -f1)
  if [ -n "$at" ]; then
    sed -n "$((at > 5 ? at - 5 : 1)),$((at + 10))p" "$log"
  else
    tail -n 15 "$log"
  fi
  grep -E '^[[:space:]]*\*?[[:space:]]*(deb|rpm|brew|csw|pacman|apk): ' "$log" | sort -u |
    sed 's/^[[:space:]]*\*\{0,1\}[[:space:]]*/  the system library it asks for: /'
}

# need_r WHO
#   Exits with a message saying what to install when R is not on the PATH.
need_r() {
  command -v Rscript >/dev/null 2>&1 && return 0
  echo "$1: R is not installed here (no Rscript on the PATH); on Debian or Ubuntu, as root: apt-get install r-base r-base-dev; elsewhere, install R and its development tools (make and the C, C++ and Fortran compilers) from the system's packages" >&2
  exit 2
}

# r_libs FOLDER...
#   Prints R's library path with the FOLDERs (each may itself be a list
#   separated by ":"; empty ones are skipped) in front of R_LIBS as it is,
#   for R_LIBS="$(r_libs "$lib")" Rscript ...
r_libs() {
  local out="" dir
  for dir in "$@" ${R_LIBS:+"$R_LIBS"}; do
    [ -n "$dir" ] && out="${out:+$out:}$dir"
  done
  printf '%s\n' "$out"
}

# cores [DIVISOR]
#   Prints the number of cores (2 when nproc cannot tell), divided by
#   DIVISOR when given, and never less than 1.
cores() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  n=$((n / ${1:-1}))
  [ "$n" -ge 1 ] || n=1
  echo "$n"
}

# run_bounded JOBS COMMAND ITEM...
#   Runs COMMAND ITEM for every ITEM, each in the background, at most JOBS
#   (at least 1) at a time, in the order given, and returns when all have
#   ended: 0 when every one returned 0, 1 otherwise. COMMAND may be a shell
#   function; what it prints goes where run_bounded's output goes, so
#   commands that run side by side write to files of their own. It waits
#   only for its own commands (it runs in a subshell).
run_bounded() (
  jobs=$1 command=$2 running=0 rc=0
  shift 2
  [ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
  for item in "$@"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || rc=1
      running=$((running - 1))
    fi
    "$command" "$item" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || rc=1
    running=$((running - 1))
  done
  exit "$rc"
)

# kernel_tests WHO
#   Prints the test files whose numbers come from the native kernels, by
#   the names tools/run-tests.R filters on (tests/testthat/test-NAME.R), one
#   a line: the entry points' and kernels' own tests, the dissimilarity,
#   the engine and both tests against their references. tools/test-paths
#   runs them against every braycurtis path and tools/check-memory under
#   valgrind, so they come in the order that puts the slowest under
#   valgrind first. Fails, naming WHO, when one of them is gone.
kernel_tests() {
  local name names="entry braycurtis braycurtis-whole engine profile-test
    dissimilarity profile-clusters kernels average-statistic permute"
  for name in $names; do
    [ -f "tests/testthat/test-$name.R" ] || {
      echo "$1: tests/testthat/test-$name.R is gone; update kernel_tests in tools/lib.sh" >&2
      return 1
    }
  done
  printf '%s\n' $names
}

# site_tools WHO
#   Installs what tools/build-site and tools/check-site take from the npm
#   registry (tools/site/package.json, at the versions its lock file pins)
#   into a folder of the user's cache named after the lock file, once, and
#   prints that folder's node_modules. Fails, naming WHO, without npm.
site_tools() {
  local who=$1 here sum dir tmp
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  command -v npm >/dev/null 2>&1 || {
    echo "$who: npm is not installed (Node.js and npm are needed for the site's scripts and its browser check)" >&2
    return 1
  }
  sum=$(cat "$here/site/package.json" "$here/site/package-lock.json" | md5sum | cut -c 1-12)
  dir="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/site-tools-$sum"
  if [ ! -f "$dir/.installed" ]; then
    mkdir -p "$(dirname "$dir")"
    tmp=$(mktemp -d "$dir.XXXXXX")
    cp "$here/site/package.json" "$here/site/package-lock.json" "$tmp/"
    if ! (cd "$tmp" && npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1); then
      echo "$who: npm ci of tools/site/package.json failed; the end of its log:" >&2
      tail -n 15 "$tmp/npm.log" >&2
      rm -rf "$tmp"
      return 1
    fi
    touch "$tmp/.installed"
    rm -rf "$dir"
    mv "$tmp" "$dir" 2>/dev/null || rm -rf "$tmp"
  fi
  echo "$dir/node_modules"
}
