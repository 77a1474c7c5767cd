#!/usr/bin/env bash
# The demonstration: builds the library and its tools, runs a process that
# reports through the trace facility and ends by abort(), then decodes what it
# recorded, as text and as JSON; then asks zorvo-info about the built-in board
# and about two simulated ones. Installs the Debian packages it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh native
cmake --preset default >/dev/null
cmake --build --preset default --target trace_demo ztrace-decode zorvo-info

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

info=build/default/tools/zorvo-info/zorvo-info
echo
echo "== zorvo-info   (the built-in board)"
env -u ZORVO_CHASSIS_DIR "$info"

board=$out/chassis
mkdir -p "$board/board" "$board/hwprop/etc/image"
echo HLD-LSK >"$board/board/subtype"
echo HALDEN >"$board/board/vtype"
echo qhalden >"$board/hwprop/etc/image/type"
echo "1 4 -1" >"$board/location"
echo
echo "== ZORVO_CHASSIS_DIR=$board zorvo-info   (a halden board in line card slot 4)"
ZORVO_CHASSIS_DIR=$board "$info"

echo NO-SUCH-BOARD >"$board/board/subtype"
echo
echo "== ZORVO_CHASSIS_DIR=$board zorvo-info   (a board that no family knows), and its trace"
ZORVO_CHASSIS_DIR=$board ZTRACE_FILE=$out/zorvo-info.ztr "$info"
build/default/tools/ztrace-decode/ztrace-decode "$out/zorvo-info.ztr"
