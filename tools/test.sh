#!/usr/bin/env bash
# Builds every preset (default, asan, tsan, armhf) and runs every test, the
# armhf ones under qemu-arm and a bounded fuzzing run under the asan preset.
# Installs the Debian packages it needs when they are missing.
#
#   tools/test.sh [preset...]      (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan armhf)

tools/install-deps.sh all || { echo "test.sh: installing dependencies failed" >&2; exit 1; }

cores=$(nproc)
jobs=$(( cores / ${#presets[@]} )); [ "$jobs" -ge 1 ] || jobs=1
# Many tests wait on children, servers and timers: a few more at once than
# there are processors keep the processors busy.
test_jobs=$(( cores + 2 ))
mkdir -p build/logs
# Each step's wall-clock and processor time (user + system, of all its
# processes), for the budget of a run: see build/logs/times.
TIMEFORMAT='%0R s, processor %0U s user + %0S s system'
: >build/logs/times

# Presets build side by side; each gets its share of the cores.
build() {
    local p=$1
    { time { cmake --preset "$p" && cmake --build --preset "$p" -j "$(( jobs + 1 ))"; } >"build/logs/$p.build.log" 2>&1; } \
        2>"build/logs/$p.build.time"
}
declare -A pid
for p in "${presets[@]}"; do build "$p" & pid[$p]=$!; done
failed=()
for p in "${presets[@]}"; do
    ok=true
    wait "${pid[$p]}" || ok=false
    echo "$p build: $(cat "build/logs/$p.build.time")" >>build/logs/times
    if ! $ok; then
        echo "=== $p: build failed; the end of build/logs/$p.build.log:"
        tail -n 40 "build/logs/$p.build.log"
        failed+=("$p build")
    fi
done

for p in "${presets[@]}"; do
    [[ " ${failed[*]-} " == *" $p build "* ]] && continue
    echo "=== $p: tests"
    { time ctest --preset "$p" -j "$test_jobs" >"build/logs/$p.test.log" 2>&1; } 2>"build/logs/$p.test.time"
    rc=$?
    echo "$p tests: $(cat "build/logs/$p.test.time")" >>build/logs/times
    # Passing tests are in the log; failures and the summary are shown here.
    grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "build/logs/$p.test.log"
    [ "$rc" -eq 0 ] || failed+=("$p tests")
done

cat build/logs/times
if [ ${#failed[@]} -gt 0 ]; then
    echo "test.sh: FAILED: ${failed[*]}"
    exit 1
fi
echo "test.sh: every preset built and passed its tests (${presets[*]})"
