/* Compiled as C and as C++ in every language mode that hosts use: the
 * public header alone must take each of them without a warning. */
#include "tolvarin.h"

#if !defined(TOLVARIN_VERSION_NUMBER) || TOLVARIN_VERSION_NUMBER < 1000000L
#error "tolvarin_version.h is not usable in #if"
#endif

int tolvarin_header_check(void);

int tolvarin_header_check(void) {
    HuffmanTreeCodeStruct entry;
    entry.CodeLength = 0;
    entry.CodeArray[0] = 0;
    return (int)sizeof entry + entry.CodeLength + entry.CodeArray[0] + TOLVARIN_VERSION_MAJOR;
}
