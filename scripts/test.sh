#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what is missing, builds, runs all
# tests with CTest, builds the servers without the GUI and runs them headless, then builds the
# core, platform and client tests again with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs those too, and at last fuzzes every outside input for a
# short while (scripts/fuzz.sh).
#   scripts/test.sh            everything
#   scripts/test.sh --no-asan  skip the sanitizer build
#   scripts/test.sh --no-fuzz  skip the fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."

ASAN=1
FUZZ=1
for arg in "$@"; do
  case "$arg" in
    --no-asan) ASAN=0 ;;
    --no-fuzz) FUZZ=0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

"$PWD/scripts/install-deps.sh"
JOBS=$(nproc 2>/dev/null || echo 2)
# The build without the GUI compiles most files as the first build does: ccache gives them back.
LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" >/dev/null
cmake --build build -j"$JOBS"
echo "== tests"
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 300)

echo "== build without the GUI: the servers build without Qt and serve headless"
cmake -S . -B build-nogui -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" -DDNC_BUILD_GUI=OFF -DDNC_BUILD_BENCH=OFF >/dev/null
cmake --build build-nogui -j"$JOBS" --target dncudp dncnodesim dncctl udp_process_tests \
  dncvarnet kdmemdrv kdvarnpci dncvarnetsim varnet_process_tests \
  dncusb usbsim usb_firmware_image usb_process_tests \
  dnc485 kddnccom dnc485sim dnc485_process_tests \
  dncpbus2 dncpbus1 dncpbussim cifdevsim pbus_process_tests
for program in dncudp dncvarnet dncusb dnc485 dncpbus2 dncpbus1; do
  if ldd "build-nogui/BIN/$program" | grep -qi 'libQt'; then
    echo "$program built without the GUI still links Qt" >&2
    exit 1
  fi
done
(cd build-nogui && ctest --output-on-failure --timeout 300 -R 'DncUdpProcess|DncVarnet(Isa|Pci)|DncUsbProcess|Dnc485Processes|DncPBus[12]')

if [ "$ASAN" = 1 ]; then
  echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDNC_SANITIZE=ON -DDNC_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$JOBS"
  echo "== tests under the sanitizers"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j"$JOBS" --timeout 600 -LE 'bench|deploy')
fi
if [ "$FUZZ" = 1 ]; then
  "$PWD/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
