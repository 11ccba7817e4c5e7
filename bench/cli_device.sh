#!/usr/bin/env bash
# The device commands' benchmarks live in bench/cli/; bench/run.sh runs the scripts at this level.
exec "$(cd "$(dirname "$0")" && pwd)/cli/device_commands.sh" "$@"
