# Sourced by the tenant PBX stand-ins of the test image (busybox sh).
#
# Every call appends one line to /var/log/standins.log: the program's name and
# its arguments, separated by tabs. A stand-in answers a KEY (it names which)
# from /etc/standins: KEY.out is printed on standard output, KEY.err on
# standard error, and KEY.exit holds the exit status (default 0). Tests write
# these files to choose what a tenant answers; the image ships a few defaults.
standin_dir=/etc/standins

log_call() {
  {
    printf '%s' "${0##*/}"
    for word in "$@"; do printf '\t%s' "$word"; done
    printf '\n'
  } >>/var/log/standins.log
}

# Answers KEY and exits.
answer() {
  [ -f "$standin_dir/$1.out" ] && cat "$standin_dir/$1.out"
  [ -f "$standin_dir/$1.err" ] && cat "$standin_dir/$1.err" >&2
  code=0
  [ -f "$standin_dir/$1.exit" ] && code=$(cat "$standin_dir/$1.exit")
  exit "$code"
}

# Answers KEY and exits when a test scripted it; returns otherwise.
answer_if_scripted() {
  for suffix in out err exit; do
    [ -f "$standin_dir/$1.$suffix" ] && answer "$1"
  done
  return 0
}

# The first argument that is not an option ("-y") or an option's value ("-o X").
verb_of() {
  while [ $# -gt 0 ]; do
    case "$1" in
      -o) shift 2 ;;
      -*) shift ;;
      *) echo "$1"; return ;;
    esac
  done
}

# The packages the package manager stand-ins hold installed: one empty file
# each, made by a successful install and taken by a successful remove, and
# read by the query stand-ins (rpm, dpkg-query).
packages_dir=/var/lib/standins/packages

# Records what VERB ("install", "remove") does to the package named by the
# last argument, when KEY is not scripted to exit with a failure.
track_package() {
  key=$1 verb=$2
  shift 2
  code=0
  [ -f "$standin_dir/$key.exit" ] && code=$(cat "$standin_dir/$key.exit")
  [ "$code" = 0 ] || return 0
  for package in "$@"; do :; done
  case "$verb" in
    install) mkdir -p "$packages_dir" && : >"$packages_dir/$package" ;;
    remove) rm -f "$packages_dir/$package" ;;
  esac
}
