#!/usr/bin/env bash
# Runs the whole suite of one build folder in parallel, a process per GoogleTest suite (per test
# for the programs that wait on real time, see kinetra_add_test). A suite or test that fails under
# the parallel load is run once more on its own: it passes the run only when it then passes, and it
# is listed by name either way, so a timing-sensitive test stays visible instead of failing the run
# at random. Tests that skip themselves are listed after the run.
set -uo pipefail
build_dir=$1
jobs=$2
cd "$build_dir" || exit 2
export QT_QPA_PLATFORM=offscreen
# CTest leaves the list of an earlier run's failures behind when a run passes: a run that fails
# without writing its own must not run that old list again instead.
failed_list=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_list"
# The tests that skipped themselves (each says why), from the output of the run just made.
list_skipped() {
    local skipped
    skipped=$(grep -ho '^\[  SKIPPED \] [^ ]*\.[^ ]*' Testing/Temporary/LastTest.log 2>/dev/null |
        sed 's/^\[  SKIPPED \] //' | sort -u)
    if [ -n "$skipped" ]; then
        echo "=== Skipped by the tests themselves:"
        echo "$skipped" | sed 's/^/    /'
    fi
}
# Most tests spend their time waiting on the simulated drives' real time: at one test per processor
# the suite keeps the processors less than half busy, so two tests run per processor.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 300
result=$?
list_skipped
if [ "$result" -eq 0 ]; then
    exit 0
fi
failed=$(sed 's/^[0-9]*://' "$failed_list" 2>/dev/null)
if [ -z "$failed" ]; then
    exit 1
fi
echo
echo "=== Failed under the parallel load, run again one at a time:"
echo "$failed" | sed 's/^/    /'
if ctest --output-on-failure --rerun-failed -j 1 --timeout 300; then
    echo "=== Passed when run again alone (timing-sensitive under load):"
    echo "$failed" | sed 's/^/    /'
    exit 0
fi
echo "=== Failed again when run alone."
exit 1
