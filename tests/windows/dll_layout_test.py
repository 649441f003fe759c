"""The layout of wavedenoise.dll as the toolchain's objdump reads it: one
export, "_mexLibrary" at ordinal 1; one string-table resource, block 7,
language 1033, with strings 100 and 101 and the other fourteen empty; the
library imports its run-time from the host library.

usage: dll_layout_test.py OBJDUMP WAVEDENOISE_DLL
"""
import re
import subprocess
import sys
import unittest

OBJDUMP = DLL = None

STRINGS = {100: "MATLAB R11 native", 101: "not inlined"}


def objdump(*args):
    return subprocess.run([OBJDUMP, *args, DLL], check=True, capture_output=True, text=True).stdout


def section(text, start, stop):
    """The lines of text from the line matching start up to the first matching stop."""
    lines = text.splitlines()
    first = next(i for i, l in enumerate(lines) if re.search(start, l))
    rest = lines[first + 1:]
    last = next((i for i, l in enumerate(rest) if re.search(stop, l)), len(rest))
    return rest[:last]


def number(text, label):
    m = re.search(r"^\s*" + re.escape(label) + r"\s+([0-9a-fA-F]+)\s*$", text, re.M)
    if not m:
        raise AssertionError(f"objdump printed no '{label}' line")
    return int(m.group(1), 16)


def decode_string_block(data):
    """The sixteen strings of a string-table block: each a 16-bit length and
    that many UTF-16 code units."""
    strings, at = [], 0
    for _ in range(16):
        n = int.from_bytes(data[at:at + 2], "little")
        strings.append(data[at + 2:at + 2 + 2 * n].decode("utf-16-le"))
        at += 2 + 2 * n
    return strings, data[at:]


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.headers = objdump("-p")

    def test_one_export_mexlibrary_at_ordinal_1(self):
        edata = "\n".join(section(self.headers, r"^The Export Tables", r"^PE File Base Relocations|^The Function Table"))
        self.assertEqual(number(edata, "Ordinal Base"), 1)
        self.assertEqual(number(edata, "Export Address Table"), 1, "exports by ordinal")
        self.assertEqual(number(edata, "[Name Pointer/Ordinal] Table"), 1, "exports by name")
        self.assertRegex(edata, r"Name\s+[0-9a-f]+ wavedenoise\.dll")
        # The one entry of the address table is ordinal base + 0 = 1.
        addresses = [l for l in section(edata, r"^Export Address Table -- Ordinal Base", r"^\s*$") if l.strip()]
        self.assertEqual(len(addresses), 1, addresses)
        self.assertRegex(addresses[0], r"\[\s*0\] \+base\[\s*1\] [0-9a-f]+ Export RVA")
        names = [l.strip() for l in section(edata, r"^\[Ordinal/Name Pointer\] Table", r"^\s*$") if l.strip()]
        self.assertEqual(names, ["[   0] _mexLibrary"])

    def test_imports_its_run_time_from_the_host_library(self):
        imported = re.findall(r"DLL Name: (\S+)", self.headers)
        self.assertIn("wdhost.dll", imported)

    def test_string_table_block_7_language_1033(self):
        rsrc = section(self.headers, r"^The \.rsrc Resource Directory section", r"^\s*Resources start at offset")
        # Three levels: type, name (the block), language, then one leaf.
        tables = [l for l in rsrc if "Table:" in l]
        entries = [re.search(r"Entry: ID: (0x[0-9a-f]+)", l) for l in rsrc if "Entry:" in l]
        self.assertEqual(len(tables), 3, "\n".join(rsrc))
        for t in tables:
            self.assertIn("Num Names: 0, IDs: 1", t)
        self.assertEqual([int(e.group(1), 16) for e in entries], [6, 7, 1033])
        leaves = [re.search(r"Leaf: Addr: (0x[0-9a-f]+), Size: (0x[0-9a-f]+)", l) for l in rsrc if "Leaf:" in l]
        self.assertEqual(len(leaves), 1)
        address, size = int(leaves[0].group(1), 16), int(leaves[0].group(2), 16)

        # The leaf's bytes, from the section dump at image base + address.
        base = number(self.headers, "ImageBase")
        image = {}
        for line in objdump("-s", "-j", ".rsrc").splitlines():
            m = re.match(r"^ ([0-9a-f]{8}) ((?:[0-9a-f]{2,8} ){1,4})", line)
            if m:
                at = int(m.group(1), 16)
                for i, b in enumerate(bytes.fromhex(m.group(2).replace(" ", ""))):
                    image[at + i] = b
        data = bytes(image[base + address + i] for i in range(size))
        strings, rest = decode_string_block(data)
        self.assertEqual(rest.strip(b"\0"), b"", "bytes after the sixteenth string")
        for i, text in enumerate(strings):
            sid = (7 - 1) * 16 + i
            self.assertEqual(text, STRINGS.get(sid, ""), f"string {sid}")


class Decoder(unittest.TestCase):
    """The block decoder on a block built here, so that a fault in it cannot
    hide one in the library."""

    def test_decodes_lengths_and_texts(self):
        block = b"".join((len(s).to_bytes(2, "little") + s.encode("utf-16-le"))
                         for s in ["", "ab", "", "é€"] + [""] * 12)
        strings, rest = decode_string_block(block + b"\0\0")
        self.assertEqual(strings[:4], ["", "ab", "", "é€"])
        self.assertEqual(strings[4:], [""] * 12)
        self.assertEqual(rest, b"\0\0")


if __name__ == "__main__":
    OBJDUMP, DLL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
