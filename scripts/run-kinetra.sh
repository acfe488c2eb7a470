#!/usr/bin/env bash
# make run: starts simulated drives of both families on a pseudo-terminal and on CAN bus can0,
# then the Kinetra program, and stops the simulator when the program exits.
#
#   scripts/run-kinetra.sh <build dir>
set -euo pipefail

build_dir=${1:?usage: run-kinetra.sh <build dir>}
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); Kinetra is a desktop program and needs one." >&2
    exit 1
fi

# What is missing gets installed, and the build brought up to date (both do nothing when current).
bash scripts/install-deps.sh
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir"

bin="$build_dir/bin"
if [[ ! -x "$bin/kinetra" ]]; then
    echo "make run: $bin/kinetra was not built." >&2
    exit 1
fi

sim_pid=""
port_file=""
stop_simulator() {
    if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    [[ -n "$port_file" ]] && rm -f "$port_file"
    return 0
}
trap stop_simulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -x "$bin/kinetra-drivesim" ]]; then
    port_file=$(mktemp)
    # One drive of each family on one line, each sending its statusword on every change (0x2000:5),
    # and one of each on CAN bus can0 (at KINETRA_CAN_HUB, a virtual CAN bus the simulator starts
    # when none runs); the simulator prints the line's path first.
    "$bin/kinetra-drivesim" --drive k204:1,0x2000:5=1 --drive k388:2,0x2000:5=1 \
        --drive k204:1,can=can0 --drive k388:2,can=can0 >"$port_file" &
    sim_pid=$!
    for _ in $(seq 50); do
        [[ -s "$port_file" ]] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    port=$(head -n 1 "$port_file" 2>/dev/null || true)
    if [[ -n "$port" ]]; then
        # The simulated drives' line comes first in the program's serial port list, so the
        # network wizard offers it before the machine's own ports.
        ports=$port
        while IFS= read -r other; do
            [[ -n "$other" && "$other" != "$port" ]] && ports+=":$other"
        done < <("$bin/kinetra-drivesim" --list-ports)
        export KINETRA_SERIAL_PORTS=$ports
        echo "Simulated drives on $port: family k204 as node 1, family k388 as node 2; the same on CAN bus can0 (virtual CAN bus at ${KINETRA_CAN_HUB:-127.0.0.1:29536}, 1000 kbit/s)."
    else
        echo "make run: kinetra-drivesim did not start; starting Kinetra without simulated drives." >&2
        stop_simulator
        sim_pid=""
    fi
else
    echo "make run: kinetra-drivesim is not built yet; starting Kinetra without simulated drives."
fi

status=0
"$bin/kinetra" || status=$?
exit "$status"
