# Sourced by the Windows check scripts: `check NAME COMMAND...` runs one check,
# says ok or FAILED (with what the command said), and `checks_done` sums up
# and fails if any did. Needs $work, a scratch folder.
passed=0 failed=0
check() {  # name, command...
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then
    passed=$((passed + 1)); echo "ok      $name"
  else
    failed=$((failed + 1)); echo "FAILED  $name"; sed 's/^/    /' "$work/out.txt" | head -20
  fi
}
checks_done() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
