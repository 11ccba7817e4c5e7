#!/usr/bin/env bash
# Runs every benchmark of an optimised build tree: the Google Benchmark
# binaries (bench_*) and the whole-process comparisons (bench/*.sh).
#   bench/run.sh BUILD_DIR [FILTER]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
filter=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  case "$(basename "$s")" in *"$filter"*) ;; *) continue ;; esac
  echo "== $(basename "$s")"
  "$s" "$build"
done
