/*
 * The test host of tolvarin.dll: a Windows program, built 32-bit and 64-bit
 * like the library, that uses it as its hosts do. It loads the DLL with
 * LoadLibraryA, resolves every export by name and by ordinal, and calls them
 * through function pointers; it runs the worked examples of the run-length
 * format and of the Huffman packing, the result-buffer protocol, a few
 * hundred round trips, a packing whose code element the library reports, and
 * reads the version resource.
 *
 * The 32-bit build also checks after each call that the callee removed its
 * arguments from the stack (__stdcall), and calls each export with the stack
 * off 16-byte alignment, as some 32-bit hosts do. x64 has one calling
 * convention, in which the caller owns the stack and keeps it aligned, so the
 * 64-bit build has neither question to ask; it checks instead that every
 * export gives back the registers that the convention makes the callee keep.
 *
 * The function pointer types spell __stdcall here instead of taking the
 * header's macro, so that a change of the convention on either side fails
 * (on x64 the compiler ignores the keyword).
 * It loads tolvarin.dll from its own folder, where the loader looks first.
 * Exit status 0: all checks passed.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvarin.h"

/* ---- Checks ------------------------------------------------------------ */

static int checks = 0;
static int failures = 0;
static const char *current_case = "";

#define CHECK(cond) Check((cond), #cond, __LINE__)

static int Check(int ok, const char *text, int line) {
    ++checks;
    if (!ok) {
        ++failures;
        fprintf(stderr, "dll_host.c:%d: [%s] check failed: %s\n", line, current_case, text);
    }
    return ok;
}

/* ---- Byte strings --------------------------------------------------------- */

typedef struct Bytes {
    uint8_t *data;
    int32_t size;
} Bytes;

static Bytes NewBytes(int32_t size, uint8_t fill) {
    Bytes b;
    b.size = size;
    b.data = (uint8_t *)malloc((size_t)size + 1); /* + 1: never a null pointer */
    if (b.data == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    memset(b.data, fill, (size_t)size + 1);
    return b;
}

static void FreeBytes(Bytes *b) {
    free(b->data);
    b->data = NULL;
    b->size = 0;
}

static int SameBytes(Bytes a, Bytes b) { return a.size == b.size && memcmp(a.data, b.data, (size_t)a.size) == 0; }

/*
 * Bytes from text: "41" is one byte, "41*300" 300 bytes 41, "02-FF" the values
 * 02 to FF rising; white space separates the items.
 */
static Bytes ParseBytes(const char *text) {
    int32_t size = 0;
    for (int pass = 0; pass < 2; ++pass) {
        Bytes out = NewBytes(size, 0);
        int32_t at = 0;
        const char *p = text;
        while (*p != '\0') {
            char *end;
            if (*p == ' ') {
                ++p;
                continue;
            }
            unsigned long value = strtoul(p, &end, 16);
            unsigned long last = value;
            long count = 1;
            if (*end == '*') {
                count = strtol(end + 1, &end, 10);
            } else if (*end == '-') {
                last = strtoul(end + 1, &end, 16);
            }
            for (unsigned long v = value; v <= last; ++v) {
                for (long i = 0; i < count; ++i, ++at) {
                    if (pass == 1) out.data[at] = (uint8_t)v;
                }
            }
            p = end;
        }
        if (pass == 1) return out;
        FreeBytes(&out);
        size = at;
    }
    return NewBytes(0, 0); /* not reached */
}

/* ---- The exports ---------------------------------------------------------- */

typedef void (*AnyFunction)(void); /* any function, for casts between types */
typedef int32_t(__stdcall *CopyOutFunction)(int32_t Ignored, uint8_t *Destination);
typedef int32_t(__stdcall *RleFunction)(int32_t ByteStringLength, const uint8_t *ByteString);
typedef void(__stdcall *PackFunction)(const HuffmanTreeCodeStruct *Table, int32_t ByteStringLength,
                                      const uint8_t *ByteString, int32_t Ignored, uint8_t *PackedByteString);

/* The header must declare what the DLL exports: the __stdcall convention. */
_Static_assert(__builtin_types_compatible_p(__typeof__(&GetCompressionByteString), CopyOutFunction),
               "GetCompressionByteString is __stdcall in tolvarin.h");
_Static_assert(__builtin_types_compatible_p(__typeof__(&Huffman_CompressString), PackFunction),
               "Huffman_CompressString is __stdcall in tolvarin.h");
_Static_assert(__builtin_types_compatible_p(__typeof__(&RLE_CompressString), RleFunction),
               "RLE_CompressString is __stdcall in tolvarin.h");
_Static_assert(__builtin_types_compatible_p(__typeof__(&RLE_DecompressString), RleFunction),
               "RLE_DecompressString is __stdcall in tolvarin.h");

static const char kDllName[] = "tolvarin.dll";

static struct Library {
    HMODULE module;
    CopyOutFunction get_compression_byte_string;
    PackFunction huffman_compress_string;
    RleFunction rle_compress_string;
    RleFunction rle_decompress_string;
} dll;

/* Resolves `name` and `ordinal`; both must give the same function. */
static FARPROC Resolve(const char *name, WORD ordinal) {
    FARPROC by_name = GetProcAddress(dll.module, name);
    FARPROC by_ordinal = GetProcAddress(dll.module, (LPCSTR)(ULONG_PTR)ordinal);
    current_case = name;
    CHECK(by_name != NULL);
    CHECK(by_ordinal == by_name);
    return by_name;
}

static int LoadDll(void) {
    current_case = "LoadLibraryA";
    dll.module = LoadLibraryA(kDllName);
    if (!CHECK(dll.module != NULL)) {
        fprintf(stderr, "cannot load %s: error %lu\n", kDllName, (unsigned long)GetLastError());
        return 0;
    }
    dll.get_compression_byte_string = (CopyOutFunction)(AnyFunction)Resolve("GetCompressionByteString", 1);
    dll.huffman_compress_string = (PackFunction)(AnyFunction)Resolve("Huffman_CompressString", 2);
    dll.rle_compress_string = (RleFunction)(AnyFunction)Resolve("RLE_CompressString", 3);
    dll.rle_decompress_string = (RleFunction)(AnyFunction)Resolve("RLE_DecompressString", 4);
    return dll.get_compression_byte_string != NULL && dll.huffman_compress_string != NULL &&
           dll.rle_compress_string != NULL && dll.rle_decompress_string != NULL;
}

#if defined(__i386__)
/* ---- Calls with a stack-balance check -------------------------------------- */

/*
 * Bytes that the last call left on the stack: 0 when the callee removed its
 * arguments, as __stdcall requires; the size of the arguments when it did not.
 * The stack pointer is read right before and right after the call; the calls
 * sit in functions of their own, which restore the stack from the frame
 * pointer, so a wrong convention shows here and does not crash the host.
 */
static intptr_t stack_left;

#define READ_STACK_POINTER(var) __asm__ __volatile__("movl %%esp, %0" : "=r"(var))

static __attribute__((noinline)) int32_t CallCopyOut(CopyOutFunction fn, int32_t ignored, uint8_t *destination) {
    uintptr_t before, after;
    READ_STACK_POINTER(before);
    int32_t result = fn(ignored, destination);
    READ_STACK_POINTER(after);
    stack_left = (intptr_t)(before - after);
    return result;
}

static __attribute__((noinline)) int32_t CallRle(RleFunction fn, int32_t length, const uint8_t *bytes) {
    uintptr_t before, after;
    READ_STACK_POINTER(before);
    int32_t result = fn(length, bytes);
    READ_STACK_POINTER(after);
    stack_left = (intptr_t)(before - after);
    return result;
}

static __attribute__((noinline)) void CallPack(PackFunction fn, const HuffmanTreeCodeStruct *table,
                                               int32_t length, const uint8_t *bytes, int32_t ignored,
                                               uint8_t *packed) {
    uintptr_t before, after;
    READ_STACK_POINTER(before);
    fn(table, length, bytes, ignored, packed);
    READ_STACK_POINTER(after);
    stack_left = (intptr_t)(before - after);
}

static void ExpectBalanced(const char *function) {
    if (stack_left != 0) {
        ++failures;
        fprintf(stderr, "[%s] %s left %d bytes on the stack: not __stdcall\n", current_case, function,
                (int)stack_left);
    }
    ++checks;
}

#else
/* x64: the caller owns the stack, so the calls are plain ones. */
static int32_t CallCopyOut(CopyOutFunction fn, int32_t ignored, uint8_t *destination) {
    return fn(ignored, destination);
}
static int32_t CallRle(RleFunction fn, int32_t length, const uint8_t *bytes) { return fn(length, bytes); }
static void CallPack(PackFunction fn, const HuffmanTreeCodeStruct *table, int32_t length, const uint8_t *bytes,
                     int32_t ignored, uint8_t *packed) {
    fn(table, length, bytes, ignored, packed);
}
static void ExpectBalanced(const char *function) { (void)function; }
#endif

static const uint8_t kUntouched = 0xCD;

/* Copies the result buffer out into `room` bytes filled with kUntouched. */
static Bytes CopyOut(int32_t ignored, int32_t room) {
    Bytes out = NewBytes(room, kUntouched);
    CHECK(CallCopyOut(dll.get_compression_byte_string, ignored, out.data) == 1);
    ExpectBalanced("GetCompressionByteString");
    return out;
}

/* Copies the `n` bytes of the result buffer out and checks that the copy
 * writes nothing beyond them. */
static Bytes Fetch(int32_t n) {
    Bytes out = CopyOut(0, n + 16);
    for (int32_t i = n; i < n + 16; ++i) {
        if (!CHECK(out.data[i] == kUntouched)) break;
    }
    out.size = n;
    return out;
}

static int32_t Compress(Bytes data) {
    int32_t n = CallRle(dll.rle_compress_string, data.size, data.data);
    ExpectBalanced("RLE_CompressString");
    return n;
}

static int32_t Decompress(Bytes string) {
    int32_t n = CallRle(dll.rle_decompress_string, string.size, string.data);
    ExpectBalanced("RLE_DecompressString");
    return n;
}

static void Pack(const HuffmanTreeCodeStruct *table, Bytes data, uint8_t *packed) {
    CallPack(dll.huffman_compress_string, table, data.size, data.data, 0, packed);
    ExpectBalanced("Huffman_CompressString");
}

#if defined(__i386__)
/* A wrong convention must be seen: a __cdecl function, called through a
 * __stdcall pointer, leaves its 8 bytes of arguments on the stack. */
static int32_t __cdecl KeepsItsArguments(int32_t length, const uint8_t *bytes) {
    (void)bytes;
    return length;
}

static void TestBalanceCheckSeesAWrongConvention(void) {
    current_case = "stack-balance check";
    CHECK(CallRle((RleFunction)(AnyFunction)KeepsItsArguments, 7, NULL) == 7);
    CHECK(stack_left == 8);
}

/* ---- Calls with the stack off 16-byte alignment ----------------------------- */

/*
 * CallAtAlignment(fn, args, argc, entry_offset, &left) calls fn as a __stdcall
 * caller does, pushing args[argc - 1] first, so that the stack pointer at fn's
 * entry is entry_offset modulo 16 (12 is what a 16-byte aligned caller gives).
 * It returns fn's EAX, stores in *left the bytes that fn left on the stack,
 * and restores its own stack, whatever fn did.
 *
 * ReportEntryStack is a two-argument __stdcall function that returns its
 * stack pointer at entry: it shows that the alignment is the one asked for.
 */
uint32_t CallAtAlignment(AnyFunction fn, const uint32_t *args, int32_t argc, int32_t entry_offset, int32_t *left);
uint32_t __stdcall ReportEntryStack(uint32_t a, uint32_t b);
__asm__(
    ".text\n"
    ".globl _CallAtAlignment\n"
    "_CallAtAlignment:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %esi\n"        /* args */
    "    movl 16(%ebp), %ecx\n"        /* argc */
    "    movl 20(%ebp), %edx\n"        /* entry_offset */
    "    leal 4(%edx,%ecx,4), %edx\n"  /* the arguments and the return address */
    "    andl $15, %edx\n"             /* lie between the base and the entry */
    "    movl %esp, %ebx\n"
    "    andl $-16, %ebx\n"
    "    subl $16, %ebx\n"
    "    addl %edx, %ebx\n"            /* ebx: the base, below all of ours */
    "    movl %ebx, %esp\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %ebx, %ecx\n"
    "    subl %esp, %ecx\n"            /* what the callee left */
    "    movl 24(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    ".globl _ReportEntryStack@8\n"
    "_ReportEntryStack@8:\n"
    "    movl %esp, %eax\n"
    "    ret $8\n");

static uint32_t CallAligned(AnyFunction fn, const uint32_t *args, int32_t argc, int32_t entry_offset,
                            const char *function) {
    int32_t left = -1;
    uint32_t result = CallAtAlignment(fn, args, argc, entry_offset, &left);
    if (left != 0) {
        ++failures;
        fprintf(stderr, "[%s] %s at stack offset %d left %d bytes on the stack\n", current_case, function,
                (int)entry_offset, (int)left);
    }
    ++checks;
    return result;
}

static void TestAlignmentThunkSelfCheck(void) {
    current_case = "alignment thunk";
    const uint32_t args[2] = {0, 0};
    for (int32_t offset = 0; offset < 16; offset += 4) {
        uint32_t entry = CallAligned((AnyFunction)ReportEntryStack, args, 2, offset, "ReportEntryStack");
        CHECK(entry % 16 == (uint32_t)offset);
    }
    int32_t left = -1;
    CallAtAlignment((AnyFunction)KeepsItsArguments, args, 2, 12, &left);
    CHECK(left == 8);
}
#endif

/* ---- The run-length format ---------------------------------------------- */

/* The worked examples, shared with the Linux tests (tests/worked_examples.inc):
 * data and its RLE byte string, header first, where both directions must
 * hold, and strings that only the decoder meets. */
static const struct {
    const char *name;
    const char *data;
    const char *string;
} kEncodings[] = {
#define TOLVARIN_RLE_ENCODES(name, data, string) {name, data, string},
#include "worked_examples.inc"
#undef TOLVARIN_RLE_ENCODES
};

static const struct {
    const char *name;
    const char *string;
    const char *data;
} kDecodings[] = {
#define TOLVARIN_RLE_DECODES(name, string, data) {name, string, data},
#include "worked_examples.inc"
#undef TOLVARIN_RLE_DECODES
};

/* Decoding `string` gives `data`, and the result buffer holds exactly it. */
static void ExpectDecodes(Bytes string, Bytes data) {
    if (CHECK(Decompress(string) == data.size)) {
        Bytes back = Fetch(data.size);
        CHECK(SameBytes(back, data));
        FreeBytes(&back);
    }
}

static void TestWorkedExamples(void) {
    for (size_t i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i) {
        current_case = kEncodings[i].name;
        Bytes data = ParseBytes(kEncodings[i].data);
        Bytes string = ParseBytes(kEncodings[i].string);
        int32_t n = Compress(data);
        if (CHECK(n == string.size)) {
            Bytes out = Fetch(n);
            CHECK(SameBytes(out, string));
            FreeBytes(&out);
        }
        ExpectDecodes(string, data);
        FreeBytes(&data);
        FreeBytes(&string);
    }
    for (size_t i = 0; i < sizeof kDecodings / sizeof kDecodings[0]; ++i) {
        current_case = kDecodings[i].name;
        Bytes string = ParseBytes(kDecodings[i].string);
        Bytes data = ParseBytes(kDecodings[i].data);
        ExpectDecodes(string, data);
        FreeBytes(&data);
        FreeBytes(&string);
    }
}

/* ---- Huffman packing ------------------------------------------------------ */

/* A table of 256 entries without codes. */
static HuffmanTreeCodeStruct *NewTable(void) {
    HuffmanTreeCodeStruct *table = (HuffmanTreeCodeStruct *)calloc(256, sizeof *table);
    if (table == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return table;
}

/* Gives `value` the code of the elements in `text`, "0 1 1" for example. */
static void SetCode(HuffmanTreeCodeStruct *table, uint8_t value, const char *text) {
    HuffmanTreeCodeStruct *entry = &table[value];
    char *end;
    entry->CodeLength = 0;
    for (long element = strtol(text, &end, 10); end != text; element = strtol(text, &end, 10)) {
        entry->CodeArray[entry->CodeLength++] = (int8_t)element;
        text = end;
    }
}

/* The codes 0 1 for 41, 1 1 0 for 42 and 1 1 1 for 43. */
static HuffmanTreeCodeStruct *WorkedExampleTable(void) {
    HuffmanTreeCodeStruct *table = NewTable();
    SetCode(table, 0x41, "0 1");
    SetCode(table, 0x42, "1 1 0");
    SetCode(table, 0x43, "1 1 1");
    return table;
}

/* Packs `data` into `cleared` zero bytes followed by kUntouched ones, and
 * checks that the packing wrote nothing beyond the zero bytes. */
static Bytes PackInto(const HuffmanTreeCodeStruct *table, Bytes data, int32_t cleared) {
    Bytes packed = NewBytes(cleared + 16, kUntouched);
    memset(packed.data, 0, (size_t)cleared);
    Pack(table, data, packed.data);
    for (int32_t i = cleared; i < cleared + 16; ++i) {
        if (!CHECK(packed.data[i] == kUntouched)) break;
    }
    packed.size = cleared;
    return packed;
}

/* A table in the code notation of worked_examples.inc: "41: 0 1; 5A/0: 1 1 1;
 * 42: 1*256", a byte value in hex, an optional CodeLength, the elements. */
static HuffmanTreeCodeStruct *TableFromNotation(const char *text) {
    HuffmanTreeCodeStruct *table = NewTable();
    const char *p = text;
    while (*p != '\0') {
        char *end;
        unsigned long value = strtoul(p, &end, 16);
        if (end == p) break;
        HuffmanTreeCodeStruct *entry = &table[value & 0xFF];
        int has_length = *end == '/';
        long length = has_length ? strtol(end + 1, &end, 10) : 0;
        p = end + 1; /* past the ':' */
        int32_t count = 0;
        while (*p != '\0' && *p != ';') {
            long element = strtol(p, &end, 10);
            if (end == p) {
                ++p;
                continue;
            }
            long times = 1;
            if (*end == '*') times = strtol(end + 1, &end, 10);
            for (long k = 0; k < times && count < 256; ++k) entry->CodeArray[count++] = (int8_t)element;
            p = end;
        }
        entry->CodeLength = has_length ? (int32_t)length : count;
        if (*p == ';') ++p;
    }
    return table;
}

static void TestHuffmanWorkedExamples(void) {
    static const struct {
        const char *name;
        const char *codes;
        const char *input;
        const char *before;
        const char *after;
    } kPackings[] = {
#define TOLVARIN_HUFFMAN_PACKS(name, codes, input, before, after) {name, codes, input, before, after},
#include "worked_examples.inc"
#undef TOLVARIN_HUFFMAN_PACKS
    };
    for (size_t i = 0; i < sizeof kPackings / sizeof kPackings[0]; ++i) {
        current_case = kPackings[i].name;
        HuffmanTreeCodeStruct *table = TableFromNotation(kPackings[i].codes);
        Bytes data = ParseBytes(kPackings[i].input);
        Bytes before = ParseBytes(kPackings[i].before);
        Bytes after = ParseBytes(kPackings[i].after);
        /* The output as the row gives it, then kUntouched bytes that must stay. */
        Bytes packed = NewBytes(before.size + 16, kUntouched);
        memcpy(packed.data, before.data, (size_t)before.size);
        Pack(table, data, packed.data);
        for (int32_t k = before.size; k < before.size + 16; ++k) {
            if (!CHECK(packed.data[k] == kUntouched)) break;
        }
        packed.size = before.size;
        CHECK(SameBytes(packed, after));
        FreeBytes(&packed);
        FreeBytes(&after);
        FreeBytes(&before);
        FreeBytes(&data);
        free(table);
    }
}

/*
 * Runs `call` with the C runtime's standard error going to a file, and returns
 * what was written there (at most size - 1 bytes). The DLL's assertion report
 * writes to the same standard error as this program: both use msvcrt.dll.
 */
static void CaptureStandardError(void (*call)(void *), void *context, char *text, int size) {
    char folder[MAX_PATH], path[MAX_PATH];
    text[0] = '\0';
    if (!CHECK(GetTempPathA(sizeof folder, folder) != 0 && GetTempFileNameA(folder, "tvh", 0, path) != 0)) return;
    int file = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC);
    if (CHECK(file >= 0)) {
        fflush(stderr);
        int saved = _dup(2);
        _dup2(file, 2);
        call(context);
        fflush(stderr);
        _dup2(saved, 2);
        _close(saved);
        _lseek(file, 0, SEEK_SET);
        int n = _read(file, text, (unsigned)size - 1);
        text[n > 0 ? n : 0] = '\0';
        _close(file);
    }
    DeleteFileA(path);
}

static int CountOccurrences(const char *text, const char *part) {
    int count = 0;
    for (const char *at = strstr(text, part); at != NULL; at = strstr(at + 1, part)) ++count;
    return count;
}

typedef struct PackCall {
    const HuffmanTreeCodeStruct *table;
    Bytes data;
    Bytes packed;
} PackCall;

static void RunPackCall(void *context) {
    PackCall *call = (PackCall *)context;
    call->packed = PackInto(call->table, call->data, 1);
}

/* An element of 20 is reported once for every byte that uses it; the report
 * returns, and the packing goes on with the element as it stands. */
static void TestHuffmanReportsAnElementOf20(void) {
    current_case = "Huffman code element of 20";
    HuffmanTreeCodeStruct *table = NewTable();
    SetCode(table, 0x41, "0 20");
    PackCall call = {table, ParseBytes("41 41 41"), {NULL, 0}};
    static char report[4096];
    CaptureStandardError(RunPackCall, &call, report, sizeof report);
    /* Bits 2, 4 and 6 carry 20: 20 * 0x40, 20 * 0x10 and 20 * 0x04, each cut to
     * eight bits, ORed: 00 | 40 | 50. */
    CHECK(call.packed.data[0] == 0x50);
    CHECK(CountOccurrences(report, "HuffmanTreeCodeStructArray[ByteString[Temp1]].CodeArray[Temp2] < 20") == 3);
    /* The file as hosts are told to look for it: from the project's root. */
    CHECK(strncmp(report, "tolvarin/huffman/huffman_packer.cpp(", 36) == 0);
    CHECK(CountOccurrences(report, "tolvarin/huffman/huffman_packer.cpp(") == 3);
    FreeBytes(&call.packed);
    FreeBytes(&call.data);
    free(table);
}

#if defined(__i386__)
/* ---- Every export on a misaligned stack ------------------------------------ */

/* Some 32-bit hosts keep the stack aligned to 4 bytes only: every export must
 * work whatever the alignment at its entry. */
static void TestExportsOnAMisalignedStack(void) {
    current_case = "misaligned stack";
    /* Runs and single bytes, so that the encoder's scan does real work. */
    Bytes data = NewBytes(3000, 0);
    for (int32_t i = 0; i < data.size; ++i) data.data[i] = (uint8_t)((i / 37) % 5 == 0 ? i * 7 : i / 37);
    int32_t expected = Compress(data);
    Bytes compressed = Fetch(expected);
    HuffmanTreeCodeStruct *table = WorkedExampleTable();
    Bytes pack_data = ParseBytes("41 42 41 43");
    /* Long enough for the packer's group loops, which keep vector values. */
    Bytes long_data = NewBytes(2000, 0);
    int32_t long_bits = 0;
    for (int32_t i = 0; i < long_data.size; ++i) {
        long_data.data[i] = (uint8_t)(0x41 + i * 7 / 3 % 3);
        long_bits += long_data.data[i] == 0x41 ? 2 : 3;
    }
    Bytes long_packed = PackInto(table, long_data, (long_bits + 7) / 8);
    for (int32_t offset = 0; offset < 16; offset += 4) {
        const uint32_t compress_args[2] = {(uint32_t)data.size, (uint32_t)(uintptr_t)data.data};
        CHECK((int32_t)CallAligned((AnyFunction)dll.rle_compress_string, compress_args, 2, offset,
                                   "RLE_CompressString") == expected);
        Bytes out = NewBytes(expected, 0);
        const uint32_t copy_args[2] = {0, (uint32_t)(uintptr_t)out.data};
        CHECK(CallAligned((AnyFunction)dll.get_compression_byte_string, copy_args, 2, offset,
                          "GetCompressionByteString") == 1);
        CHECK(SameBytes(out, compressed));

        const uint32_t decompress_args[2] = {(uint32_t)compressed.size, (uint32_t)(uintptr_t)compressed.data};
        CHECK((int32_t)CallAligned((AnyFunction)dll.rle_decompress_string, decompress_args, 2, offset,
                                   "RLE_DecompressString") == data.size);
        Bytes back = Fetch(data.size);
        CHECK(SameBytes(back, data));

        uint8_t packed[2] = {0, 0};
        const uint32_t pack_args[5] = {(uint32_t)(uintptr_t)table, 4, (uint32_t)(uintptr_t)pack_data.data, 0,
                                       (uint32_t)(uintptr_t)packed};
        CallAligned((AnyFunction)dll.huffman_compress_string, pack_args, 5, offset, "Huffman_CompressString");
        CHECK(packed[0] == 0x73 && packed[1] == 0xC0);
        Bytes long_again = NewBytes(long_packed.size, 0);
        const uint32_t long_args[5] = {(uint32_t)(uintptr_t)table, (uint32_t)long_data.size,
                                       (uint32_t)(uintptr_t)long_data.data, 0, (uint32_t)(uintptr_t)long_again.data};
        CallAligned((AnyFunction)dll.huffman_compress_string, long_args, 5, offset, "Huffman_CompressString");
        CHECK(SameBytes(long_again, long_packed));
        FreeBytes(&long_again);
        FreeBytes(&out);
        FreeBytes(&back);
    }
    FreeBytes(&data);
    FreeBytes(&compressed);
    FreeBytes(&pack_data);
    FreeBytes(&long_data);
    FreeBytes(&long_packed);
    free(table);
}
#endif

#if defined(__x86_64__)
/* ---- Registers that an x64 callee keeps ------------------------------------- */

/*
 * The x64 convention makes the callee keep RBX, RBP, RDI, RSI, R12 to R15 and
 * the low halves of XMM6 to XMM15 (code in the convention of other systems
 * may use them freely). CallKeepingRegisters(fn, args, &changed) calls fn
 * with the five 64-bit args (four in registers, the fifth on the stack) and
 * those registers set to known values, returns fn's RAX and stores in changed
 * one bit for each register that fn did not give back as it was: bits 0 to 7
 * the integer registers in the order above, bits 8 to 17 XMM6 to XMM15. Its
 * own registers are restored whatever fn did.
 *
 * ChangesRegisters is a function that changes RBX, RSI and XMM7: it shows that
 * the check sees it.
 */
uint64_t CallKeepingRegisters(AnyFunction fn, const uint64_t *args, uint32_t *changed);
void ChangesRegisters(void);
__asm__(
    ".text\n"
    ".globl CallKeepingRegisters\n"
    "CallKeepingRegisters:\n"
    "    pushq %rbp\n"
    "    pushq %rbx\n"
    "    pushq %rdi\n"
    "    pushq %rsi\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    /* 16-byte aligned below: the shadow space and the fifth argument at
     * 0 to 39, the saved XMM6 to XMM15 at 48 to 207, changed at 208, fn at 216. */
    "    subq $232, %rsp\n"
    "    movdqu %xmm6, 48(%rsp)\n"
    "    movdqu %xmm7, 64(%rsp)\n"
    "    movdqu %xmm8, 80(%rsp)\n"
    "    movdqu %xmm9, 96(%rsp)\n"
    "    movdqu %xmm10, 112(%rsp)\n"
    "    movdqu %xmm11, 128(%rsp)\n"
    "    movdqu %xmm12, 144(%rsp)\n"
    "    movdqu %xmm13, 160(%rsp)\n"
    "    movdqu %xmm14, 176(%rsp)\n"
    "    movdqu %xmm15, 192(%rsp)\n"
    "    movq %r8, 208(%rsp)\n"
    "    movq %rcx, 216(%rsp)\n"
    "    movq %rdx, %rax\n"
    "    movq 32(%rax), %r10\n"
    "    movq %r10, 32(%rsp)\n"
    "    movq 0(%rax), %rcx\n"
    "    movq 8(%rax), %rdx\n"
    "    movq 16(%rax), %r8\n"
    "    movq 24(%rax), %r9\n"
    "    movabsq $0x0123456789ABCDEF, %rbx\n"
    "    movabsq $0x1032547698BADCFE, %rbp\n"
    "    movabsq $0x2301674589EFCDAB, %rdi\n"
    "    movabsq $0x32107654BA98FEDC, %rsi\n"
    "    movabsq $0x4567012389ABCDEF, %r12\n"
    "    movabsq $0x54761032BA98DCFE, %r13\n"
    "    movabsq $0x67452301EFCDAB89, %r14\n"
    "    movabsq $0x76543210FEDCBA98, %r15\n"
    "    movabsq $0xA6A6A6A6B6B6B6B6, %r10\n    movq %r10, %xmm6\n    punpcklqdq %xmm6, %xmm6\n"
    "    movabsq $0xA7A7A7A7B7B7B7B7, %r10\n    movq %r10, %xmm7\n    punpcklqdq %xmm7, %xmm7\n"
    "    movabsq $0xA8A8A8A8B8B8B8B8, %r10\n    movq %r10, %xmm8\n    punpcklqdq %xmm8, %xmm8\n"
    "    movabsq $0xA9A9A9A9B9B9B9B9, %r10\n    movq %r10, %xmm9\n    punpcklqdq %xmm9, %xmm9\n"
    "    movabsq $0xAAAAAAAABABABABA, %r10\n    movq %r10, %xmm10\n    punpcklqdq %xmm10, %xmm10\n"
    "    movabsq $0xABABABABBBBBBBBB, %r10\n    movq %r10, %xmm11\n    punpcklqdq %xmm11, %xmm11\n"
    "    movabsq $0xACACACACBCBCBCBC, %r10\n    movq %r10, %xmm12\n    punpcklqdq %xmm12, %xmm12\n"
    "    movabsq $0xADADADADBDBDBDBD, %r10\n    movq %r10, %xmm13\n    punpcklqdq %xmm13, %xmm13\n"
    "    movabsq $0xAEAEAEAEBEBEBEBE, %r10\n    movq %r10, %xmm14\n    punpcklqdq %xmm14, %xmm14\n"
    "    movabsq $0xAFAFAFAFBFBFBFBF, %r10\n    movq %r10, %xmm15\n    punpcklqdq %xmm15, %xmm15\n"
    "    call *216(%rsp)\n"
    "    xorl %r11d, %r11d\n"
    "    movabsq $0x0123456789ABCDEF, %r10\n    cmpq %r10, %rbx\n    je 1f\n    orl $1, %r11d\n1:\n"
    "    movabsq $0x1032547698BADCFE, %r10\n    cmpq %r10, %rbp\n    je 1f\n    orl $2, %r11d\n1:\n"
    "    movabsq $0x2301674589EFCDAB, %r10\n    cmpq %r10, %rdi\n    je 1f\n    orl $4, %r11d\n1:\n"
    "    movabsq $0x32107654BA98FEDC, %r10\n    cmpq %r10, %rsi\n    je 1f\n    orl $8, %r11d\n1:\n"
    "    movabsq $0x4567012389ABCDEF, %r10\n    cmpq %r10, %r12\n    je 1f\n    orl $16, %r11d\n1:\n"
    "    movabsq $0x54761032BA98DCFE, %r10\n    cmpq %r10, %r13\n    je 1f\n    orl $32, %r11d\n1:\n"
    "    movabsq $0x67452301EFCDAB89, %r10\n    cmpq %r10, %r14\n    je 1f\n    orl $64, %r11d\n1:\n"
    "    movabsq $0x76543210FEDCBA98, %r10\n    cmpq %r10, %r15\n    je 1f\n    orl $128, %r11d\n1:\n"
    "    movabsq $0xA6A6A6A6B6B6B6B6, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm6, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $256, %r11d\n1:\n"
    "    movabsq $0xA7A7A7A7B7B7B7B7, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm7, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $512, %r11d\n1:\n"
    "    movabsq $0xA8A8A8A8B8B8B8B8, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm8, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $1024, %r11d\n1:\n"
    "    movabsq $0xA9A9A9A9B9B9B9B9, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm9, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $2048, %r11d\n1:\n"
    "    movabsq $0xAAAAAAAABABABABA, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm10, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $4096, %r11d\n1:\n"
    "    movabsq $0xABABABABBBBBBBBB, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm11, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $8192, %r11d\n1:\n"
    "    movabsq $0xACACACACBCBCBCBC, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm12, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $16384, %r11d\n1:\n"
    "    movabsq $0xADADADADBDBDBDBD, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm13, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $32768, %r11d\n1:\n"
    "    movabsq $0xAEAEAEAEBEBEBEBE, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm14, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $65536, %r11d\n1:\n"
    "    movabsq $0xAFAFAFAFBFBFBFBF, %r10\n    movq %r10, %xmm0\n    punpcklqdq %xmm0, %xmm0\n    pcmpeqb %xmm15, %xmm0\n    pmovmskb %xmm0, %r10d\n    cmpl $0xFFFF, %r10d\n    je 1f\n    orl $131072, %r11d\n1:\n"
    "    movq 208(%rsp), %r10\n"
    "    movl %r11d, (%r10)\n"
    "    movdqu 48(%rsp), %xmm6\n"
    "    movdqu 64(%rsp), %xmm7\n"
    "    movdqu 80(%rsp), %xmm8\n"
    "    movdqu 96(%rsp), %xmm9\n"
    "    movdqu 112(%rsp), %xmm10\n"
    "    movdqu 128(%rsp), %xmm11\n"
    "    movdqu 144(%rsp), %xmm12\n"
    "    movdqu 160(%rsp), %xmm13\n"
    "    movdqu 176(%rsp), %xmm14\n"
    "    movdqu 192(%rsp), %xmm15\n"
    "    addq $232, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rsi\n"
    "    popq %rdi\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    ".globl ChangesRegisters\n"
    "ChangesRegisters:\n"
    "    xorl %ebx, %ebx\n"
    "    xorl %esi, %esi\n"
    "    xorps %xmm7, %xmm7\n"
    "    ret\n");

static uint64_t CallKeeping(AnyFunction fn, const uint64_t *args, const char *function) {
    uint32_t changed = 0xFFFFFFFFu;
    uint64_t result = CallKeepingRegisters(fn, args, &changed);
    if (changed != 0) {
        ++failures;
        fprintf(stderr, "[%s] %s changed registers it must keep (mask 0x%05lx)\n", current_case, function,
                (unsigned long)changed);
    }
    ++checks;
    return result;
}

static void TestRegisterCheckSeesAChange(void) {
    current_case = "register check";
    const uint64_t args[5] = {0, 0, 0, 0, 0};
    uint32_t changed = 0xFFFFFFFFu;
    CallKeepingRegisters((AnyFunction)ChangesRegisters, args, &changed);
    CHECK(changed == (1u << 0 | 1u << 3 | 1u << 9)); /* RBX, RSI, XMM7 */
}

/* Every export keeps the registers, on data long enough for the wide loops. */
static void TestExportsKeepRegisters(void) {
    current_case = "registers kept";
    Bytes data = NewBytes(20000, 0);
    for (int32_t i = 0; i < data.size; ++i) data.data[i] = (uint8_t)((i / 61) % 3 == 0 ? i * 13 : i / 61);
    int32_t expected = Compress(data);
    Bytes compressed = Fetch(expected);
    HuffmanTreeCodeStruct *table = WorkedExampleTable();
    Bytes pack_data = NewBytes(3000, 0x41);
    for (int32_t i = 0; i < pack_data.size; i += 3) pack_data.data[i] = 0x43;

    const uint64_t compress_args[5] = {(uint64_t)data.size, (uint64_t)(uintptr_t)data.data, 0, 0, 0};
    CHECK((int32_t)CallKeeping((AnyFunction)dll.rle_compress_string, compress_args, "RLE_CompressString") ==
          expected);
    Bytes out = NewBytes(expected, 0);
    const uint64_t copy_args[5] = {0, (uint64_t)(uintptr_t)out.data, 0, 0, 0};
    CHECK((int32_t)CallKeeping((AnyFunction)dll.get_compression_byte_string, copy_args,
                               "GetCompressionByteString") == 1);
    CHECK(SameBytes(out, compressed));

    const uint64_t decompress_args[5] = {(uint64_t)compressed.size, (uint64_t)(uintptr_t)compressed.data, 0, 0, 0};
    CHECK((int32_t)CallKeeping((AnyFunction)dll.rle_decompress_string, decompress_args, "RLE_DecompressString") ==
          data.size);
    Bytes back = Fetch(data.size);
    CHECK(SameBytes(back, data));

    /* 1000 C (three bits) and 2000 A (two bits): 7000 bits. */
    Bytes packed = NewBytes(875, 0);
    Bytes expected_packed = PackInto(table, pack_data, 875);
    const uint64_t pack_args[5] = {(uint64_t)(uintptr_t)table, (uint64_t)pack_data.size,
                                   (uint64_t)(uintptr_t)pack_data.data, 0, (uint64_t)(uintptr_t)packed.data};
    CallKeeping((AnyFunction)dll.huffman_compress_string, pack_args, "Huffman_CompressString");
    CHECK(SameBytes(packed, expected_packed));

    FreeBytes(&data);
    FreeBytes(&compressed);
    FreeBytes(&out);
    FreeBytes(&back);
    FreeBytes(&pack_data);
    FreeBytes(&packed);
    FreeBytes(&expected_packed);
    free(table);
}
#endif

/* ---- The result-buffer protocol ------------------------------------------------ */

/* A copy of an empty result buffer writes nothing. */
static void ExpectEmptyResultBuffer(void) {
    Bytes out = Fetch(0);
    FreeBytes(&out);
}

/* The first call of the process: nothing to copy yet. */
static void TestFirstCopyIsEmpty(void) {
    current_case = "copy before any run-length operation";
    ExpectEmptyResultBuffer();
}

static void TestResultBufferProtocol(void) {
    current_case = "first argument ignored, copies repeat";
    Bytes data = ParseBytes("41*10 42 43");
    Bytes expected = ParseBytes("0C 00 00 00 00 41 00 08 42 43");
    CHECK(Compress(data) == expected.size);
    Bytes first = CopyOut(INT32_MIN, expected.size);
    Bytes second = CopyOut(12345, expected.size);
    CHECK(SameBytes(first, expected));
    CHECK(SameBytes(second, expected));
    FreeBytes(&first);
    FreeBytes(&second);

    current_case = "packing between a run-length operation and its copy";
    CHECK(Compress(data) == expected.size);
    HuffmanTreeCodeStruct *table = WorkedExampleTable();
    Bytes pack_data = ParseBytes("41 42 41 43");
    Bytes packed = PackInto(table, pack_data, 2);
    Bytes after_packing = CopyOut(0, expected.size);
    CHECK(SameBytes(after_packing, expected));
    FreeBytes(&packed);
    FreeBytes(&pack_data);
    FreeBytes(&after_packing);
    free(table);

    current_case = "empty string after a long one";
    Bytes long_data = NewBytes(5000, 0x33);
    Compress(long_data);
    Bytes empty = NewBytes(0, 0);
    CHECK(Compress(empty) == 5);
    Bytes out = Fetch(5); /* and nothing after the five bytes */
    CHECK(memcmp(out.data, "\0\0\0\0\0", 5) == 0);
    FreeBytes(&out);

    current_case = "empty decoding after a long one";
    Compress(long_data);
    Bytes empty_string = ParseBytes("00 00 00 00 00");
    CHECK(Decompress(empty_string) == 0);
    ExpectEmptyResultBuffer();

    current_case = "refused string empties the buffer";
    Compress(long_data);
    Bytes short_string = ParseBytes("01 00 00 00");
    CHECK(Decompress(short_string) == 0);
    ExpectEmptyResultBuffer();

    FreeBytes(&data);
    FreeBytes(&expected);
    FreeBytes(&long_data);
    FreeBytes(&empty);
    FreeBytes(&empty_string);
    FreeBytes(&short_string);
}

/* ---- Round trips ------------------------------------------------------------ */

static uint32_t random_state = 0x2545F491u;

static uint32_t NextRandom(void) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

/* Data of runs and single bytes over an alphabet of 1 to 256 values, so that
 * every kind of token and escape byte turns up. */
static Bytes RandomData(void) {
    int32_t size = (int32_t)(NextRandom() % 4000);
    uint32_t alphabet = 1 + NextRandom() % 256;
    uint32_t base = NextRandom() % 256;
    uint32_t longest_run = 1 + NextRandom() % 900;
    Bytes data = NewBytes(size, 0);
    for (int32_t at = 0; at < size;) {
        uint8_t value = (uint8_t)(base + NextRandom() % alphabet);
        int32_t run = NextRandom() % 3 == 0 ? (int32_t)(1 + NextRandom() % longest_run) : 1;
        for (; run > 0 && at < size; --run) data.data[at++] = value;
    }
    return data;
}

static void TestRoundTrips(void) {
    static char name[64];
    for (int i = 0; i < 400; ++i) {
        snprintf(name, sizeof name, "round trip %d", i);
        current_case = name;
        Bytes data = RandomData();
        int32_t n = Compress(data);
        if (!CHECK(n >= 5 && n <= data.size + 256 + 5)) {
            FreeBytes(&data);
            continue;
        }
        Bytes string = Fetch(n);
        ExpectDecodes(string, data);
        FreeBytes(&data);
        FreeBytes(&string);
    }
}

/* ---- The version resource ------------------------------------------------------ */

static void TestVersionResource(void) {
    current_case = "version resource";
    char path[MAX_PATH];
    CHECK(GetModuleFileNameA(dll.module, path, sizeof path) > 0);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (!CHECK(size > 0)) return;
    void *block = malloc(size);
    if (!CHECK(block != NULL && GetFileVersionInfoA(path, 0, size, block))) {
        free(block);
        return;
    }

    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    if (CHECK(VerQueryValueA(block, "\\", (void **)&fixed, &length) && length == sizeof *fixed)) {
        CHECK(fixed->dwSignature == 0xFEEF04BDu);
        CHECK(fixed->dwFileVersionMS == 0x00010000u && fixed->dwFileVersionLS == 0x00000001u);
        CHECK(fixed->dwProductVersionMS == 0x00010000u && fixed->dwProductVersionLS == 0x00000001u);
        CHECK(fixed->dwFileFlagsMask == 0x3Fu);
        CHECK(fixed->dwFileFlags == VS_FF_DEBUG);
        CHECK(fixed->dwFileOS == VOS__WINDOWS32);
        CHECK(fixed->dwFileType == VFT_DLL);
        CHECK(fixed->dwFileSubtype == 0);
    }

    WORD *translation = NULL;
    if (CHECK(VerQueryValueA(block, "\\VarFileInfo\\Translation", (void **)&translation, &length))) {
        CHECK(length == 2 * sizeof(WORD));
        CHECK(translation[0] == 0x0407 && translation[1] == 0x04B0);
    }

    static const struct {
        const char *name;
        const char *value;
    } kStrings[] = {
        {"CompanyName", ""},
        {"FileDescription", "tolvarin DLL"},
        {"FileVersion", "1, 0, 0, 1"},
        {"InternalName", "tolvarin"},
        {"OriginalFilename", "tolvarin.DLL"},
        {"ProductName", "tolvarin Dynamic Link Library"},
        {"ProductVersion", "1, 0, 0, 1"},
    };
    for (size_t i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
        char key[128];
        snprintf(key, sizeof key, "\\StringFileInfo\\040704b0\\%s", kStrings[i].name);
        current_case = key;
        const char *value = NULL;
        if (CHECK(VerQueryValueA(block, key, (void **)&value, &length))) {
            if (!CHECK(strcmp(value, kStrings[i].value) == 0)) fprintf(stderr, "  value: \"%s\"\n", value);
        }
    }
    free(block);
}

/* ---- Reloading -------------------------------------------------------------- */

/* A library loaded again starts afresh: its result buffer is empty. */
static void TestReloadStartsAfresh(void) {
    current_case = "reload";
    Bytes data = ParseBytes("41*100");
    CHECK(Compress(data) > 0);
    FreeBytes(&data);
    CHECK(FreeLibrary(dll.module));
    CHECK(GetModuleHandleA(kDllName) == NULL);
    if (!LoadDll()) return;
    current_case = "reload";
    ExpectEmptyResultBuffer();
}

/*
 * ctest runs this host once more per processor variant of the library's
 * code, forced by TOLVARIN_CPU; the DLL falls back silently where the
 * processor lacks the variant, so the host skips (exit status 77) instead of
 * testing another variant under its name.
 */
static int RequestedVariantIsMissing(void) {
    const char *requested = getenv("TOLVARIN_CPU");
    if (requested == NULL) return 0;
    __builtin_cpu_init();
    int missing = (strcmp(requested, "sse2") == 0 && !__builtin_cpu_supports("sse2")) ||
                  (strcmp(requested, "avx2") == 0 && !__builtin_cpu_supports("avx2"));
    if (missing) fprintf(stderr, "TOLVARIN_CPU=%s: this processor cannot run it; skipping\n", requested);
    return missing;
}

int main(void) {
    if (RequestedVariantIsMissing()) return 77;
    if (!LoadDll()) return 1;
    TestFirstCopyIsEmpty();
#if defined(__i386__)
    TestBalanceCheckSeesAWrongConvention();
    TestAlignmentThunkSelfCheck();
    TestExportsOnAMisalignedStack();
#endif
#if defined(__x86_64__)
    TestRegisterCheckSeesAChange();
    TestExportsKeepRegisters();
#endif
    TestWorkedExamples();
    TestResultBufferProtocol();
    TestHuffmanWorkedExamples();
    TestHuffmanReportsAnElementOf20();
    TestRoundTrips();
    TestVersionResource();
    TestReloadStartsAfresh();

    if (failures != 0) {
        fprintf(stderr, "dll host: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("dll host: all %d checks passed\n", checks);
    return 0;
}
