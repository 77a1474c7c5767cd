#!/usr/bin/env bash
# The walkthrough of the chassis manager daemon, examples/chassismgrd: installs
# the build tree BUILD into WORK/prefix, builds the daemon out of tree against
# that prefix with find_package(zorvo), then runs it step by step on the sample
# chassis, printing each step and checking its result. Exits 0 when every
# step gave its result, 1 otherwise. Leaves no process running.
#
#   tools/demo-walkthrough.sh BUILD WORK [SLOT|auto]
#
# SLOT moves the two boards (copies of the sample chassis) to control card
# slots SLOT and SLOT+1, "auto" to slots of this run's own, so that runs side
# by side never meet at a lock file; without it the boards are the installed
# sample chassis as they are.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD WORK [SLOT|auto]" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
slot=${3:-}
[ "$slot" = auto ] && slot=$((1000 + $$ % 30000))

# The daemons see only what each step gives them.
for v in $(compgen -e); do
    case $v in
    ZORVO_* | ZTRACE_* | SW_WDOG_* | DYNAMIC_* | DB_HUGETLB | TRACKED_* | PROC_SCOREBOARD_* | \
        CUSTOM_ZPROC_TAG | FULL_PROC_PATH | SUPPORT_FEATURE | PLATFORM_IVREL | LD_LIBRARY_PATH)
        unset "$v" ;;
    esac
done

prefix=$work/prefix
daemon=$work/chassismgrd/chassismgrd
decode=$prefix/bin/ztrace-decode
traces=$work/traces
rm -rf "$prefix" "$work/chassismgrd" "$traces" "$work/run" "$work/db"
mkdir -p "$traces" "$work/run"

failures=0
step() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/   /' "$@"; }
check() {
    local what=$1
    shift
    if "$@"; then
        echo "   ok: $what"
    else
        echo "   FAILED: $what"
        failures=$((failures + 1))
    fi
}
has() { grep -q -e "$2" "$1"; }
# Waits up to 30 s (a loaded machine) for a line matching $2 in file $1.
wait_for() {
    local i
    for i in $(seq 300); do
        grep -q -e "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
status_text() {
    if [ "$1" -gt 128 ]; then
        echo "exit status $1: ended by signal $(($1 - 128)) (SIG$(kill -l "$1"))"
    else
        echo "exit status $1"
    fi
}

# The daemon runs in the background from one step to the next; whatever
# happens, it does not outlive the walkthrough.
running=()
cleanup() {
    local pid
    for pid in "${running[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

step "install $build into $prefix, build examples/chassismgrd against it"
# Runs a build step quietly; shows its output when it fails.
quietly() {
    "$@" >"$work/step.log" 2>&1 || { show "$work/step.log"; echo "   FAILED: $*"; exit 1; }
}
quietly cmake --install "$build" --prefix "$prefix"
quietly cmake -S "$source_dir/examples/chassismgrd" -B "$work/chassismgrd" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
quietly cmake --build "$work/chassismgrd"
echo "   $daemon"

# The boards: a venholt control card at cc1.0 and a tavel one at cc0.0.
board_a=$prefix/share/zorvo/chassis/venholt
board_b=$prefix/share/zorvo/chassis/tavel
if [ -n "$slot" ]; then
    cp -r "$board_a" "$work/run/board-a"
    cp -r "$board_b" "$work/run/board-b"
    board_a=$work/run/board-a board_b=$work/run/board-b
    echo "2 $slot 0" >"$board_a/location"
    echo "2 $((slot + 1)) 0" >"$board_b/location"
fi
loc_a=$(awk '{print "cc" $2 "." $3}' "$board_a/location")
loc_b=$(awk '{print "cc" $2 "." $3}' "$board_b/location")

# How the launcher starts a daemon: the bay and database root, a watchdog of
# 5 periods of 100 ms of CPU time, and a trace file per process, with the
# detail messages (how the paths were chosen, the watchdog's settings). It execs the
# daemon: call it in a subshell, so that $! is the daemon's pid.
launch() {
    exec env ZORVO_CHASSIS_DIR="$1" ZORVO_BAY_LOCAL=bay0 ZORVO_TDLDB_PATH="$work/db" \
        SW_WDOG_CPUHOG_TIMER=100 SW_WDOG_CPUHOG_LIMIT=5 ZTRACE_DIR="$traces" ZTRACE_LEVEL=7 \
        PROC_SCOREBOARD_BKTRACE_FILE="$work/run/backtrace.$2" "$daemon" "${@:3}"
}
# Runs a daemon to its end (arguments as launch's), shows what it printed
# (run/<name>.out, in $out) and its status (in $status).
run_to_end() {
    out=$work/run/$2.out
    set +e
    (launch "$@") >"$out" 2>&1
    status=$?
    set -e
    show "$out"
    echo "   $(status_text $status)"
}

step "chassismgrd --version"
run_to_end "$board_a" version --version
echo "   (status 1 is what a request for the version or for help gives, in every program of the system)"
check "the version names the process tag ZPROC_CHASSIS_MGR, and ends the daemon with status 1" \
    eval '[ $status -eq 1 ] && has "$out" ZPROC_CHASSIS_MGR'

step "chassismgrd --help"
run_to_end "$board_a" help --help
check "the help lists the daemon's options beside the system ones, and ends it with status 1" \
    eval '[ $status -eq 1 ] && has "$out" "--hog" && has "$out" "--version"'

step "chassismgrd -t 60 -l 1000 on the venholt board ($board_a), in the background"
echo "   the long step takes 1000 ms of CPU time; the watchdog allows 500 ms between restarts"
out_a=$work/run/first.out
(launch "$board_a" first -t 60 -l 1000) >"$out_a" 2>&1 &
pid_a=$!
running+=("$pid_a")
wait_for "$out_a" '^ready' || true
show "$out_a"
check "it tells its identity" has "$out_a" "^identity: *tag 0 ZPROC_CHASSIS_MGR (Chassis Manager), pid $pid_a"
check "it runs alone at $loc_a" has "$out_a" "the only one at $loc_a"
check "it is on a venholt board" has "$out_a" "^platform: *family 16 venholt,"
check "its database path is under the bay" has "$out_a" "^database: *chassis: $work/db/bay0/chassis"
check "the venholt I2C layout puts device 21 at 2-0058" has "$out_a" "device 21 at 2-0058"
check "the long step ran with the watchdog off, and it is ready" has "$out_a" '^ready'

step "a second chassismgrd at the same location, $loc_a"
run_to_end "$board_a" second -t 5
check "it is told of the first instance and ends with status 2" \
    eval '[ $status -eq 2 ] && has "$out" "another chassis manager runs at $loc_a"'

step "a chassismgrd at another location: the tavel board ($board_b), for 1 s"
run_to_end "$board_b" other -t 1
check "it runs alone at $loc_b until its run time is over" \
    eval '[ $status -eq 0 ] && has "$out" "the only one at $loc_b" && has "$out" "^stopped after"'

step "kill -HUP $pid_a"
kill -HUP "$pid_a"
check "the first instance reloads its configuration" wait_for "$out_a" '^SIGHUP:'
grep '^SIGHUP:' "$out_a" | show

step "kill -URG $pid_a: the backtrace file"
bktrace=$work/run/backtrace.first
kill -URG "$pid_a"
wait_for "$bktrace" '^0x' || true
echo "   $bktrace:"
show "$bktrace" 2>/dev/null || true
check "the file names the process and holds its frames" \
    eval 'has "$bktrace" "^Process PID: $pid_a\$" && [ "$(sed -n "2s/ *\$//p" "$bktrace" | wc -w)" -gt 2 ]'

step "kill -TERM $pid_a"
kill -TERM "$pid_a"
set +e
wait "$pid_a"
status=$?
set -e
running=()
grep -A9 '^signal' "$out_a" | show
echo "   $(status_text $status)"
check "the first instance stops cleanly" eval '[ $status -eq 0 ] && has "$out_a" "^stopped after"'

step "chassismgrd --hog on the venholt board: the watchdog ends it"
out=$work/run/hog.out
started=$(date +%s%N)
set +e
(launch "$board_a" hog -g -l 0 -t 20) >"$out" 2>&1 &
pid_hog=$!
running+=("$pid_hog")
{ wait "$pid_hog"; } 2>/dev/null # no job report from the shell: the status says it
status=$?
set -e
running=()
ms=$((($(date +%s%N) - started) / 1000000))
show "$out"
echo "   $(status_text $status), after $ms ms"
hog_trace=$traces/chassismgrd.$pid_hog.ztr
echo "   its trace, level 0:"
"$decode" "$hog_trace" | grep ' L0 ' | show
check "the watchdog ended it by SIGABRT with its expiry message" \
    eval '[ $status -eq 134 ] && "$decode" --json "$hog_trace" | grep "\"module\":\"sw_wdog\"" | grep -q "\"index\":17,"'

step "ztrace-decode $traces/*.ztr: the run, all daemons in one timeline"
"$decode" "$traces"/*.ztr | show
check "every trace decodes" eval '"$decode" "$traces"/*.ztr >"$work/run/timeline.txt"'
check "the first instance's long step ran inside a watchdog disable block" \
    eval 'has "$work/run/timeline.txt" "\\[$pid_a\\]/$pid_a sw_wdog L7 Disabling watchdog: chassis inventory of 1000 ms\$"'
check "the tavel board's missing I2C device is (none) in the trace as in the output" \
    eval 'has "$work/run/timeline.txt" "chassismgrd L6 I2C device 21: (none)\$" && has "$work/run/other.out" "device 21 at (none)\$"'

echo
if [ $failures -eq 0 ]; then
    echo "== every step gave its result"
else
    echo "== $failures step(s) FAILED"
    exit 1
fi
