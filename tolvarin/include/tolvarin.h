/*
 * tolvarin.h - the C interface of the tolvarin compression library.
 *
 * Four functions: run-length compression and decompression of byte strings
 * into one process-wide result buffer, a copy-out of that buffer, and Huffman
 * bit packing with caller-supplied codes.
 *
 * Calling protocol for the run-length operations:
 *   1. call RLE_CompressString or RLE_DecompressString; the result N is the
 *      number of bytes now in the result buffer;
 *   2. provide a buffer of at least N bytes;
 *   3. call GetCompressionByteString with it: N bytes are copied into it.
 * The bytes stay in the result buffer until the next run-length operation.
 * There is one result buffer per process and no lock: a host that calls from
 * several threads serialises the run-length operations and each 1-2-3
 * sequence. Huffman_CompressString shares no state and may run beside them.
 *
 * No function reports errors other than through its result; no exception
 * leaves the library.
 *
 * What the library promises, whatever the bytes, lengths and tables passed
 * (in brackets, what holds each promise in the tests and fuzzers):
 *   - It never reads past the length it is given: not past ByteStringLength
 *     bytes of ByteString (none when it is 0 or below), nor past the entry of
 *     the highest byte value packed in HuffmanTreeCodeStructArray [fuzz
 *     target c_boundary, whose inputs end at an inaccessible page;
 *     RleDecoderBadInput.BytesBeyondTheLengthAreNeverRead,
 *     HuffmanPackerBounds.TableMayEndAfterTheLastElementItUses].
 *   - It never writes past the result buffer, past the N bytes a copy-out
 *     owes, or past the ceil(T / 8) packed bytes [c_boundary, canary bytes
 *     after every destination and an inaccessible page for an empty copy;
 *     HuffmanPackerBounds.OutputIsTouchedOnlyUpToTheLastByteOfTheStream; every
 *     fuzz target under AddressSanitizer, its replays also as 32-bit code].
 *   - It never hands back bytes of an earlier result or of freed memory: a
 *     decoding that the body does not fill gives zeros [c_boundary, with a
 *     heap that moves the block on every resize;
 *     RleDecoderBadInput.ShortBodyLeavesZerosNotStaleBytes,
 *     ResultBuffer.ShortResultAfterLongCopiesOnlyTheShort].
 *   - The result of a run-length operation always equals the number of bytes
 *     now in the result buffer, and a copy-out gives exactly them, whatever
 *     came between [c_boundary, which copies out after every call and
 *     compares with a model built from the literal versions;
 *     ResultBuffer.HuffmanPackingBetweenOperationAndCopyLeavesItAlone].
 *   - Every failure gives 0 and an empty result buffer, and the next call
 *     works as usual [c_boundary, refusing resizes at chosen calls;
 *     FailingHeap.RefusedResizeGivesEmptyResultAndNextCallWorks,
 *     RleDecoderBadInput.RefusedStringsLeaveAnEmptyBuffer].
 * What stays the caller's duty: ByteString readable for ByteStringLength
 * bytes; a Destination of at least N bytes; a PackedByteString of
 * ceil(T / 8) cleared bytes and a table holding the entries of every byte
 * value packed; and one lock around each run-length operation together
 * with its copy-out when several threads call, Huffman_CompressString
 * outside it [Threads.CFunctionsUsedAsTheirContractSays, under
 * ThreadSanitizer in the tsan preset].
 */
#ifndef TOLVARIN_H
#define TOLVARIN_H

#include <stddef.h>
#include <stdint.h>

#include "tolvarin_version.h"

/*
 * TOLVARIN_API spells visibility and calling convention once. On 32-bit
 * Windows the functions use __stdcall (the callee pops its arguments), which
 * hosts such as Visual Basic require; the export names and ordinals come from
 * tolvarin.def alone. Elsewhere the convention is the platform's default and
 * the four functions are the only symbols the shared library makes visible.
 */
#if defined(_WIN32) && !defined(_WIN64)
#  define TOLVARIN_CALL __stdcall
#else
#  define TOLVARIN_CALL
#endif
#if defined(_WIN32)
#  define TOLVARIN_VISIBLE
#elif defined(__GNUC__)
#  define TOLVARIN_VISIBLE __attribute__((visibility("default")))
#else
#  define TOLVARIN_VISIBLE
#endif
#define TOLVARIN_API(type) TOLVARIN_VISIBLE type TOLVARIN_CALL

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The code of one byte value for Huffman_CompressString. Fixed layout of
 * 260 bytes: CodeLength (signed 32-bit, little-endian) at offset 0, then
 * CodeArray, one byte per code bit (0 or 1), first bit first, at offset 4.
 * A CodeLength of 0 or below gives the byte value no code: it adds no bits.
 * The host passes 256 of these, entry b holding the code of byte value b.
 */
typedef struct HuffmanTreeCodeStruct {
    int32_t CodeLength;
    int8_t CodeArray[256];
} HuffmanTreeCodeStruct;

/*
 * Copies the first N bytes of the result buffer to Destination, where N is
 * the result of the last run-length operation (0 before the first one), and
 * returns 1. The first argument is ignored. Nothing is copied, and Destination
 * is not touched, when N is 0.
 * REQUIRES: Destination holds at least N bytes.
 */
TOLVARIN_API(int32_t) GetCompressionByteString(int32_t Ignored, uint8_t *Destination);

/*
 * Packs ByteString into a bit stream, most significant bit first: each byte b
 * is replaced by the code in HuffmanTreeCodeStructArray[b], codes back to
 * back, with no header, filler or end marker. Bits are ORed into
 * PackedByteString; no bit is ever cleared, and no byte at or beyond
 * ceil(T / 8) is read or written. Only the entries of byte values that occur
 * in ByteString are read, so the table may end after the entry of the highest
 * one. A code element of 20 or more (as a signed 8-bit value) is reported
 * through the assertion report once per occurrence, and packing goes on; an
 * element e other than 0 and 1 ORs the low 8 bits of e times the mask of its
 * bit into that bit's byte. A CodeLength above 256 takes CodeLength bits, of
 * which the bits past the 256 stored elements are 0. The fourth argument is
 * ignored.
 * REQUIRES: PackedByteString holds ceil(T / 8) bytes, cleared, where T is the
 * sum of the CodeLength (below 1 counting 0) of every byte of ByteString.
 * A ByteStringLength of 0 or below packs nothing and reads nothing.
 */
TOLVARIN_API(void) Huffman_CompressString(const HuffmanTreeCodeStruct *HuffmanTreeCodeStructArray,
                                          int32_t ByteStringLength, const uint8_t *ByteString,
                                          int32_t Ignored, uint8_t *PackedByteString);

/*
 * Run-length compresses ByteStringLength bytes of ByteString into the result
 * buffer and returns the length of the RLE byte string written (5 header
 * bytes plus the body). A negative ByteStringLength is taken as 0. Returns 0,
 * and leaves the result buffer empty, when the result buffer cannot be grown
 * or the output could not be counted in 32 bits.
 * REQUIRES: ByteString holds ByteStringLength bytes (not read when 0).
 */
TOLVARIN_API(int32_t) RLE_CompressString(int32_t ByteStringLength, const uint8_t *ByteString);

/*
 * Decodes the RLE byte string of ByteStringLength bytes at ByteString into
 * the result buffer and returns its DecodedLength. Never reads past
 * ByteStringLength bytes nor writes past DecodedLength bytes. Returns 0, with
 * an empty result buffer, for a string shorter than 5 bytes, a negative
 * DecodedLength, a DecodedLength that the body could not produce (more than
 * 254 times its length), or a result buffer that cannot be grown. Decoded
 * bytes that the body does not provide are 0.
 * REQUIRES: ByteString holds ByteStringLength bytes.
 */
TOLVARIN_API(int32_t) RLE_DecompressString(int32_t ByteStringLength, const uint8_t *ByteString);

#ifdef __cplusplus
} /* extern "C" */
#endif

/*
 * The layout crosses the library boundary: pin it on every target, with the
 * language's static assertion where it has one (C11, C++11) and elsewhere
 * with an array type whose size is negative when the condition is false.
 * The alignment is checked where the language can name it; the library
 * itself is always compiled in such a mode.
 */
#if defined(__cplusplus) && __cplusplus >= 201103L
#  define TOLVARIN_STATIC_ASSERT(name, condition) static_assert(condition, #name)
#  define TOLVARIN_ALIGNOF alignof
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define TOLVARIN_STATIC_ASSERT(name, condition) _Static_assert(condition, #name)
#  define TOLVARIN_ALIGNOF _Alignof
#else
#  define TOLVARIN_STATIC_ASSERT(name, condition) typedef char tolvarin_assert_##name[(condition) ? 1 : -1]
#endif
TOLVARIN_STATIC_ASSERT(HuffmanTreeCodeStruct_is_260_bytes, sizeof(HuffmanTreeCodeStruct) == 260);
TOLVARIN_STATIC_ASSERT(CodeLength_at_offset_0, offsetof(HuffmanTreeCodeStruct, CodeLength) == 0);
TOLVARIN_STATIC_ASSERT(CodeArray_at_offset_4, offsetof(HuffmanTreeCodeStruct, CodeArray) == 4);
#ifdef TOLVARIN_ALIGNOF
TOLVARIN_STATIC_ASSERT(HuffmanTreeCodeStruct_aligned_to_4_bytes, TOLVARIN_ALIGNOF(HuffmanTreeCodeStruct) == 4);
#endif
#undef TOLVARIN_STATIC_ASSERT
#undef TOLVARIN_ALIGNOF

#endif /* TOLVARIN_H */
