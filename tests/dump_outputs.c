/*
 * Calls the four C functions on a fixed series of generated inputs and writes
 * every result to standard output, one line per call: the call, its case
 * number, its result and the bytes it produced, in hex. The same source is
 * built against libtolvarin.so and against both tolvarin.dll builds (through
 * their import libraries); scripts/compare-builds runs the three and requires
 * their outputs to be identical, byte for byte.
 *
 * The inputs: byte strings of every shape (empty, long runs of one value, runs
 * that end at the token limits, every byte value present so that the escape
 * byte must share a value with the data, data ending in the escape byte,
 * small alphabets, text, noise, a few long strings), the RLE byte strings of
 * them decoded back, the same strings mutated (bytes overwritten, cut, grown,
 * header fields changed) and decoded, and Huffman packing with odd tables:
 * code lengths of 0, below 0, above 256, elements other than 0 and 1 (a few of
 * 20 and more, whose reports go to standard error), into cleared and into
 * pre-filled bytes, and with tables of binary codes on longer strings.
 *
 * Usage: tolvarin_dump_outputs [CASES]   (default 3000)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "tolvarin.h"

/* ---- Deterministic generator: the same series on every platform ----------- */

static uint32_t random_state = 0x9E3779B9u;

static uint32_t NextRandom(void) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

/* A value in [0, n). */
static uint32_t Below(uint32_t n) { return NextRandom() % n; }

static uint8_t *Allocate(size_t size) {
    uint8_t *p = (uint8_t *)malloc(size + 1); /* + 1: never a null pointer */
    if (p == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return p;
}

/* ---- Output ---------------------------------------------------------------- */

static void WriteLine(const char *call, int number, int32_t result, const uint8_t *bytes, int32_t size) {
    static const char kHex[] = "0123456789abcdef";
    static char line[4096];
    int at = snprintf(line, sizeof line, "%s %d %ld ", call, number, (long)result);
    for (int32_t i = 0; i < size; ++i) {
        if (at + 3 > (int)sizeof line) {
            fwrite(line, 1, (size_t)at, stdout);
            at = 0;
        }
        line[at++] = kHex[bytes[i] >> 4];
        line[at++] = kHex[bytes[i] & 15];
    }
    line[at++] = '\n';
    fwrite(line, 1, (size_t)at, stdout);
}

/* Copies the result buffer out (`result` bytes, as the protocol says) and
 * writes it. */
static void WriteResultBuffer(const char *call, int number, int32_t result) {
    int32_t size = result > 0 ? result : 0;
    uint8_t *out = Allocate((size_t)size);
    int32_t copied = GetCompressionByteString(0, out);
    WriteLine(call, number, result, out, size);
    if (copied != 1) WriteLine("copy-result", number, copied, NULL, 0);
    free(out);
}

/* ---- Byte strings of every shape ---------------------------------------------- */

/* Lengths of runs at and around the limits of one token. */
static const int32_t kEdgeRuns[] = {1, 2, 3, 4, 5, 253, 254, 255, 256, 257, 258, 508, 509, 510, 511, 512, 765, 766};

static int32_t MakeData(int number, uint8_t **data_out) {
    int shape = number % 10;
    int32_t size;
    if (shape == 0 && number % 40 == 0) {
        size = 0;
    } else if (number % 97 == 0) {
        size = 20000 + (int32_t)Below(40000); /* a few long strings */
    } else {
        size = (int32_t)Below(number % 3 == 0 ? 3000 : 400);
    }
    uint8_t *data = Allocate((size_t)size);
    switch (shape) {
        case 0: /* one value, one long run */
            memset(data, (int)Below(256), (size_t)size);
            break;
        case 1: { /* runs at the token limits of a few values */
            for (int32_t at = 0; at < size;) {
                uint8_t value = (uint8_t)Below(4);
                int32_t run = kEdgeRuns[Below(sizeof kEdgeRuns / sizeof kEdgeRuns[0])];
                for (; run > 0 && at < size; --run) data[at++] = value;
            }
            break;
        }
        case 2: /* every byte value, so the escape byte also stands for data */
            for (int32_t at = 0; at < size; ++at) data[at] = (uint8_t)(at % 3 == 0 ? Below(256) : (uint32_t)(at + number));
            break;
        case 3: { /* runs over all values but one, which becomes the escape byte */
            uint8_t missing = (uint8_t)(number % 2 ? 0xFE : Below(256));
            for (int32_t at = 0; at < size;) {
                uint8_t value = (uint8_t)Below(256);
                if (value == missing) value ^= 1;
                int32_t run = Below(4) == 0 ? (int32_t)(1 + Below(600)) : (int32_t)1;
                for (; run > 0 && at < size; --run) data[at++] = value;
            }
            break;
        }
        case 4: /* text-like */
            for (int32_t at = 0; at < size; ++at) data[at] = (uint8_t)(Below(6) == 0 ? ' ' : 'a' + Below(26));
            break;
        case 5: /* noise */
            for (int32_t at = 0; at < size; ++at) data[at] = (uint8_t)NextRandom();
            break;
        default: { /* runs and single bytes over an alphabet of 1 to 256 values */
            uint32_t alphabet = 1 + Below(256);
            uint32_t base = Below(256);
            uint32_t longest = 1 + Below(1200);
            for (int32_t at = 0; at < size;) {
                uint8_t value = (uint8_t)(base + Below(alphabet));
                int32_t run = Below(3) == 0 ? (int32_t)(1 + Below(longest)) : 1;
                for (; run > 0 && at < size; --run) data[at++] = value;
            }
            break;
        }
    }
    /* Some strings end in what the encoder will pick as the escape byte: the
     * lowest value absent from the data. */
    if (size > 0 && shape >= 6 && number % 4 == 0) {
        uint8_t seen[256] = {0};
        for (int32_t i = 0; i < size - 1; ++i) seen[data[i]] = 1;
        int free_value = 0;
        while (free_value < 256 && seen[free_value]) ++free_value;
        if (free_value < 256) data[size - 1] = (uint8_t)free_value;
    }
    *data_out = data;
    return size;
}

/* ---- Run-length: encode, decode back, decode mutated strings ------------------- */

/* A copy of `string` changed in one way: bytes overwritten, cut short, grown,
 * the decoded length or the escape byte changed. The copy is at most 600
 * bytes, so that a decoded length the plausibility check allows stays small. */
static int32_t Mutate(const uint8_t *string, int32_t size, uint8_t **out) {
    int32_t keep = size < 600 ? size : 600;
    int32_t grown = keep + (int32_t)Below(40);
    uint8_t *copy = Allocate((size_t)grown);
    memcpy(copy, string, (size_t)keep);
    for (int32_t i = keep; i < grown; ++i) copy[i] = (uint8_t)NextRandom();
    int32_t length = keep;
    switch (Below(6)) {
        case 0: /* a few bytes overwritten anywhere */
            for (uint32_t n = 1 + Below(4); n > 0 && length > 0; --n) copy[Below((uint32_t)length)] = (uint8_t)NextRandom();
            break;
        case 1: /* cut short, also inside the header */
            length = (int32_t)Below((uint32_t)keep + 1);
            break;
        case 2: /* random bytes after the end */
            length = grown;
            break;
        case 3: /* the decoded length moved a little */
            if (length >= 4) {
                uint32_t decoded = (uint32_t)copy[0] | (uint32_t)copy[1] << 8 | (uint32_t)copy[2] << 16 |
                                   (uint32_t)copy[3] << 24;
                decoded = decoded + Below(600) - 300;
                for (int i = 0; i < 4; ++i) copy[i] = (uint8_t)(decoded >> (8 * i));
            }
            break;
        case 4: /* another escape byte */
            if (length >= 5) copy[4] = (uint8_t)NextRandom();
            break;
        default: /* a random header over the body: a plausible length, one at the
                  * limit of what the body can give (short bodies only, to keep
                  * the output small), or any */
            if (length >= 5) {
                uint32_t body = (uint32_t)length - 5;
                uint32_t decoded = NextRandom();
                if (Below(2) == 0) {
                    decoded = Below(3 * body + 2);
                } else if (body <= 40 && Below(2) == 0) {
                    decoded = 254 * body + Below(3) - 1;
                }
                for (int i = 0; i < 4; ++i) copy[i] = (uint8_t)(decoded >> (8 * i));
            }
            break;
    }
    *out = copy;
    return length;
}

static void RunLengthCase(int number) {
    uint8_t *data;
    int32_t size = MakeData(number, &data);
    int32_t n = RLE_CompressString(size, data);
    int32_t stored = n > 0 ? n : 0;
    uint8_t *string = Allocate((size_t)stored);
    GetCompressionByteString(0, string);
    WriteLine("compress", number, n, string, stored);
    WriteResultBuffer("decompress", number, RLE_DecompressString(stored, string));
    for (int m = 0; m < 3; ++m) {
        uint8_t *mutated;
        int32_t length = Mutate(string, stored, &mutated);
        WriteResultBuffer("decompress-mutated", number, RLE_DecompressString(length, mutated));
        free(mutated);
    }
    free(string);
    free(data);
}

/* ---- Huffman packing with odd tables ------------------------------------------- */

static int32_t OddCodeLength(void) {
    static const int32_t kLengths[] = {0, -1, -300, 1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33,
                                       63, 64, 65, 255, 256, 257, 300, 1000};
    uint32_t pick = Below(4);
    if (pick == 0) return kLengths[Below(sizeof kLengths / sizeof kLengths[0])];
    return (int32_t)(1 + Below(12));
}

static int8_t OddElement(void) {
    uint32_t pick = Below(100);
    if (pick < 90) return (int8_t)Below(2);
    if (pick < 95) return (int8_t)(2 + Below(18)); /* 2 to 19 */
    return (int8_t)-(int32_t)(1 + Below(128));     /* -1 to -128 */
}

static void HuffmanCase(int number) {
    static HuffmanTreeCodeStruct table[256];
    memset(table, 0, sizeof table);
    uint32_t alphabet = 1 + Below(number % 5 == 0 ? 256 : 12);
    uint32_t base = Below(256);
    for (int v = 0; v < 256; ++v) {
        table[v].CodeLength = OddCodeLength();
        for (int e = 0; e < 256; ++e) table[v].CodeArray[e] = OddElement();
    }
    /* Now and then one element of 20 or more, reported once per use. */
    if (number % 50 == 0) table[base].CodeArray[Below(3)] = (int8_t)(20 + Below(100));

    int32_t size = (int32_t)Below(number % 7 == 0 ? 3000 : 200);
    uint8_t *data = Allocate((size_t)size);
    uint64_t bits = 0;
    for (int32_t i = 0; i < size; ++i) {
        data[i] = (uint8_t)(base + Below(alphabet));
        if (table[data[i]].CodeLength > 0) bits += (uint64_t)table[data[i]].CodeLength;
    }
    int32_t packed_size = (int32_t)((bits + 7) / 8);
    uint8_t *packed = Allocate((size_t)packed_size);
    /* Bits are ORed in: into cleared bytes, or into a pattern already there. */
    uint8_t fill = number % 3 == 0 ? (uint8_t)NextRandom() : 0;
    memset(packed, fill, (size_t)packed_size);
    Huffman_CompressString(table, size, data, 0, packed);
    WriteLine("pack", number, packed_size, packed, packed_size);
    free(packed);
    free(data);
}

/* Tables of binary codes only, as a coder makes them, on longer strings of
 * skewed values: the packer's group loops, not its element-by-element path,
 * take these. Lengths of up to 3, 8, 16 or 30 bits, so that groups of every
 * size form, and groups longer than one flush of the accumulator too. */
static void FastHuffmanCase(int number) {
    static HuffmanTreeCodeStruct table[256];
    static const uint32_t kLongest[] = {3, 8, 16, 30};
    memset(table, 0, sizeof table);
    uint32_t longest = kLongest[number % 4];
    for (int v = 0; v < 256; ++v) {
        table[v].CodeLength = (int32_t)(1 + Below(longest));
        for (int e = 0; e < 256; ++e) table[v].CodeArray[e] = (int8_t)Below(2);
    }
    uint32_t alphabet = 2 + Below(255);
    uint32_t base = Below(256);
    int32_t size = 128 + (int32_t)Below(12000);
    uint8_t *data = Allocate((size_t)size);
    uint64_t bits = 0;
    for (int32_t i = 0; i < size; ++i) {
        /* Small offsets from base are the most frequent. */
        data[i] = (uint8_t)(base + Below(alphabet) * Below(alphabet) / alphabet);
        bits += (uint64_t)table[data[i]].CodeLength;
    }
    int32_t packed_size = (int32_t)((bits + 7) / 8);
    uint8_t *packed = Allocate((size_t)packed_size);
    memset(packed, number % 3 == 0 ? (uint8_t)NextRandom() : 0, (size_t)packed_size);
    Huffman_CompressString(table, size, data, 0, packed);
    WriteLine("pack-binary", number, packed_size, packed, packed_size);
    free(packed);
    free(data);
}

int main(int argc, char **argv) {
#ifdef _WIN32
    /* Bytes as they are: no CR before each LF. */
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    int cases = argc > 1 ? atoi(argv[1]) : 3000;
    for (int number = 0; number < cases; ++number) RunLengthCase(number);
    for (int number = 0; number < cases / 2; ++number) HuffmanCase(number);
    for (int number = 0; number < cases / 10; ++number) FastHuffmanCase(number);
    return fflush(stdout) == 0 ? 0 : 1;
}
