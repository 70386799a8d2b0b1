// A .NET host of the library through the declarations in
// hosts/dotnet/Tolvarin.cs, as a C# program uses them: the worked examples of
// the run-length format and of the Huffman packing (read from
// tests/worked_examples.inc, the table the other test programs include), the
// result-buffer protocol, round trips, and packing with a full table checked
// against a literal packer. It runs against libtolvarin.so under Mono; the
// marshalling of byte[] and of the table is the same as on Windows.
// Usage: mono tolvarin_dotnet_host.exe PATH/worked_examples.inc
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Tolvarin;

internal static class TolvarinHost
{
    private static int checks;
    private static int failures;
    private static string currentCase = "";

    private static bool Check(bool ok, string what)
    {
        ++checks;
        if (!ok)
        {
            ++failures;
            Console.Error.WriteLine("[{0}] check failed: {1}", currentCase, what);
        }
        return ok;
    }

    private static string Hex(byte[] bytes, int count)
    {
        var text = new StringBuilder();
        for (int i = 0; i < count && i < 48; ++i)
        {
            text.Append(bytes[i].ToString("X2")).Append(' ');
        }
        if (count > 48) text.Append("...");
        return text.ToString();
    }

    private static bool Same(byte[] actual, int count, byte[] expected, string what)
    {
        bool same = count == expected.Length;
        for (int i = 0; same && i < count; ++i) same = actual[i] == expected[i];
        if (!same) what += ": got " + Hex(actual, count) + ", expected " + Hex(expected, expected.Length);
        return Check(same, what);
    }

    // ---- The notations of worked_examples.inc --------------------------------

    // "41" is one byte, "41*300" 300 bytes 41, "02-FF" the values 02 to FF.
    private static byte[] ParseBytes(string text)
    {
        var bytes = new List<byte>();
        foreach (string item in text.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries))
        {
            string[] repeat = item.Split('*');
            string[] range = repeat[0].Split('-');
            int first = int.Parse(range[0], NumberStyles.HexNumber);
            int last = range.Length > 1 ? int.Parse(range[1], NumberStyles.HexNumber) : first;
            int count = repeat.Length > 1 ? int.Parse(repeat[1], CultureInfo.InvariantCulture) : 1;
            for (int v = first; v <= last; ++v)
            {
                for (int i = 0; i < count; ++i) bytes.Add((byte)v);
            }
        }
        return bytes.ToArray();
    }

    // "VV: elements; VV/L: elements": entry VV gets the elements (decimal,
    // "1*256" is 256 elements 1) and CodeLength their number, or L.
    private static HuffmanTreeCodeStruct[] ParseCodes(string text)
    {
        HuffmanTreeCodeStruct[] table = HuffmanTreeCodeStruct.NewTable();
        foreach (string entry in text.Split(new[] { ';' }, StringSplitOptions.RemoveEmptyEntries))
        {
            string[] parts = entry.Split(':');
            string[] head = parts[0].Trim().Split('/');
            int value = int.Parse(head[0], NumberStyles.HexNumber);
            int count = 0;
            foreach (string item in parts[1].Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            {
                string[] repeat = item.Split('*');
                int element = int.Parse(repeat[0], CultureInfo.InvariantCulture);
                int times = repeat.Length > 1 ? int.Parse(repeat[1], CultureInfo.InvariantCulture) : 1;
                for (int i = 0; i < times; ++i) table[value].CodeArray[count++] = (sbyte)element;
            }
            table[value].CodeLength = head.Length > 1 ? int.Parse(head[1], CultureInfo.InvariantCulture) : count;
        }
        return table;
    }

    // The rows of one macro, each at the start of a line:
    // NAME("arg", "arg", ...); adjacent string literals join, as in C.
    private static List<string[]> Rows(string source, string macro)
    {
        var rows = new List<string[]>();
        string start = "\n" + macro + "(";
        for (int at = source.IndexOf(start, StringComparison.Ordinal); at >= 0;
             at = source.IndexOf(start, at, StringComparison.Ordinal))
        {
            at += start.Length;
            var args = new List<string>();
            var arg = new StringBuilder();
            while (source[at] != ')')
            {
                char c = source[at++];
                if (c == '"')
                {
                    while (source[at] != '"') arg.Append(source[at++]);
                    ++at;
                }
                else if (c == ',')
                {
                    args.Add(arg.ToString());
                    arg.Clear();
                }
            }
            args.Add(arg.ToString());
            rows.Add(args.ToArray());
        }
        Check(rows.Count > 0, "rows of " + macro + " in the table");
        return rows;
    }

    // ---- The calls -----------------------------------------------------------

    private const byte Untouched = 0xCD;

    // Copies the n bytes of the result buffer out, and checks that nothing is
    // written after them.
    private static byte[] Fetch(int n)
    {
        var room = new byte[n + 16];
        for (int i = 0; i < room.Length; ++i) room[i] = Untouched;
        Check(NativeMethods.GetCompressionByteString(0, room) == 1, "GetCompressionByteString returns 1");
        for (int i = n; i < room.Length; ++i)
        {
            if (!Check(room[i] == Untouched, "nothing copied after the result")) break;
        }
        Array.Resize(ref room, n);
        return room;
    }

    private static void ExpectDecodes(byte[] text, byte[] data)
    {
        int n = NativeMethods.RLE_DecompressString(text.Length, text);
        if (Check(n == data.Length, "decoded length " + n + ", expected " + data.Length))
        {
            Same(Fetch(n), n, data, "decoded bytes");
        }
    }

    // Packs into `before` followed by guard bytes; returns the bytes of
    // `before`'s length after packing and checks the guard bytes.
    private static byte[] Pack(HuffmanTreeCodeStruct[] table, byte[] input, byte[] before)
    {
        var packed = new byte[before.Length + 16];
        for (int i = 0; i < packed.Length; ++i) packed[i] = i < before.Length ? before[i] : Untouched;
        NativeMethods.Huffman_CompressString(table, input.Length, input, 0, packed);
        for (int i = before.Length; i < packed.Length; ++i)
        {
            if (!Check(packed[i] == Untouched, "nothing packed after the output")) break;
        }
        Array.Resize(ref packed, before.Length);
        return packed;
    }

    // ---- The tests -----------------------------------------------------------

    private static void TestLayout()
    {
        currentCase = "HuffmanTreeCodeStruct layout";
        Check(Marshal.SizeOf(typeof(HuffmanTreeCodeStruct)) == 260, "260 bytes");
        Check(Marshal.OffsetOf(typeof(HuffmanTreeCodeStruct), "CodeArray").ToInt32() == 4, "CodeArray at offset 4");
    }

    private static void TestFirstCopyIsEmpty()
    {
        currentCase = "copy before any run-length operation";
        Fetch(0);
    }

    private static void TestWorkedExamples(string source)
    {
        foreach (string[] row in Rows(source, "TOLVARIN_RLE_ENCODES"))
        {
            currentCase = row[0];
            byte[] data = ParseBytes(row[1]), text = ParseBytes(row[2]);
            int n = NativeMethods.RLE_CompressString(data.Length, data);
            if (Check(n == text.Length, "compressed length " + n + ", expected " + text.Length))
            {
                Same(Fetch(n), n, text, "compressed bytes");
            }
            ExpectDecodes(text, data);
        }
        foreach (string[] row in Rows(source, "TOLVARIN_RLE_DECODES"))
        {
            currentCase = row[0];
            ExpectDecodes(ParseBytes(row[1]), ParseBytes(row[2]));
        }
        foreach (string[] row in Rows(source, "TOLVARIN_HUFFMAN_PACKS"))
        {
            currentCase = row[0];
            byte[] after = ParseBytes(row[4]);
            Same(Pack(ParseCodes(row[1]), ParseBytes(row[2]), ParseBytes(row[3])), after.Length, after, "packed bytes");
        }
    }

    private static void TestResultBufferProtocol()
    {
        currentCase = "refused string empties the buffer";
        byte[] data = ParseBytes("41*5000");
        Check(NativeMethods.RLE_CompressString(data.Length, data) > 0, "compressed");
        byte[] tooShort = ParseBytes("01 00 00 00");
        Check(NativeMethods.RLE_DecompressString(tooShort.Length, tooShort) == 0, "a 4-byte string is refused");
        Fetch(0);

        currentCase = "an empty array for an empty string";
        Check(NativeMethods.RLE_CompressString(0, new byte[0]) == 5, "5 header bytes");
        Same(Fetch(5), 5, ParseBytes("00 00 00 00 00"), "the header of an empty string");
    }

    private static uint randomState = 0x2545F491u;

    private static uint NextRandom()
    {
        randomState ^= randomState << 13;
        randomState ^= randomState >> 17;
        randomState ^= randomState << 5;
        return randomState;
    }

    private static void TestRoundTrips()
    {
        for (int round = 0; round < 200; ++round)
        {
            currentCase = "round trip " + round;
            var data = new byte[NextRandom() % 5000];
            uint alphabet = 1 + NextRandom() % 256, longest = 1 + NextRandom() % 900;
            for (int at = 0; at < data.Length;)
            {
                byte value = (byte)(NextRandom() % alphabet);
                uint run = NextRandom() % 3 == 0 ? 1 + NextRandom() % longest : 1;
                for (; run > 0 && at < data.Length; --run) data[at++] = value;
            }
            int n = NativeMethods.RLE_CompressString(data.Length, data);
            if (!Check(n >= 5 && n <= data.Length + 256 + 5, "compressed length " + n)) continue;
            ExpectDecodes(Fetch(n), data);
        }
    }

    // A code for every byte value, of 1 to 24 elements of 0 and 1, packs as
    // the literal loop below does: element i of a code at bit p sets bit
    // 7 - p % 8 of byte p / 8 when it is 1.
    private static void TestPackWithAFullTable()
    {
        currentCase = "packing with 256 codes";
        HuffmanTreeCodeStruct[] table = HuffmanTreeCodeStruct.NewTable();
        for (int v = 0; v < 256; ++v)
        {
            table[v].CodeLength = (int)(1 + NextRandom() % 24);
            for (int e = 0; e < table[v].CodeLength; ++e) table[v].CodeArray[e] = (sbyte)(NextRandom() % 2);
        }
        var input = new byte[3000];
        long bits = 0;
        for (int i = 0; i < input.Length; ++i)
        {
            input[i] = (byte)NextRandom();
            bits += table[input[i]].CodeLength;
        }
        var expected = new byte[(bits + 7) / 8];
        long p = 0;
        foreach (byte b in input)
        {
            for (int e = 0; e < table[b].CodeLength; ++e, ++p)
            {
                if (table[b].CodeArray[e] == 1) expected[p / 8] |= (byte)(0x80 >> (int)(p % 8));
            }
        }
        Same(Pack(table, input, new byte[expected.Length]), expected.Length, expected, "packed bytes");
    }

    private static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: tolvarin_dotnet_host.exe PATH/worked_examples.inc");
            return 2;
        }
        TestLayout();
        TestFirstCopyIsEmpty();
        TestWorkedExamples(File.ReadAllText(args[0]));
        TestResultBufferProtocol();
        TestRoundTrips();
        TestPackWithAFullTable();
        if (failures != 0)
        {
            Console.Error.WriteLine("dotnet host: {0} of {1} checks failed", failures, checks);
            return 1;
        }
        Console.WriteLine("dotnet host: all {0} checks passed", checks);
        return 0;
    }
}
