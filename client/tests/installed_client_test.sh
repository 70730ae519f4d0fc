#!/usr/bin/env bash
# The client library as a user gets it: installed into a fresh prefix, only its C functions
# exported, and the README's C example built with pkg-config and run against a server.
#   installed_client_test.sh BUILD_DIR EXAMPLE_C DNCSIM
set -euo pipefail
build=$1 example=$2 dncsim=$3
tmp=$(mktemp -d)
export DNC_OBJECT_PREFIX="kdinst$$" DNC_REGISTRY_ROOT="$tmp/registry"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The runtime and the development part, as the two packages hold them.
for component in client client_dev; do
  cmake --install "$build" --prefix "$tmp/prefix" --component "$component" >/dev/null
done
lib=$(ls "$tmp"/prefix/lib*/libdncclient.so.*.*.* 2>/dev/null | head -1)
[ -n "$lib" ] || { echo "no versioned library installed"; exit 1; }
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libdncclient.so.1" ] || { echo "soname '$soname', expected libdncclient.so.1"; exit 1; }

# Exactly the functions of the header, nothing of the layers below.
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
expected="dnc_client_close dnc_client_last_error dnc_client_open dnc_client_result_text dnc_client_server_alive dnc_client_slot_count dnc_client_submit "
[ "$exported" = "$expected" ] || { echo "exported: $exported"; echo "expected: $expected"; exit 1; }
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" && $2 != "A" {print $3}' | tr '\n' ' ')
[ -z "$others" ] || { echo "other exported symbols: $others"; exit 1; }

pcdir=$(dirname "$(ls "$tmp"/prefix/lib*/pkgconfig/dncclient.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs dncclient)
cc -Wall -Wextra -Werror -o "$tmp/example" "$example" $flags

"$dncsim" --echo -s KD_INSTALLED_SERVER -n 2 >/dev/null 2>&1 &
server=$!
for _ in $(seq 200); do
  if out=$(LD_LIBRARY_PATH="$(dirname "$lib")" "$tmp/example" KD_INSTALLED_SERVER 2>&1); then break; fi
  sleep 0.05
done
# The echo server answers Ok with every parameter byte inverted: 2 -> fd, 3 -> fc, 4 -> fb.
[ "$out" = "status 0, answer bytes 2..4: fd fc fb" ] || { echo "example printed: $out"; exit 1; }
echo "installed client library: ok"
