#!/usr/bin/env bash
# Builds the fuzz targets with AFL++ (Debian's afl++ in its assembler mode: Debian's GCC refuses
# its plug-in; AddressSanitizer) in a build folder of their own and runs each for a bounded time,
# several at once.
# Usage: scripts/fuzz.sh [BUILD_DIR] [SECONDS] [TARGET...]
# A target's findings go to BUILD_DIR/findings/<target>; the run fails when any target crashed
# or hung, naming the inputs. Seeds are fuzz/corpus/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-600}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(transcript_lines stream_events sync_envelope config_patchers pty_frames http_request websocket_frames mcp_messages stdio_handoff cdp_messages)
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ! command -v afl-g++ >/dev/null 2>&1; then
  echo "fuzz: installing afl++"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends afl++
fi

export AFL_USE_ASAN=1 AFL_QUIET=1
if [[ ! -f "$build/build.ninja" ]]; then
  CC=afl-gcc CXX=afl-g++ cmake -S "$here" -B "$build" -G Ninja -DTARNLEX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
status=0
run_one() {
  local t=$1 out="$build/findings/$1"
  rm -rf "$out"
  mkdir -p "$out"
  afl-fuzz -V "$seconds" -m none -t 2000 -i "$here/fuzz/corpus/$t" -o "$out" -- "$build/fuzz/fuzz_$t" @@ \
    > "$out/afl.log" 2>&1 || true
  local crashes hangs execs
  crashes=$(find "$out" -path '*/crashes/id*' 2>/dev/null | wc -l)
  hangs=$(find "$out" -path '*/hangs/id*' 2>/dev/null | wc -l)
  execs=$(awk -F': *' '/^execs_done/ {print $2}' "$out"/default/fuzzer_stats 2>/dev/null || echo "?")
  echo "fuzz $t: ${seconds}s, $execs executions, $crashes crashes, $hangs hangs"
  [[ $crashes -eq 0 && $hangs -eq 0 ]]
}
export -f run_one
export build seconds here
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
if [[ $status -ne 0 ]]; then
  echo "fuzz: crashing or hanging inputs:" >&2
  find "$build/findings" \( -path '*/crashes/id*' -o -path '*/hangs/id*' \) >&2
fi
exit $status
