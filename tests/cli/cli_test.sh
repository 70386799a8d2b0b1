#!/usr/bin/env bash
# Drives the tolvarin tool as a user would: files and pipes, bad and
# truncated inputs, existing outputs, usage errors. Checks exit statuses,
# messages and that no partial output or temporary file is left behind.
#
# Usage: cli_test.sh TOOL WORK_DIR GROUP
#   GROUP: files | habits | errors | inspect | codes | huffman | limits | signals | terminal | manual
set -u

tool=$(realpath "$1")
manual_page=$(realpath "$(dirname "$0")/../../tools/tolvarin.1")
work=$2
group=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

checks=0
failures=0
name=""

fail() {
    echo "FAIL [$name]: $*"
    failures=$((failures + 1))
}

check() {  # check CONDITION-COMMAND... ; message on failure from $what
    checks=$((checks + 1))
    "$@" || fail "${what:-check failed: $*}"
    what=""
}

# Runs the tool; stdout goes to out.bin, stderr to err.txt, the status to $status.
run() {
    "$tool" "$@" >out.bin 2>err.txt
    status=$?
}

# Runs the tool with standard input from FILE.
run_from() {
    local input=$1
    shift
    "$tool" "$@" <"$input" >out.bin 2>err.txt
    status=$?
}

expect_status() {
    what="exit status $status, expected $1; stderr: $(head -c 300 err.txt 2>/dev/null)"
    check test "$status" -eq "$1"
}

# One line on standard error, "tolvarin: ", containing TEXT.
expect_error() {
    what="expected one line 'tolvarin: ...$1...', got: $(cat err.txt)"
    check test "$(wc -l <err.txt)" -eq 1 -a "$(head -c 10 err.txt)" = "tolvarin: "
    what="stderr lacks '$1': $(cat err.txt)"
    check grep -qF -- "$1" err.txt
}

expect_no_file() {
    what="$1 should not exist"
    check test ! -e "$1"
}

expect_no_temporary() {
    what="temporary file left: $(ls -A | grep '\.tolvarin-')"
    check test -z "$(ls -A | grep '\.tolvarin-')"
}

expect_same() {
    what="$1 and $2 differ"
    check cmp -s "$1" "$2"
}

hex() { od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }

expect_hex() {
    local actual
    actual=$(hex "$1")
    what="$1 is '$actual', expected '$2'"
    check test "$actual" = "$2"
}

# Writes the bytes given as hex pairs to FILE: bytes FILE 41 42 ...
bytes() {
    local file=$1 b out=""
    shift
    for b in "$@"; do out+="\\x$b"; done
    printf "$out" >"$file"
}

# A deterministic sample: text, long runs, every byte value, more runs.
make_sample() {
    {
        for i in $(seq 1 200); do echo "line $i of the tolvarin sample"; done
        head -c 3000 /dev/zero
        for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done
        head -c 700 /dev/zero | tr '\0' 'A'
        printf 'tail'
    } >"$1"
}

group_files() {
    make_sample sample
    name="file round trip"
    run compress sample -o sample.rle
    expect_status 0
    what="nothing on stdout or stderr" check test ! -s out.bin -a ! -s err.txt
    run decompress sample.rle -o sample.back
    expect_status 0
    expect_same sample sample.back
    what="compressed is smaller" check test "$(stat -c %s sample.rle)" -lt "$(stat -c %s sample)"
    expect_no_temporary

    name="pipes, with '-' and without a file"
    cat sample | "$tool" compress | "$tool" decompress - -o - >piped.back 2>err.txt
    what="pipeline failed: $(cat err.txt)" check test "${PIPESTATUS[1]}${PIPESTATUS[2]}" = "00"
    expect_same sample piped.back
    run_from sample compress -
    expect_same out.bin sample.rle

    name="exact bytes of a known string"
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known
    run compress known -o known.rle
    expect_hex known.rle "18 00 00 00 00 41 00 12 42 42 42 43"

    name="empty input"
    : >empty
    run compress empty -o empty.rle
    expect_status 0
    expect_hex empty.rle "00 00 00 00 00"
    run decompress empty.rle -o empty.back
    expect_status 0
    what="decoded to nothing" check test ! -s empty.back

    name="existing output needs -f"
    printf 'keep me' >taken
    run compress known -o taken
    expect_status 1
    expect_error "taken: output file exists; use -f to overwrite it"
    what="existing file unchanged" check test "$(cat taken)" = "keep me"
    run compress known -o taken -f
    expect_status 0
    expect_same taken known.rle
    expect_no_temporary

    name="the input is never the output"
    cp known same
    run compress same -o same -f
    expect_status 2
    expect_error "same: the output is also an input"
    what="input unchanged" check cmp -s same known
    ln same same-link
    run_from same compress -o same-link -f
    expect_status 2
    what="input unchanged through a hard link" check cmp -s same known

    run_from /dev/null compress -o /dev/null
    expect_status 0

    name="a new file from standard input follows the umask"
    (umask 027 && "$tool" compress -o masked.rle <known)
    what="mode $(stat -c %a masked.rle), expected 640" check test "$(stat -c %a masked.rle)" = "640"

    name="a new file from an input file takes its mode and time; a replaced file keeps its mode"
    cp known private
    chmod 600 private
    touch -d @1000000000 private
    (umask 022 && "$tool" compress private -o private.rle)
    what="mode $(stat -c %a private.rle), expected 600" check test "$(stat -c %a private.rle)" = "600"
    what="mtime $(stat -c %Y private.rle)" check test "$(stat -c %Y private.rle)" = "1000000000"
    printf 'old' >narrow
    chmod 640 narrow
    (umask 000 && "$tool" compress known -o narrow -f)
    what="mode $(stat -c %a narrow), expected 640" check test "$(stat -c %a narrow)" = "640"
    expect_same narrow known.rle

    name="symbolic links are written through, to an existing or a new target"
    printf 'old' >link-target
    ln -s link-target link
    run compress known -o link -f
    expect_status 0
    what="link kept" check test -L link
    expect_same link-target known.rle
    ln -s new-target dangling
    run compress known -o dangling
    expect_status 0
    what="dangling link kept" check test -L dangling
    expect_same new-target known.rle
    ln -s /dev/stdout to-stdout
    "$tool" compress known -o to-stdout -f >redirected 2>err.txt
    what="link to standard output kept" check test -L to-stdout
    expect_same redirected known.rle
    ln -s same same-symlink
    run compress same -o same-symlink -f
    expect_status 2
    expect_error "same-symlink: the output is also an input"
    what="input unchanged through a symbolic link" check cmp -s same known
    expect_no_temporary

    name="standard output that is the input is refused"
    cp known.rle stdout-input.rle
    "$tool" decompress -c stdout-input.rle 1<>stdout-input.rle 2>err.txt
    status=$?
    expect_status 2
    expect_error "standard output: the output is also an input"
    expect_same stdout-input.rle known.rle
    "$tool" decompress <stdout-input.rle 1<>stdout-input.rle 2>err.txt
    status=$?
    expect_status 2
    expect_error "standard output: the output is also an input"
    expect_same stdout-input.rle known.rle

    name="output names up to the longest a directory takes"
    local long
    for long in "$(printf 'n%.0s' $(seq 239))" "$(printf 'n%.0s' $(seq 255))"; do
        run compress known -o "$long"
        expect_status 0
        expect_same "$long" known.rle
    done
    expect_no_temporary

    name="devices are written directly"
    run decompress sample.rle -o /dev/null
    expect_status 0
    run decompress sample.rle -o /dev/full
    expect_status 1
    expect_error "/dev/full: No space left on device"

    name="output into a directory that does not exist"
    run compress known -o no/such/dir/out.rle
    expect_status 1
    expect_error "no/such/dir/out.rle: No such file or directory"
}

# The line on standard error is exactly TEXT (a note, not an error).
expect_note() {
    what="stderr is '$(cat err.txt)', expected '$1'"
    check test "$(cat err.txt)" = "$1"
}

group_habits() {
    make_sample a
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >b
    "$tool" compress -c a >a.expected
    "$tool" compress -c b >b.expected

    name="several inputs, each beside itself with a default name"
    run compress a b
    expect_status 0
    expect_same a.rle a.expected
    expect_same b.rle b.expected
    what="inputs kept" check test -f a -a -f b
    mkdir -p back && cp a.rle b.rle back/
    run decompress back/a.rle back/b.rle
    expect_status 0
    expect_same back/a a
    expect_same back/b b
    run decompress a.rle
    expect_status 1
    expect_error "a: output file exists; use -f to overwrite it"
    rm -f back/a back/b
    : >back/b
    run decompress back/a.rle back/b.rle
    expect_status 1
    expect_error "back/b: output file exists"
    expect_no_file back/a
    cp a.rle a.rle.rle
    run decompress -f a.rle.rle a.rle
    expect_status 2
    expect_error "a.rle: the output is also an input"
    expect_same a.rle a.expected

    name="default names that cannot be made are refused before any work"
    local names=(
        "decompress a|a: the name does not end in .rle"
        "decompress back/a.rle a|a: the name does not end in .rle"
        "decompress .rle|.rle: the name does not end in .rle after a name of its own"
        "compress a.rle|a.rle: already ends in .rle"
        "compress -o x.rle a b|-o names one output, for one input"
        "compress -c a b|several compressed strings on standard output"
        "compress - -|standard input can be named only once"
    )
    local n
    rm -f back/a
    for n in "${names[@]}"; do
        run ${n%%|*}
        expect_status 2
        expect_error "${n#*|}"
    done
    expect_no_file back/a
    cp b.rle b.data
    run decompress b.data -o b.back
    expect_status 0
    expect_same b.back b
    run decompress -c b.data
    expect_same out.bin b

    name="standard input to standard output, with -c wherever the input is"
    run_from a compress
    expect_same out.bin a.expected
    run_from a compress -
    expect_same out.bin a.expected
    run compress -c a
    expect_same out.bin a.expected
    run decompress -c a.rle b.rle
    expect_status 0
    cat a b >ab
    expect_same out.bin ab

    name="-k is accepted, --rm removes an input once its output is complete"
    cp a c
    run compress -k c
    expect_status 0
    what="input kept" check test -f c
    rm c.rle
    run compress --rm c
    expect_status 0
    expect_no_file c
    expect_same c.rle a.expected
    run decompress --rm c.rle
    expect_status 0
    expect_no_file c.rle
    expect_same c a
    local rm_usage=("compress --rm -c c|--rm removes an input" "compress --rm -k c|--keep and --rm" "compress --rm|--rm removes an input")
    for n in "${rm_usage[@]}"; do
        run ${n%%|*}
        expect_status 2
        expect_error "${n#*|}"
        what="input kept" check test -f c
    done

    name="the first input that fails stops the call"
    head -c 7 b.rle >cut.rle
    cp b.rle later.rle
    run decompress cut.rle later.rle
    expect_status 1
    expect_error "cut.rle: truncated escape sequence at offset 6"
    expect_no_file cut
    expect_no_file later

    name="test checks strictly and writes nothing"
    run test a.rle b.rle
    expect_status 0
    what="silent" check test ! -s out.bin -a ! -s err.txt
    run test a.rle cut.rle b.rle
    expect_status 1
    expect_error "cut.rle: truncated escape sequence at offset 6"
    run_from cut.rle test
    expect_status 1
    expect_error "standard input: truncated escape sequence at offset 6"
    run test -v b.rle
    expect_status 0
    what="one line per file: $(cat err.txt)" check grep -qE "^b.rle: ok, 12 bytes decode to 24 in [0-9.]+ s$" err.txt

    name="-v prints a summary per file, -q nothing but errors"
    run compress -v -f a b
    expect_status 0
    local sizes
    for f in a b; do
        sizes="$(stat -c %s $f) -> $(stat -c %s $f.rle) bytes"
        what="summary of $f: $(cat err.txt)" check grep -qE "^$f: compressed $sizes \([0-9.]+%\) in [0-9.]+ s, $f.rle$" err.txt
    done
    "$tool" codes b -o b.codes
    run pack -q --codes b.codes b -o b.packed
    expect_status 0
    what="quiet: $(cat err.txt)" check test ! -s err.txt
    run decompress -q cut.rle -o cut.out
    expect_status 1
    expect_error "cut.rle: truncated escape sequence"
    run compress -q -v a
    expect_status 2
    expect_error "-q and -v ask for opposite things"

    name="-V is --version"
    run -V
    expect_status 0
    "$tool" --version >version.txt
    expect_same out.bin version.txt

    name="habits of other compressors get what to type instead"
    local habits=(
        "-d a.rle|'-d': tolvarin takes a command first; to decompress, type: tolvarin decompress a.rle"
        "-dc a.rle|to decompress, type: tolvarin decompress a.rle"
        "--decompress a.rle|type: tolvarin decompress a.rle"
        "-z a|type: tolvarin compress a"
        "-t a.rle|type: tolvarin test a.rle"
        "-l a.rle|type: tolvarin inspect a.rle"
        "-9 a|without levels; type: tolvarin compress a"
        "-c a|options come after the command; type: tolvarin compress -c a"
        "a|unknown command 'a'; to compress the file, type: tolvarin compress a"
    )
    local h
    for h in "${habits[@]}"; do
        run ${h%%|*}
        expect_status 2
        expect_error "${h#*|}"
    done
}

group_errors() {
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known
    "$tool" compress known -o known.rle
    # known.rle: 18 00 00 00 00 | 41 00 12 42 42 42 43

    name="truncated and corrupted strings fail with the offset"
    local cases=(
        "7|truncated escape sequence at offset 6"
        "9|body ends at offset 9 after 21 of DecodedLength 24 bytes"
        "3|header incomplete: 3 of 5 bytes"
    )
    local c
    for c in "${cases[@]}"; do
        head -c "${c%%|*}" known.rle >cut.rle
        run decompress cut.rle -o cut.out
        expect_status 1
        expect_error "cut.rle: ${c#*|}"
        expect_no_file cut.out
        expect_no_temporary
        run_from cut.rle decompress
        expect_status 1
        expect_error "standard input: ${c#*|}"
        what="no partial output on stdout" check test ! -s out.bin
    done

    bytes long.rle 17 00 00 00 00 41 00 12 42 42 42 43
    run decompress long.rle -o long.out
    expect_status 1
    expect_error "long.rle: body decodes to more than DecodedLength (23 bytes) at offset 11"
    expect_no_file long.out

    bytes start.rle 03 00 00 00 09 09 02
    run decompress start.rle
    expect_status 1
    expect_error "repeat sequence at offset 5 begins the body"

    name="lenient decoding as the library does"
    head -c 7 known.rle >cut.rle
    run decompress --lenient cut.rle -o lenient.out
    expect_status 0
    what="DecodedLength bytes, zeros where the body ends" \
        check test "$(hex lenient.out)" = "41 $(printf '00 %.0s' $(seq 23) | sed 's/ $//')"
    run decompress --lenient -c start.rle
    expect_status 0
    expect_hex out.bin "09 09 09"
    bytes three.rle 01 00 00
    run decompress --lenient three.rle
    expect_status 1
    expect_error "header incomplete: 3 of 5 bytes"
    bytes huge.rle FF FF FF 7F 00 41
    run decompress --lenient huge.rle -o huge.out
    expect_status 1
    expect_error "DecodedLength 2147483647 is more than a body of 1 bytes can decode to"
    expect_no_file huge.out

    name="decoded lengths above 2^31 - 1 are refused before any output"
    bytes above.rle 00 00 00 80 00 41
    for mode in "" --lenient; do
        run decompress $mode above.rle -o above.out
        expect_status 1
        expect_error "DecodedLength 2147483648 at offset 0 is above the limit of 2147483647 bytes"
        expect_no_file above.out
    done

    name="counts and lengths are decimal"
    "$tool" codes known -o known.codes
    "$tool" pack --codes known.codes known -o known.packed 2>/dev/null
    run unpack --codes known.codes --count 024 known.packed
    expect_status 0
    expect_same out.bin known
    run codes known --max-length 08
    expect_status 0
    local numbers=(
        "unpack --codes known.codes --count 0x18 known.packed|--count '0x18': hexadecimal is not accepted"
        "unpack --codes known.codes --count +24 known.packed|--count '+24': not a decimal number"
        "codes known --max-length 0x8|--max-length '0x8': hexadecimal is not accepted"
        "codes known --max-length 0257|--max-length '0257': not in range 1 to 256"
    )
    local n
    for n in "${numbers[@]}"; do
        run ${n%%|*}
        expect_status 2
        expect_error "${n#*|}"
    done

    name="messages are one printable line, whatever names and bytes they quote"
    run compress "$(printf 'no\nsuch\033[31m\r\377\\\xc2\x85\xc3\xa9')"
    expect_status 1
    expect_error 'no\x0Asuch\x1B[31m\x0D\xFF\\\xC2\x85'"$(printf '\303\251')"
    bytes nul.codes 34 31 20 30 00 31 0a
    run pack --codes nul.codes known
    expect_status 1
    expect_error "nul.codes:1: code may hold only 0 and 1 characters, not 0x00"

    name="missing and unreadable inputs"
    run compress no-such-file -o x.rle
    expect_status 1
    expect_error "no-such-file: No such file or directory"
    expect_no_file x.rle
    mkdir -p adir
    run compress adir
    expect_status 1
    expect_error "adir: is a directory"

    name="usage errors exit 2 with one line"
    local usage=(
        ""
        "frobnicate"
        "compress --no-such-option"
        "compress -o x.rle a b"
        "codes --max-length 0"
        "codes --max-length 257"
        "codes --max-length x"
        "codes --table-format morse"
        "inspect -o"
    )
    run frobnicate
    expect_error "unknown command 'frobnicate' (see tolvarin --help)"
    local u
    for u in "${usage[@]}"; do
        name="usage: tolvarin $u"
        run $u
        expect_status 2
        expect_error "(see tolvarin --help)"
    done

    name="help and version"
    run --version
    expect_status 0
    what="version: $(cat out.bin)" check grep -qx "tolvarin [0-9.]*" out.bin
    local command
    for command in compress decompress inspect codes; do
        run "$command" --help
        expect_status 0
        what="$command --help shows its usage" check grep -q "Usage: tolvarin $command" out.bin
    done
}

group_inspect() {
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known
    "$tool" compress known -o known.rle

    name="inspect as text"
    run inspect known.rle
    expect_status 0
    cat >expected.txt <<'EOF'
string length     12 bytes
DecodedLength     24 bytes
EscapeByte        0x00
plain literals    5
escaped literals  0
repeat sequences  1
block bytes       0
decoded bytes     24
longest run       20 x 0x41 at decoded offset 0
ratio             2.0000 (DecodedLength / string length)
well formed       yes
canonical         yes
EOF
    expect_same out.bin expected.txt

    name="inspect as JSON"
    run_from known.rle inspect --json -o report.json
    expect_status 0
    cat >expected.json <<'EOF'
{
  "format": "tolvarin-inspect/2",
  "string_length": 12,
  "decoded_length": 24,
  "escape_byte": 0,
  "plain_literals": 5,
  "escaped_literals": 0,
  "repeat_sequences": 1,
  "block_bytes": 0,
  "decoded_bytes": 24,
  "longest_run": {"length": 20, "value": 65, "offset": 0},
  "ratio": 2.0000,
  "well_formed": true,
  "fault": null,
  "canonical": true
}
EOF
    expect_same report.json expected.json

    name="inspect a malformed string: reported, not an error"
    head -c 7 known.rle >cut.rle
    run inspect cut.rle
    expect_status 0
    what="names the fault" check grep -qx "well formed       no: truncated escape sequence at offset 6" out.bin
    run inspect --json cut.rle
    what="JSON fault" check grep -qF '"fault": {"kind": "truncated_escape_sequence", "offset": 6, "message": "truncated escape sequence at offset 6"}' out.bin
    what="JSON canonical null" check grep -qF '"canonical": null' out.bin

    name="inspect a hand-made string: well formed, not canonical"
    bytes short.rle 03 00 00 00 00 41 00 01
    run inspect short.rle
    what="well formed" check grep -qx "well formed       yes" out.bin
    what="not canonical" check grep -qx "canonical         no" out.bin

    name="inspect a string that decodes to nothing: no longest run"
    bytes nothing.rle 00 00 00 00 00
    run inspect --json nothing.rle
    expect_status 0
    what="JSON null: $(cat out.bin)" check grep -qF '"longest_run": null,' out.bin
    run inspect nothing.rle
    what="text none: $(cat out.bin)" check grep -qx "longest run       none" out.bin

    name="inspect a string without a whole header"
    bytes tiny.rle 18 00
    run inspect --json tiny.rle
    expect_status 0
    what="null header fields" check grep -qF '"decoded_length": null' out.bin
    what="header fault" check grep -qF '"kind": "header_incomplete"' out.bin
}

group_codes() {
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known

    name="codes: canonical Huffman codes of the byte counts"
    run codes known -o known.codes
    expect_status 0
    what="table: $(cat known.codes)" check test "$(grep -v '^#' known.codes)" = "$(printf '41 0\n42 10\n43 11')"
    what="summary comment" check grep -qx "# 24 input bytes, 3 byte values, 28 bits packed" known.codes

    name="codes: a length limit"
    {
        for i in $(seq 1 64); do printf 'a'; done
        for i in $(seq 1 32); do printf 'b'; done
        for i in $(seq 1 16); do printf 'c'; done
        printf 'ddddddddeeeefgh'
    } >skewed
    run codes skewed
    what="unlimited: 7 bits at most" check test "$(grep -v '^#' out.bin | awk '{ print length($2) }' | sort -n | tail -1)" = "7"
    run codes skewed --max-length 3
    expect_status 0
    what="limited to 3 bits" check test "$(grep -v '^#' out.bin | awk '{ print length($2) }' | sort -u | tr '\n' ' ')" = "3 "
    run codes skewed --max-length 2
    expect_status 1
    expect_error "8 byte values need codes of up to 3 bits; a limit of 2 is too low"

    name="codes: binary table"
    run codes known --table-format binary -o known.bin
    expect_status 0
    what="66560 bytes" check test "$(stat -c %s known.bin)" = "66560"
    what="entry 0x42: CodeLength 2, code 1 0" check test "$(od -An -tx1 -j $((0x42 * 260)) -N 6 known.bin | tr -d ' \n')" = "020000000100"

    name="codes of empty input"
    : >empty
    run codes empty
    expect_status 0
    what="no code lines" check test -z "$(grep -v '^#' out.bin)"
}

group_huffman() {
    make_sample sample
    local size
    size=$(stat -c %s sample)

    name="codes, pack and unpack round trip"
    run codes sample -o sample.codes
    expect_status 0
    run pack --codes sample.codes sample -o sample.packed
    expect_status 0
    local bits
    # The bits the table's code lengths give for the sample's bytes.
    bits=$(od -An -v -tx1 sample | tr -s ' \n' '\n\n' | grep . |
        awk 'NR == FNR { if ($1 !~ /^#/) len[tolower($1)] = length($2); next } { total += len[$1] } END { print total }' \
            sample.codes -)
    what="codes reports the same bits" check grep -qx "# $size input bytes, [0-9]* byte values, $bits bits packed" sample.codes
    what="summary line: $(cat err.txt)" check test "$(cat err.txt)" = "packed $size symbols into $bits bits ($(( (bits + 7) / 8 )) bytes)"
    what="stream of ceil(bits / 8) bytes" check test "$(stat -c %s sample.packed)" -eq $(( (bits + 7) / 8 ))
    run unpack --codes sample.codes --count "$size" sample.packed -o sample.back
    expect_status 0
    expect_same sample sample.back

    name="pack and unpack through pipes"
    cat sample | "$tool" pack --codes sample.codes 2>/dev/null | "$tool" unpack --codes sample.codes --count "$size" >piped.back
    expect_same sample piped.back

    name="binary tables"
    run codes sample --max-length 9 --table-format binary -o sample.bin
    expect_status 0
    run pack --codes sample.bin --table-format binary sample -o binary.packed
    expect_status 0
    run unpack --codes sample.bin --table-format binary --count "$size" binary.packed -o binary.back
    expect_status 0
    expect_same sample binary.back
    run_from sample.bin pack --codes - --table-format binary sample -o stdin-table.packed
    expect_status 0
    expect_same binary.packed stdin-table.packed
    run pack --codes sample.bin sample -o wrong.packed
    expect_status 1
    expect_error "sample.bin:1: expected a byte value of two hex digits at the start of the line"
    expect_no_file wrong.packed

    name="bad text tables name the line"
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known
    local tables=(
        "41 0\n42 10\n43 12\n|bad.codes:3: code may hold only 0 and 1 characters, not '2'"
        "# c\n\n41 0\n42 10\n41 11\n|bad.codes:5: byte value 0x41 already has a code on line 3"
        "41 0\n42 1\n43 11\n|bad.codes:2: code of 0x42 is a prefix of the code of 0x43 on line 3"
        "41\t0\nzz 1\n|bad.codes:2: expected a byte value of two hex digits at the start of the line"
    )
    local t
    for t in "${tables[@]}"; do
        printf "${t%%|*}" >bad.codes
        for command in "pack" "unpack --count 3"; do
            run $command --codes bad.codes known -o bad.out
            expect_status 1
            expect_error "${t#*|}"
            expect_no_file bad.out
        done
    done
    bytes short.bin 00 01
    run pack --codes short.bin --table-format binary known
    expect_status 1
    expect_error "short.bin: 2 bytes; a binary table has 66560 (256 entries of 260 bytes)"
    run pack --codes no-such.codes known
    expect_status 1
    expect_error "no-such.codes: No such file or directory"

    name="a byte without a code is refused"
    printf '41 0\n42 1\n' >ab.codes
    run pack --codes ab.codes known -o known.packed
    expect_status 1
    expect_error "known: byte 0x43 at offset 23 has no code in ab.codes"
    expect_no_file known.packed

    name="truncated and corrupted streams"
    "$tool" codes known -o known.codes
    "$tool" pack --codes known.codes known -o known.packed 2>/dev/null
    # known.packed: 00 00 0A B0, 28 bits: 20 x "0", "10" x 3, "11", then 4 bits of padding,
    # which decode as 4 more "0" when --count asks for them
    head -c 3 known.packed >cut.packed
    run unpack --codes known.codes --count 24 cut.packed -o cut.out
    expect_status 1
    expect_error "cut.packed: packed stream ends after 22 of 24 symbols (bit 24 of 24)"
    expect_no_file cut.out
    expect_no_temporary
    run unpack --codes known.codes --count 200 known.packed -o long.out
    expect_status 1
    expect_error "known.packed: 200 symbols of at least 1 bits need 200 bits; the stream has 32"
    expect_no_file long.out
    printf '41 0\n42 10\n' >partial.codes
    { printf '\x58'; head -c 32 /dev/zero; } >nomatch.packed
    run unpack --codes partial.codes --count 3 nomatch.packed -o nomatch.out
    expect_status 1
    expect_error "nomatch.packed: no code matches the bits of symbol 2 at bit 3"
    expect_no_file nomatch.out
    { cat known.packed; printf '\x00\x00'; } >extra.packed
    run unpack --codes known.codes --count 24 extra.packed
    expect_status 1
    expect_error "extra.packed: 2 bytes of the stream are left after 24 symbols (bit 28); is --count right?"

    name="pack and unpack usage"
    for u in "pack known" "unpack --codes known.codes known" "unpack --codes known.codes --count -1 known" \
             "unpack --codes known.codes --count 2147483648 known" "pack --codes known.codes --table-format hex known"; do
        run $u
        expect_status 2
        expect_error "(see tolvarin --help)"
    done
    run_from known pack --codes -
    expect_status 2
    expect_error "the code table and the input cannot both come from standard input"
    for command in pack unpack; do
        run "$command" --help
        expect_status 0
        what="$command --help shows its usage" check grep -q "Usage: tolvarin $command" out.bin
    done
}

# A 32-bit tool cannot hold 2 GiB: the cases that need it are left out.
tool_is_64_bit() { [ "$(od -An -tx1 -j4 -N1 "$tool" | tr -d ' ')" = 02 ]; }

group_limits() {
    name="an input larger than the format allows is refused before any output"
    truncate -s 2147483648 big
    run compress big -o big.rle
    expect_status 1
    expect_error "big: input is larger than the run-length format allows (2147483648 bytes, at most 2147483647)"
    expect_no_file big.rle
    expect_no_temporary

    if tool_is_64_bit; then
        name="data whose worst-case string passes the limit while its real one does not"
        truncate -s 2147483647 edge
        run compress edge -o edge.rle
        expect_status 0
        rm -f edge
        run inspect edge.rle
        expect_status 0
        what="decodes to all of it: $(head -3 out.bin)" check grep -qx "DecodedLength     2147483647 bytes" out.bin
        what="canonical: $(cat out.bin)" check grep -qx "canonical         yes" out.bin
        rm -f edge.rle

        name="inputs larger than any string a command takes are refused"
        local endless=(
            "decompress|input is larger than any run-length string"
            "inspect|input is larger than any run-length string"
            "codes|input has more bytes than a symbol count can state"
        )
        local e
        for e in "${endless[@]}"; do
            run ${e%%|*} /dev/zero -o endless.out
            expect_status 1
            expect_error "/dev/zero: ${e#*|}"
            expect_no_file endless.out
        done
    else
        echo "limits: a 32-bit tool, which cannot hold 2 GiB: those cases are left out"
        name="an endless input is refused by a 32-bit tool when it no longer fits"
        run decompress /dev/zero -o endless.out
        expect_status 1
        expect_error "/dev/zero: input does not fit in this process's memory"
        expect_no_file endless.out
    fi
    name="unpack refuses streams too long or too short for the count"
    printf '00 0\n01 1\n' >two.codes
    run unpack --codes two.codes --count 80 /dev/zero
    expect_status 1
    expect_error "/dev/zero: stream is far longer than 80 symbols of at most 1 bits can fill (more than 42 bytes)"
    printf 'AAAA' >four
    run unpack --codes two.codes --count 2147483647 four
    expect_status 1
    expect_error "four: 2147483647 symbols of at least 1 bits need 2147483647 bits; the stream has 32"

    name="no progress bar when standard error is not a terminal"
    head -c $((65 * 1024 * 1024)) /dev/zero >zeros
    run compress zeros -o zeros.rle
    expect_status 0
    what="stderr empty: $(head -c 200 err.txt)" check test ! -s err.txt
    run decompress zeros.rle -o zeros.back
    expect_same zeros zeros.back
    rm -f big zeros zeros.rle zeros.back
}

# Runs the tool in the background, writing a large file, and sends SIGNAL
# every few milliseconds until it ends; $status is its exit status. Job
# control gives it the signal dispositions of a foreground command; with
# IGNORED=yes it starts with SIGNAL ignored, as under nohup.
signal_during_write() {
    local signal=$1 ignored=$2
    shift 2
    set -m
    [ "$ignored" = yes ] && trap '' "$signal"
    "$tool" "$@" &
    local pid=$!
    trap - "$signal"
    while kill -0 "$pid" 2>/dev/null; do
        kill -s "$signal" "$pid" 2>/dev/null
        sleep 0.005
    done
    { wait "$pid"; } 2>/dev/null
    status=$?
    set +m
}

group_signals() {
    head -c $((256 * 1024 * 1024)) /dev/zero >zeros
    "$tool" compress zeros -o zeros.rle
    rm -f zeros

    name="a file-size limit gives an error, not a signal, and leaves nothing"
    (ulimit -f 64 && "$tool" decompress zeros.rle -o limited) 2>err.txt
    status=$?
    expect_status 1
    expect_error "limited: File too large"
    expect_no_file limited
    expect_no_temporary

    name="a signal the caller ignores stays ignored"
    signal_during_write HUP yes decompress zeros.rle -o ignored
    expect_status 0
    what="whole output" check test "$(stat -c %s ignored 2>/dev/null)" = $((256 * 1024 * 1024))
    rm -f ignored

    name="an interrupted write leaves nothing"
    local signal
    for signal in INT TERM HUP QUIT; do
        signal_during_write "$signal" no decompress zeros.rle -o interrupted
        what="killed by SIG$signal, status $status" check test "$status" -eq $((128 + $(kill -l "$signal")))
        expect_no_file interrupted
        expect_no_temporary
    done
}

group_terminal() {
    # script(1) gives the tool a terminal for standard output and error. A
    # machine without pseudo-terminals (a bare chroot) skips the group.
    if ! script -qec true /dev/null >/dev/null 2>&1; then
        echo "terminal: skipped, no pseudo-terminal can be made here"
        exit 77
    fi
    printf 'AAAAAAAAAAAAAAAAAAAABBBC' >known
    name="binary data is not written to a terminal"
    script -qec "'$tool' compress -c known" /dev/null >term.txt 2>&1
    status=$?
    expect_status 2
    what="message: $(cat term.txt)" check grep -q "tolvarin: refusing to write compressed data to a terminal" term.txt
    bytes abc.rle 03 00 00 00 00 41 42 43
    script -qec "'$tool' decompress -c abc.rle" /dev/null >term.txt 2>&1
    status=$?
    expect_status 0
    what="decoded text on the terminal: $(cat term.txt)" check test "$(cat term.txt)" = "ABC"

    name="data is not read from a terminal"
    script -qec "'$tool' compress -c" /dev/null >term.txt 2>&1 </dev/null
    status=$?
    expect_status 2
    what="message: $(cat term.txt)" check grep -q "tolvarin: standard input is a terminal" term.txt

    name="progress bar for large inputs on a terminal"
    head -c $((65 * 1024 * 1024)) /dev/zero >zeros
    script -qec "'$tool' compress zeros -o zeros.rle" /dev/null >term.txt 2>&1
    status=$?
    expect_status 0
    what="bar drawn: $(head -c 200 term.txt)" check grep -q "tolvarin: reading" term.txt
    script -qec "'$tool' compress --no-progress zeros -o zeros2.rle -f" /dev/null >term.txt 2>&1
    status=$?
    expect_status 0
    what="no bar with --no-progress: $(head -c 200 term.txt)" check test ! -s term.txt
    expect_same zeros.rle zeros2.rle
    rm -f zeros zeros.rle zeros2.rle

    # tmux shows what a terminal of 40 columns shows, while the tool runs.
    command -v tmux >/dev/null || return 0
    name="the progress line fits a narrow terminal, shows a percentage in every stage and leaves nothing"
    truncate -s 1G sparse
    local socket="tolvarin-test-$$" deadline=$((SECONDS + 240))
    tmux -L "$socket" new-session -d -x 40 -y 6 "'$tool' compress sparse -o sparse.rle; touch finished; sleep 300"
    : >captures
    while [ ! -e finished ] && [ "$SECONDS" -lt "$deadline" ]; do
        tmux -L "$socket" capture-pane -p >>captures 2>/dev/null
        echo "----" >>captures
    done
    sleep 0.2
    tmux -L "$socket" capture-pane -p >capture.final
    tmux -L "$socket" kill-server 2>/dev/null
    what="the tool finished" check test -e finished
    local most
    most=$(awk '/^----$/ { if (rows > most) most = rows; rows = 0; next } NF { rows++ } END { print most + 0 }' captures)
    what="a screen with $most rows in use: $(grep -v -- ---- captures | sort -u | head -5)" check test "$most" -le 1
    what="reading shown with a percentage" check grep -qE "^tolvarin: reading [0-9]+%" captures
    what="compressing shown with a percentage" check grep -qE "^tolvarin: compressing [0-9]+%" captures
    what="nothing left: $(cat capture.final)" check test -z "$(tr -d ' \n' <capture.final)"
    rm -f sparse sparse.rle captures capture.final
}

group_manual() {
    name="the manual page renders without warnings"
    groff -man -ww -z "$manual_page" 2>err.txt
    status=$?
    expect_status 0
    what="warnings: $(cat err.txt)" check test ! -s err.txt
    groff -man -Tascii -P-cbou "$manual_page" >manual.txt 2>/dev/null

    name="the manual page has every command, with examples, and every option"
    local commands command option
    commands=$("$tool" --help | awk 'tolower($0) ~ /^subcommands:/ { on = 1; next } on && NF { print $1 }')
    what="commands listed by --help" check test -n "$commands"
    for command in $commands; do
        what="no section for $command" check grep -qx "\.SS $command" "$manual_page"
        what="no example for $command" check test -n "$(sed -n "/^\.SS $command\$/,/^\.S[SH] /p" "$manual_page" | grep -x '\.EX')"
        for option in $("$tool" "$command" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
            [ "$option" = --help ] && continue
            what="option $option of $command is not in the manual" check grep -qF -- "$option" manual.txt
        done
    done
    what="exit statuses" check test "$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' manual.txt | grep -oE '^ +[012] ' | tr -d ' ' | tr -d '\n')" = 012
}

case "$group" in
    files | habits | errors | inspect | codes | huffman | limits | signals | terminal | manual) "group_$group" ;;
    *)
        echo "unknown group $group"
        exit 2
        ;;
esac

echo "$group: $checks checks, $failures failed"
[ "$failures" -eq 0 ]
