#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer (build-fuzz/, every library under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a bounded time on a copy of
# its corpus. Fails if any target crashes or breaks one of its invariants; the input that did it
# is kept in build-fuzz/artifacts/ and the end of the target's log is shown.
#   scripts/fuzz.sh            20 seconds per target
#   scripts/fuzz.sh 300        five minutes per target
# FUZZ_JOBS targets run side by side (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-20}
JOBS=$(nproc 2>/dev/null || echo 2)
FUZZ_JOBS=${FUZZ_JOBS:-$JOBS}
BUILD=build-fuzz

# Longest input per target: what the input format of each can use.
declare -A MAX_LEN=(
  [fuzz_fieldbus_command]=280   # one command record
  [fuzz_trace_format]=564       # mode, repeats, command and answer record
  [fuzz_lang_text]=4096
  [fuzz_host_file]=2048
  [fuzz_registry_file]=4096
  [fuzz_udp_answer]=1024        # block head and a few datagrams, some beyond the server's buffer
  [fuzz_device_request]=2048    # one message; the rules are in the header, the data only repeats
  [fuzz_varnet_answer]=512      # head, control words, counters and an answer block of up to 222 bytes
  [fuzz_varnet_driver_request]=4096  # a few requests; an exchange alone takes 257 bytes
  [fuzz_debug_record]=2048      # a few records of a few events each
  [fuzz_pbus_mailbox]=2048      # head and the card's messages for a few attempts
  [fuzz_pbus_trace_dump]=264    # choice and one message of 263 bytes
  [fuzz_usb_telegram]=2048      # flags, type and a few blocks, some past the reader's 191 bytes
  [fuzz_usb_service]=300        # converter flags and one datagram, the longest 259 bytes and a few more
  [fuzz_rs485_trace]=1024      # head and a few dozen entries of 12 bytes
  [fuzz_rs485_line]=2048       # read sizes and a few frames with noise between them
)

echo "== fuzz build (clang, libFuzzer, ASan + UBSan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDNC_FUZZ=ON \
  -DDNC_BUILD_GUI=OFF -DDNC_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target fuzz_targets

run_target() {
  local target=$1
  local work="$BUILD/corpus/$target" artifacts="$BUILD/artifacts/$target"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$BUILD/logs"
  cp fuzz/corpus/"$target"/* "$work"/
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len="${MAX_LEN[$target]}" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
      >"$BUILD/logs/$target.log" 2>&1 && echo 0 >"$BUILD/logs/$target.rc" || echo $? >"$BUILD/logs/$target.rc"
}

targets=("${!MAX_LEN[@]}")
IFS=$'\n' targets=($(sort <<<"${targets[*]}")); unset IFS
running=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${SECONDS_PER_TARGET} s"
  rm -f "$BUILD/logs/$target.rc"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for target in "${targets[@]}"; do
  [ "$(cat "$BUILD/logs/$target.rc" 2>/dev/null)" = "0" ] || failed+=("$target")
done

echo "== fuzz results"
for target in "${targets[@]}"; do
  log="$BUILD/logs/$target.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  corpus=$(find "$BUILD/corpus/$target" -type f | wc -l)
  printf '%-24s %10s runs %7s/s  corpus %5s files\n' "$target" "$runs" "$rate" "$corpus"
done
if [ ${#failed[@]} -ne 0 ]; then
  for target in "${failed[@]}"; do
    echo "== $target FAILED; input in $BUILD/artifacts/$target/, end of $BUILD/logs/$target.log:"
    tail -n 60 "$BUILD/logs/$target.log"
  done
  exit 1
fi
echo "== fuzzing found nothing"
