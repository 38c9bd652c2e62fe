#!/usr/bin/env bash
# Time and peak memory of the converter on extreme inputs: a 4 GiB array
# asked for by mmax = 2^30, a window of nhgh - nlow = 2^31 - 1, a window of
# 2^31 - 1 points of which only some are present, and a million blocks of empty
# windows.  Each case is run at two input sizes, so that time and memory can
# be seen to follow the input, not the numbers in its header.
# Usage: bench/extremes.sh [BUILD_DIR]   (a normal build, default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/partial2txt
writer=$build/tests/write_partial4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# make FILE NLOW NHGH MMAX INVDEP NPOINTS PAYLOAD_BYTES: one block with 4-byte
# markers; NPOINTS point records of mmax + 3 floats (mmax < 64), or one point
# record claiming 4 * (mmax + 3) bytes but holding only PAYLOAD_BYTES.
make() {
  python3 - "$@" <<'PY'
import struct, sys
path, nlow, nhgh, mmax, invdep, npoints, payload = sys.argv[1], *map(int, sys.argv[2:])
rec = lambda b: struct.pack('<I', len(b) & 0xffffffff) + b + struct.pack('<I', len(b) & 0xffffffff)
out = [rec(b'EXTR    '), rec(struct.pack('<6if', 2026, 1, 0, 0, 1, 1, 0.05)),
       rec(struct.pack('<5i9f', nlow, nhgh, mmax, 0, invdep, 2.5, *[0.0] * 8))]
with open(path, 'wb') as f:
    f.write(b''.join(out))
    if payload:
        f.write(struct.pack('<I', (4 * (mmax + 3)) & 0xffffffff))
        f.write(b'\0' * payload)
    if npoints:
        point = rec(struct.pack('<%df' % (mmax + 3), *([0.5] * mmax + [1, 2, 3])))
        for _ in range(npoints // 4096):
            f.write(point * 4096)
        f.write(point * (npoints % 4096))
PY
}

measure() {  # measure NAME FILE
  local err status
  set +e
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$bin" -s -partial="$2" -out="$tmp/out.txt" 2>"$tmp/err"
  status=$?
  set -e
  err=$(sed "s|$2|FILE|" "$tmp/err")
  read -r secs kib < <(tail -n 1 "$tmp/time")
  printf '%-38s %12s %6s %8s %9s  %s\n' "$1" "$(stat -c %s "$2")" "$status" "$secs" "$kib" "${err:-(no message)}"
}

printf '%-38s %12s %6s %8s %9s  %s\n' case "input B" status "time s" "max KiB" message
make "$tmp/a" 1 1 $((1 << 30)) 1 0 0;             measure "mmax 2^30, no payload" "$tmp/a"
make "$tmp/a" 1 1 $((1 << 30)) 1 0 $((64 << 20));  measure "mmax 2^30, 64 MiB of its 4 GiB" "$tmp/a"
make "$tmp/a" 0 2147483647 0 1 0 0;              measure "nhgh - nlow = 2^31 - 1" "$tmp/a"
make "$tmp/a" 1 2147483647 0 0 100000 0;         measure "2^31 - 1 points, 1e5 present" "$tmp/a"
make "$tmp/a" 1 2147483647 0 0 1000000 0;        measure "2^31 - 1 points, 1e6 present" "$tmp/a"
"$writer" "$tmp/a" gen 100000 0 3;               measure "1e5 blocks of empty windows" "$tmp/a"
"$writer" "$tmp/a" gen 1000000 0 3;              measure "1e6 blocks of empty windows" "$tmp/a"
