#!/usr/bin/env bash
# Resident memory of the tool stays bounded whatever the size of a regular
# file: every command that reads data runs on a 256 MiB input and must peak
# below 64 MiB as /usr/bin/time -f %M reports it (mapped file pages count),
# with its output checked against the round trip.
#
#   memory_test.sh TOOL WORKDIR
set -u
tool=$1
work=$2
limit_kib=$((64 * 1024))
command -v /usr/bin/time >/dev/null || { echo "memory: /usr/bin/time (Debian package time) is needed"; exit 77; }
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL [$1]" >&2
  failures=$((failures + 1))
}

# Runs the tool with its arguments, standard input and output as redirected
# by the caller, and checks the exit status and the peak.
peak() {
  local what=$1; shift
  /usr/bin/time -f %M -o time.txt "$tool" "$@"
  local status=$? kib
  kib=$(tail -n 1 time.txt)
  [ "$status" -eq 0 ] || fail "$what: exit status $status"
  [ "$kib" -lt "$limit_kib" ] || fail "$what: peak $kib KiB, not below $limit_kib KiB"
  echo "$what: $kib KiB" >&2
}

# One mebibyte with runs of every length, text-like stretches and random
# bytes (all 256 values occur, so the escape byte occurs too), repeated.
python3 - seed <<'PY'
import random, sys
rng = random.Random(64)
out = bytearray()
while len(out) < 1 << 20:
    kind = rng.randrange(10)
    if kind < 4:
        out += bytes([rng.randrange(256)]) * rng.choice([1, 2, 3, 4, 255, 600, 5000])
    elif kind < 8:
        out += bytes(rng.choice(b"abcdefgh ") for _ in range(rng.randrange(1, 200)))
    else:
        out += rng.randbytes(rng.randrange(1, 300))
open(sys.argv[1], "wb").write(out[: 1 << 20])
PY
for _ in $(seq 256); do cat seed; done >data

peak "compress a file" compress data -o data.rle
peak "compress standard input" compress <data >stdin.rle
cmp -s data.rle stdin.rle || fail "compress: standard input and the file give different strings"
rm -f stdin.rle
peak "test" test data.rle
peak "decompress to a file" decompress data.rle -o back
cmp -s data back || fail "decompress: not the data"
rm -f back
peak "decompress to standard output" decompress -c data.rle >back
cmp -s data back || fail "decompress -c: not the data"
rm -f back
peak "decompress leniently" decompress --lenient data.rle -o back
cmp -s data back || fail "decompress --lenient: not the data"
rm -f back
peak "inspect a file" inspect --json data.rle -o report.json
grep -q '"canonical": true' report.json || fail "inspect: not canonical: $(cat report.json)"
grep -q "\"decoded_bytes\": $((256 << 20))," report.json || fail "inspect: decoded bytes: $(cat report.json)"
peak "inspect standard input" inspect --json <data.rle >stdin.json
cmp -s report.json stdin.json || fail "inspect: standard input and the file give different reports"
rm -f report.json stdin.json data.rle

peak "codes" codes data -o table
peak "pack" pack data --codes table -o data.pk 2>pack.txt
count=$(sed -n 's/^packed \([0-9]*\) symbols.*/\1/p' pack.txt)
[ "$count" = $((256 << 20)) ] || fail "pack: summary $(cat pack.txt)"
peak "unpack" unpack data.pk --codes table --count "$count" -o back
cmp -s data back || fail "unpack: not the data"
rm -f back data.pk data

echo "memory: $failures failed"
[ "$failures" -eq 0 ]
