/* A host program in plain C that links the shared library, as the README's
 * example does: the header compiles as C, the protocol works across the
 * boundary, and a fresh process starts with an empty result buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvarin.h"

static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    /* Before any run-length operation the result buffer is empty. */
    unsigned char untouched[4] = {0xCD, 0xCD, 0xCD, 0xCD};
    CHECK(GetCompressionByteString(0, untouched) == 1);
    CHECK(untouched[0] == 0xCD && untouched[3] == 0xCD);

    unsigned char data[1000];
    for (int i = 0; i < 1000; ++i) data[i] = (unsigned char)(i / 100);

    int32_t n = RLE_CompressString(1000, data);
    CHECK(n > 5 && n < 1000);
    unsigned char *packed = malloc((size_t)n);
    GetCompressionByteString(0, packed);
    CHECK(packed[0] == 0xE8 && packed[1] == 0x03 && packed[4] == 0x0A); /* 1000 bytes, escape 0x0A */

    int32_t m = RLE_DecompressString(n, packed);
    CHECK(m == 1000);
    unsigned char back[1000];
    GetCompressionByteString(0, back);
    CHECK(memcmp(back, data, sizeof data) == 0);
    free(packed);

    /* Huffman packing across the boundary: the codes 0 1, 1 1 0 and 1 1 1
     * for A, B and C pack "ABAC" into 0x73 0xC0. */
    static HuffmanTreeCodeStruct table[256];
    table['A'].CodeLength = 2;
    table['A'].CodeArray[1] = 1;
    table['B'].CodeLength = 3;
    table['B'].CodeArray[0] = table['B'].CodeArray[1] = 1;
    table['C'].CodeLength = 3;
    table['C'].CodeArray[0] = table['C'].CodeArray[1] = table['C'].CodeArray[2] = 1;
    unsigned char bits[3] = {0, 0, 0xCD};
    Huffman_CompressString(table, 4, (const unsigned char *)"ABAC", 0, bits);
    CHECK(bits[0] == 0x73 && bits[1] == 0xC0 && bits[2] == 0xCD);

    if (failures == 0) printf("c host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
