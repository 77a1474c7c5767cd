#!/usr/bin/env bash
# The demonstration: builds the library and its tools, runs a process that
# reports through the trace facility and ends by abort(), then decodes what it
# recorded, as text and as JSON. Installs the Debian packages it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target trace_demo ztrace-decode

out=$(mktemp -d)
trace=$out/trace_demo.ztr
echo "== trace_demo --abort hello world   (records into $trace, then aborts)"
set +e
ZTRACE_FILE=$trace ZTRACE_LEVEL=7 build/default/examples/trace_demo/trace_demo --abort hello world
status=$?
set -e
echo "   exit status $status (134: ended by SIGABRT)"
echo
echo "== ztrace-decode $trace"
build/default/tools/ztrace-decode/ztrace-decode "$trace"
echo
echo "== ztrace-decode --json $trace"
build/default/tools/ztrace-decode/ztrace-decode --json "$trace"
