#!/usr/bin/env bash
# The developer scripts' command lines, checked without running what they run: --help (and -h) prints the
# usage to standard output with a described line for every option it names, and exits 0; an option a
# script does not know exits 2 with its usage on standard error; run-gui-user.sh refuses its two runs at
# once and a --folder without its folder. Every case ends before a script builds or starts anything (the
# time bound ends one that does not).
#   tools/tests/check-script-help.sh TOP
set -uo pipefail
top="${1:?usage: check-script-help.sh TOP}"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Runs the script with the arguments: $status, $out (standard output) and $err (standard error).
run() {
  local errfile
  errfile="$(mktemp)"
  out="$(timeout 20 bash "$@" 2> "$errfile")"
  status=$?
  err="$(cat "$errfile")"
  rm -f "$errfile"
}

scripts=()
for script in "$top"/tools/*.sh; do
  # Sourced files (no #! line) have no command line.
  head -1 "$script" | grep -q '^#!' && scripts+=("$script")
done
[ ${#scripts[@]} -ge 6 ] || fail "found only ${#scripts[@]} scripts in $top/tools"

for script in "${scripts[@]}"; do
  name="tools/${script##*/}"
  for flag in --help -h; do
    run "$script" "$flag"
    [ "$status" = 0 ] || fail "$name $flag exited $status: $err"
    [ -z "$err" ] || fail "$name $flag wrote to standard error: $err"
    synopsis="$(head -1 <<< "$out")"
    [[ "$synopsis" == "usage: $name"* ]] || fail "$name $flag does not begin with its usage: $synopsis"
    # Every option of the usage line on a line of its own that says what it does; and --help, there or, in
    # a script without options, in its text.
    for option in $(grep -o -- '--[a-z][a-z-]*' <<< "$synopsis"); do
      grep -Eq -- "^  (-[a-z], )?$option( [^ ].*)?  +[^ ]" <<< "$out" || fail "$name $flag does not describe $option"
    done
    grep -Eq -- "^  -h, --help  +[^ ]|-h and --help print this text" <<< "$out" ||
      fail "$name $flag does not describe --help"
  done
  run "$script" --no-such-option
  [ "$status" = 2 ] || fail "$name --no-such-option exited $status"
  [[ "$err" == "usage: $name"* ]] || fail "$name --no-such-option did not print its usage on standard error: $err"
  [ -z "$out" ] || fail "$name --no-such-option wrote to standard output: $out"
done

# run-gui-user.sh: its two runs each need a machine of their own.
for arguments in "--disks --commands" "--commands --disks" "--disks --folder"; do
  # shellcheck disable=SC2086
  run "$top/tools/run-gui-user.sh" $arguments
  [ "$status" = 2 ] || fail "tools/run-gui-user.sh $arguments exited $status"
  [ -n "$err" ] || fail "tools/run-gui-user.sh $arguments said nothing"
done
run "$top/tools/run-gui-user.sh" --disks --commands
[[ "$err" == *"--disks and --commands are two runs"* ]] || fail "the pair's refusal says: $err"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "${#scripts[@]} scripts: their --help and their bad options as they should be"
