/* Compresses and decompresses through the C interface, and names the
 * version of the headers it was built with. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tolvarin.h>

int main(void) {
    const uint8_t data[] = "AAAAAAAAAAAAAAAAAAAABBBC";
    const int32_t size = (int32_t)(sizeof data - 1);
    uint8_t packed[64], back[64];
    const int32_t n = RLE_CompressString(size, data);
    GetCompressionByteString(0, packed);
    const int32_t m = RLE_DecompressString(n, packed);
    GetCompressionByteString(0, back);
    if (n != 12 || m != size || memcmp(back, data, (size_t)size) != 0) {
        fprintf(stderr, "c_consumer: round trip failed (%d, %d)\n", (int)n, (int)m);
        return 1;
    }
    printf("c_consumer %s: %d bytes -> %d bytes -> %d bytes\n", TOLVARIN_VERSION_STRING, (int)size, (int)n,
           (int)m);
    return 0;
}
