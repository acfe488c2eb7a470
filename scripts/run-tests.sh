#!/usr/bin/env bash
# Runs the whole suite of one build folder in parallel, a process per GoogleTest suite (per test
# for the programs that wait on real time, see kinetra_add_test). A suite or test that fails under
# the parallel load is run once more on its own, by name: it passes the run only when it then passes,
# and it is listed by name either way, so a timing-sensitive test stays visible instead of failing
# the run at random. Two kinds of failure are not run again and fail the run: a program that could
# not be listed (its tests never ran) and a test stopped at its time-out (a hang is not load, and a
# second wait as long would cost most of CI's time). Tests that skip themselves are listed after
# the run; a test that skips when run again alone, where its first run ran it without skipping, has
# not passed (a test that first run never got to, its program having crashed before it, may skip).
# A run that finds no test at all fails.
set -uo pipefail
build_dir=$1
jobs=$2
cd "$build_dir" || exit 2
export QT_QPA_PLATFORM=offscreen
# CTest leaves the list of an earlier run's failures behind when a run passes: a run that fails
# without writing its own must not run that old list again instead.
failed_list=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_list"
# Where each test leaves a mark when its program could not be listed or it hung (see
# cmake/KinetraRunTests.cmake).
export KINETRA_TEST_MARKS=$PWD/Testing/Temporary/KinetraMarks
rm -rf "$KINETRA_TEST_MARKS"
mkdir -p "$KINETRA_TEST_MARKS" || exit 2
# The names of the tests that skipped themselves (each says why), from the output of the run just
# made.
skipped_in_log() {
    grep -ho '^\[  SKIPPED \] [^ ]*\.[^ ]*' Testing/Temporary/LastTest.log 2>/dev/null |
        sed 's/^\[  SKIPPED \] //' | sort -u
}
# Prints the heading and the names, indented, when there are names.
list_names() {
    if [ -n "$2" ]; then
        echo "=== $1"
        echo "$2" | sed 's/^/    /'
    fi
}
# The names of the tests that left the mark $1 in this run.
marked() {
    cat "$KINETRA_TEST_MARKS"/*."$1" 2>/dev/null | sort -u
}
# The lines of $1 that are not in $2.
without() {
    comm -23 <(echo "$1" | sed '/^$/d' | sort -u) <(echo "$2" | sed '/^$/d' | sort -u)
}
# Runs the tests whose whole names match the regular expression $2 one at a time and adds the names
# of those that passed to the file $1, and those of the tests that skipped themselves to the file
# $3.
run_batch_alone() {
    local junit=$PWD/Testing/Temporary/KinetraRunAgain.xml
    rm -f "$junit"
    KINETRA_RUN_AGAIN=1 ctest --output-on-failure -R "^($2)\$" -j 1 --timeout 300 \
        --output-junit "$junit" </dev/null
    # CTest's JUnit report: a testcase per test that was run, with status "run" when it passed.
    grep -o '<testcase name="[^"]*"[^>]* status="run"' "$junit" 2>/dev/null |
        sed 's/^<testcase name="\([^"]*\)".*/\1/' >>"$1"
    skipped_in_log >>"$3"
}
# Runs the tests named in $2 (a name a line) again one at a time and writes the names of those that
# passed to the file $1, and those of the tests that skipped themselves to the file $3. CTest
# chooses them by name: its --rerun-failed chooses by number, and the numbers move when a program
# that could not be listed before is listed now. The expression is kept well under CTest's size
# limit, in as many runs as it takes.
run_again_alone() {
    local pattern="" name
    : >"$1"
    : >"$3"
    for name in $2; do
        # Names are GoogleTest's (letters, digits, '_', '/', '.'): only the dot needs escaping.
        pattern+="${pattern:+|}${name//./\\.}"
        if [ "${#pattern}" -gt 8000 ]; then
            run_batch_alone "$1" "$pattern" "$3"
            pattern=""
        fi
    done
    if [ -n "$pattern" ]; then
        run_batch_alone "$1" "$pattern" "$3"
    fi
}
# Most tests spend their time waiting on the simulated drives' real time: at one test per processor
# the suite keeps the processors less than half busy, so two tests run per processor.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 --no-tests=error
result=$?
skipped=$(skipped_in_log)
list_names "Skipped by the tests themselves:" "$skipped"
if [ "$result" -eq 0 ]; then
    exit 0
fi
failed=$(sed 's/^[0-9]*://' "$failed_list" 2>/dev/null | sort -u)
if [ -z "$failed" ]; then
    exit 1
fi
unlisted=$(marked unlisted)
hung=$(without "$(marked hung)" "$unlisted")
again=$(without "$failed" "$unlisted"$'\n'"$hung")
verdict=0
echo
if [ -n "$unlisted$hung" ]; then
    verdict=1
    list_names "Not run: their programs could not be listed or registered (see the output above):" "$unlisted"
    list_names "Stopped at their time-out, not run again:" "$hung"
fi
if [ -n "$again" ]; then
    list_names "Failed under the parallel load, run again one at a time:" "$again"
    passed_file=Testing/Temporary/KinetraPassedAgain.log
    skipped_file=Testing/Temporary/KinetraSkippedAgain.log
    run_again_alone "$passed_file" "$again" "$skipped_file"
    passed=$(sort -u "$passed_file")
    not_passed=$(without "$again" "$passed")
    list_names "Passed when run again alone (timing-sensitive under load):" "$passed"
    # Skips the first run did not list: of tests its program's crash kept from running then (a
    # skip of a test it ran without skipping is a failure, listed below as well).
    list_names "Skipped by the tests themselves when run again alone:" \
        "$(without "$(sort -u "$skipped_file")" "$skipped")"
    if [ -n "$not_passed" ]; then
        verdict=1
        list_names "Failed again when run alone:" "$not_passed"
    fi
fi
exit "$verdict"
