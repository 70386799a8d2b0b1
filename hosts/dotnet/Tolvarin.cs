// Declarations of tolvarin's four functions for .NET hosts (C#). Copy this
// file into the project. The same declarations serve tolvarin.dll on 32-bit
// and on 64-bit Windows, whichever the process runs as (the DLL must match
// the process's bitness), and libtolvarin.so on Linux under Mono or .NET:
// DllImport("tolvarin") finds tolvarin.dll or libtolvarin.so.
//
// The calling protocol of the run-length functions: call RLE_CompressString
// or RLE_DecompressString, whose result N is the number of bytes now in the
// library's one result buffer; give GetCompressionByteString an array of at
// least N bytes. The result buffer is shared by the whole process: a program
// with several threads holds one lock around each run-length call and its
// copy-out. Huffman_CompressString shares nothing and may run beside them.
using System.Runtime.InteropServices;

namespace Tolvarin
{
    // The code of one byte value, as the library lays it out: 260 bytes,
    // CodeLength (0 or below: no code) at offset 0, then one element per code
    // bit, 0 or 1, first bit first, at offset 4. Huffman_CompressString takes
    // 256 of them, entry b holding the code of byte value b; NewTable makes
    // such a table with every CodeArray allocated, as the marshaller needs.
    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    public struct HuffmanTreeCodeStruct
    {
        public int CodeLength;

        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
        public sbyte[] CodeArray;

        public static HuffmanTreeCodeStruct[] NewTable()
        {
            var table = new HuffmanTreeCodeStruct[256];
            for (int i = 0; i < table.Length; ++i)
            {
                table[i].CodeArray = new sbyte[256];
            }
            return table;
        }
    }

    public static class NativeMethods
    {
        private const string Library = "tolvarin";

        // Copies the result of the last run-length operation into
        // Destination, which holds at least that many bytes; returns 1. The
        // first argument is ignored.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int GetCompressionByteString(int Ignored, [Out] byte[] Destination);

        // Packs ByteStringLength bytes of ByteString with the codes of the
        // 256-entry table, ORing the bits into PackedByteString, which holds
        // ceil(T / 8) cleared bytes for T bits in all. The fourth argument is
        // ignored.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern void Huffman_CompressString([In] HuffmanTreeCodeStruct[] HuffmanTreeCodeStructArray,
                                                         int ByteStringLength, [In] byte[] ByteString, int Ignored,
                                                         [In, Out] byte[] PackedByteString);

        // Run-length compresses ByteStringLength bytes of ByteString into the
        // result buffer; returns the length of the result (5 or more; 0 when
        // the library runs out of memory).
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int RLE_CompressString(int ByteStringLength, [In] byte[] ByteString);

        // Decodes the run-length string of ByteStringLength bytes into the
        // result buffer; returns its decoded length, 0 for a string that the
        // library refuses.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int RLE_DecompressString(int ByteStringLength, [In] byte[] ByteString);
    }
}
