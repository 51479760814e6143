"""A small reader and writer of DBF and memo file bytes for the tests, written from the file
layouts alone and independent of the engine: the expectation a file is compared with when no
Python library reads its format (dBase VII, Codebase, Clipper, HiPer-Six), or reads a part of it
wrongly.

Table layout: a 32-byte header (record count at 4, header size at 8, record size at 10, table
flags at 28, language driver at 29), then 32-byte field descriptors (name 0-10, type 11, offset
12-15, length 16, decimals 17, flags 18), the terminator 0x0D, and the records, each with a
deletion byte in front (Codebase: none), ended by 0x1A. dBase VII ("level 7", version & 7 == 4)
has a 68-byte header with the language driver name at 32 and 48-byte descriptors (name 0-31,
type 32, length 33, decimals 34, production index flag 37, autoincrement counter 42-45)."""

import datetime
import struct
from dataclasses import dataclass, field


# Reading ----------------------------------------------------------------------------------------

@dataclass
class Field:
    name: bytes
    type: str
    length: int
    decimals: int
    flags: int = 0
    offset: int = 0  # in the record, the deletion byte counted


@dataclass
class Table:
    version: int
    record_count: int
    header_size: int
    record_size: int
    table_flags: int
    driver: int
    driver_name: bytes
    fields: list = field(default_factory=list)
    records: list = field(default_factory=list)  # whole records, deletion byte included

    @property
    def level7(self):
        return is_level7(self.version)

    def values(self, record):
        """The bytes of every field of a record, in field order."""
        return [record[f.offset:f.offset + f.length] for f in self.fields]


def is_level7(version):
    return version & 0x07 == 0x04


def read_table(data, deletion_byte=True):
    """The header, field descriptors and records of a table file's bytes."""
    count, header_size, record_size = struct.unpack_from("<IHH", data, 4)
    level7 = is_level7(data[0])
    table = Table(version=data[0], record_count=count, header_size=header_size,
                  record_size=record_size, table_flags=data[28], driver=data[29],
                  driver_name=data[32:64].split(b"\0")[0] if level7 else b"")
    at, size = (68, 48) if level7 else (32, 32)
    offset = 1 if deletion_byte else 0
    while at + size <= header_size and data[at] != 0x0D:
        d = data[at:at + size]
        if level7:
            f = Field(d[:32].split(b"\0")[0], chr(d[32]), d[33], d[34])
        else:
            f = Field(d[:11].split(b"\0")[0], chr(d[11]), d[16], d[17], d[18])
        f.offset = offset
        offset += f.length
        table.fields.append(f)
        at += size
    for n in range(count):
        start = header_size + n * record_size
        table.records.append(bytes(data[start:start + record_size]))
    return table


def level7_as_32_byte_layout(data):
    """A dBase VII table's bytes rewritten with a 32-byte header and 32-byte descriptors (names
    cut to 11 bytes), the records unchanged: the layout readers of dBase IV files take."""
    table = read_table(data)
    fields = b"".join(
        f.name[:11].ljust(11, b"\0") + f.type.encode("latin-1") + bytes(4)
        + bytes([f.length, f.decimals]) + bytes(14) for f in table.fields)
    header_size = 32 + len(fields) + 1
    head = bytearray(data[:32])
    struct.pack_into("<H", head, 8, header_size)
    return bytes(head) + fields + b"\x0d" + data[table.header_size:]


# dBase VII binary fields: big-endian, with the sign bit flipped so that the bytes sort as the
# values do. A negative double has every bit flipped.
SIGN32, SIGN64 = 1 << 31, 1 << 63
MS_PER_DAY = 86_400_000


def decode_long(data):
    """I and + fields."""
    return (int.from_bytes(data, "big") ^ SIGN32) - (1 << 32 if data[0] < 0x80 else 0)


def decode_double(data):
    """O fields."""
    bits = int.from_bytes(data, "big")
    bits = bits ^ SIGN64 if bits & SIGN64 else ~bits & (SIGN64 * 2 - 1)
    return struct.unpack(">d", bits.to_bytes(8, "big"))[0]


def decode_timestamp(data):
    """@ fields: a big-endian double counting milliseconds from 0001-01-01, which is day 1 (not
    sign-flipped); eight zero bytes are no value."""
    if data == bytes(8):
        return None
    day, ms = divmod(int(struct.unpack(">d", data)[0]), MS_PER_DAY)
    return datetime.datetime.fromordinal(day) + datetime.timedelta(milliseconds=ms)


def memo_block(data):
    """The block number in a 10-character memo reference; 0 for none."""
    text = data.strip(b" \0")
    return int(text) if text else 0


# Memo files: every value starts at a block, numbered from the start of the file (the header
# is block 0 and up).

def dbt_block_size(memo):
    """dBase IV-VII .dbt: the block size at 20 (little-endian); 0 in files written the dBase III
    way, whose blocks are 512 bytes."""
    return struct.unpack_from("<H", memo, 20)[0] or 512


def dbt_value(memo, block, block_size=None):
    """A dBase IV-VII (and Clipper) .dbt value: FF FF 08 00 (Clipper FF FF 80 00), the length
    with these 8 bytes counted (little-endian), the bytes."""
    at = block * (block_size or dbt_block_size(memo))
    sign, length = struct.unpack_from("<4sI", memo, at)
    assert sign in (b"\xff\xff\x08\x00", b"\xff\xff\x80\x00"), (block, sign)
    return bytes(memo[at + 8:at + length])


def fpt_value(memo, block):
    """A FoxPro .fpt value: the type (1 text, 0 picture, 2 object) and the length, both
    big-endian, the bytes. The block size is at 6 (big-endian)."""
    at = block * struct.unpack_from(">H", memo, 6)[0]
    _, length = struct.unpack_from(">II", memo, at)
    return bytes(memo[at + 8:at + 8 + length])


# Writing ----------------------------------------------------------------------------------------

@dataclass
class Layout:
    """What a table variant puts where, beyond the values."""
    version: int
    driver: int = 0            # header byte 29
    table_flags: int = 0       # header byte 28
    driver_name: bytes = b""   # level 7 only
    deletion_byte: bool = True
    field_offsets: bool = False  # descriptor bytes 12-15 hold the field's offset
    backlink: int = 0          # bytes between the terminator and the first record


def build_table(layout, fields, records, date=b"\0\0\0"):
    """The bytes of a table: fields as (name, type, length, decimals), records (none deleted) as
    lists of field images, bytes of exactly the field's length."""
    level7 = is_level7(layout.version)
    head_len, desc_len = (68, 48) if level7 else (32, 32)
    record_size = sum(f[2] for f in fields) + (1 if layout.deletion_byte else 0)
    header_size = head_len + desc_len * len(fields) + 1 + layout.backlink
    out = bytearray(head_len)
    out[0] = layout.version
    out[1:4] = date
    struct.pack_into("<IHH", out, 4, len(records), header_size, record_size)
    out[28] = layout.table_flags
    out[29] = layout.driver
    if level7:
        out[32:32 + len(layout.driver_name)] = layout.driver_name
    offset = 1 if layout.deletion_byte else 0
    for name, letter, length, decimals in fields:
        d = bytearray(desc_len)
        d[:len(name)] = name.encode("ascii")
        if level7:
            d[32:35] = bytes([ord(letter), length, decimals])
        else:
            d[11] = ord(letter)
            if layout.field_offsets:
                struct.pack_into("<I", d, 12, offset)
            d[16:18] = bytes([length, decimals])
        out += d
        offset += length
    out += b"\x0d" + bytes(layout.backlink)
    for images in records:
        assert [len(i) for i in images] == [f[2] for f in fields], images
        if layout.deletion_byte:
            out += b" "
        out += b"".join(images)
    return bytes(out + b"\x1a")


# Field images of the values the tests write.

def char(text, length, encoding="cp1252"):
    return ("" if text is None else text).encode(encoding).ljust(length, b" ")


def number(value, length, decimals):
    """N and F: the value's digits right-aligned, rounded to the field's decimals and without
    their trailing zeros (2.5 in N(9,2) is "      2.5"); blanks for no value."""
    if value is None:
        return b" " * length
    text = f"{value:.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text.encode("ascii").rjust(length, b" ")


def date(iso_text):
    return b" " * 8 if iso_text is None else iso_text.replace("-", "").encode("ascii")


def logical(value):
    return {True: b"T", False: b"F", None: b" "}[value]


def memo_reference(block):
    """A 10-character memo reference: the block right-aligned; blanks for no value."""
    return (str(block) if block else "").encode("ascii").rjust(10, b" ")


def encode_long(value):
    """I (dBase VII): the value with its sign bit flipped, 0 included (80 00 00 00, as dBase VII
    files hold it); no value leaves the four zero bytes of a blank field."""
    if value is None:
        return bytes(4)
    return ((value & 0xFFFFFFFF) ^ SIGN32).to_bytes(4, "big")


def encode_double(value):
    """O (dBase VII); 0 (and no value) as +0.0."""
    bits = int.from_bytes(struct.pack(">d", float(value or 0.0)), "big")
    bits = ~bits & (SIGN64 * 2 - 1) if bits & SIGN64 else bits ^ SIGN64
    return bits.to_bytes(8, "big")


def encode_timestamp(iso_text):
    """@ (dBase VII); no value is eight zero bytes."""
    if iso_text is None:
        return bytes(8)
    dt = datetime.datetime.fromisoformat(iso_text)
    ms = (dt.toordinal() * MS_PER_DAY + (dt.hour * 3600 + dt.minute * 60 + dt.second) * 1000
          + dt.microsecond // 1000)
    return struct.pack(">d", float(ms))


@dataclass
class MemoFormat:
    """How a memo file lays out its header and values.

    kind: "dbt3" (dBase III: the bytes, ended by 1A 1A), "clipper" and "dbt4" (dBase IV-VII: an
    8-byte block header with the length), "fpt" (FoxPro: type and length, big-endian), "smt"
    (HiPer-Six: the bytes alone, their length kept in the record)."""
    kind: str
    block_size: int
    header_size: int  # the bytes before the first value's block

    @property
    def first_block(self):
        return -(-self.header_size // self.block_size)

    def frame(self, data):
        """The bytes a value takes from its first block on."""
        if self.kind == "dbt3":
            return data + b"\x1a\x1a"
        if self.kind in ("clipper", "dbt4"):
            sign = b"\xff\xff\x80\x00" if self.kind == "clipper" else b"\xff\xff\x08\x00"
            return sign + struct.pack("<I", len(data) + 8) + data
        if self.kind == "fpt":
            return struct.pack(">II", 1, len(data)) + data  # type 1: text
        return data

    @property
    def stores_empty(self):
        """Whether an empty value takes a block (in .smt the record's length 0 says it all)."""
        return self.kind != "smt"

    def reference(self, block, data):
        """The record's 10-byte memo field; blanks for no value."""
        if self.kind != "smt":
            return memo_reference(block)
        if block == 0:
            return b" " * 10
        return struct.pack("<HII", 1, len(data), block)  # type 1: text

    def header(self, next_block, stem):
        """The header area: the next free block, the block size and (dBase IV) the file's
        name."""
        out = bytearray(self.header_size)
        if self.kind == "fpt":
            struct.pack_into(">IxxH", out, 0, next_block, self.block_size)
        else:
            struct.pack_into("<I", out, 0, next_block)
        if self.kind == "dbt4":
            name = stem.encode("ascii")[:8]
            out[8:8 + len(name)] = name
            out[16:20] = b"\x00\x00\x02\x01"  # as dBase IV writes it
            struct.pack_into("<H", out, 20, self.block_size)
        if self.kind == "smt":
            struct.pack_into("<I8s", out, 4, self.block_size, b"SIxMemo")
        return bytes(out)


# Index files ------------------------------------------------------------------------------------
#
# Compound index (.cdx): a 1024-byte file header (root of the tag directory at 0, key length 10 at
# 12, options at 14, signature 1 at 15, expression lengths at 504-511), the directory (one leaf of
# tag names with the offsets of their headers), then per tag a 1024-byte header (root at 0, key
# length at 12, options at 14: 0x08 a FOR expression, 0x01 unique, 0x04 candidate; descending word
# at 502, expression lengths with their zero at 504 (key), 506 (FOR) and 510, the key expression
# from 512 and the FOR expression after its zero) and a root leaf. A leaf: attributes (3: root and
# leaf), key count, left and right siblings (-1), free bytes at 12, record-number mask at 14, the
# duplicate and trailing masks at 18 and 19, their bit counts at 20-22, bytes per entry at 23, the
# entries from 24 (record number, duplicate count 0, count of trailing pad bytes dropped), the
# keys' bytes without that padding packed from the end of the leaf down.

@dataclass
class IndexTag:
    """A tag of a .cdx or .mdx file with its entries."""
    name: str
    expression: str
    key_length: int
    keys: list = field(default_factory=list)  # (key bytes, record number) in tag order
    condition: str = ""  # .cdx only
    options: int = 0x60  # .cdx only
    pad: bytes = b" "  # .cdx: the padding of a key, blanks for text, zeros for binary keys
    key_type: str = "C"  # .mdx only
    unique: int = 0  # .mdx only: 1 keeps the first record of each key, 2 refuses a repeated key


def _cdx_leaf(out, at, k, entries, pad):
    count_bits = k.bit_length()
    info_bytes = (16 + 2 * count_bits + 7) // 8
    rec_bits = info_bytes * 8 - 2 * count_bits
    struct.pack_into("<HHii", out, at, 3, len(entries), -1, -1)
    struct.pack_into("<I", out, at + 14, (1 << rec_bits) - 1)
    out[at + 18] = out[at + 19] = (1 << count_bits) - 1
    out[at + 20:at + 24] = bytes([rec_bits, count_bits, count_bits, info_bytes])
    position, free = at + 512, 488
    for i, (key, record) in enumerate(entries):
        key = key.ljust(k, pad)[:k]
        stored = len(key.rstrip(pad))
        assert stored + info_bytes <= free, "the keys overflow a leaf"
        position -= stored
        out[position:position + stored] = key[:stored]
        info = record | ((k - stored) << (rec_bits + count_bits))
        out[at + 24 + i * info_bytes:at + 24 + (i + 1) * info_bytes] = info.to_bytes(
            info_bytes, "little")
        free -= stored + info_bytes
    struct.pack_into("<H", out, at + 12, free)


def build_cdx(tags):
    """The bytes of a compound index holding the tags, each tag's keys in one root leaf."""
    out = bytearray(1536 + 1536 * len(tags))
    struct.pack_into("<I", out, 0, 1024)
    struct.pack_into("<H", out, 12, 10)
    out[14], out[15] = 0xE0, 1
    struct.pack_into("<HHxxH", out, 504, 1, 1, 1)
    directory = []
    for i, tag in enumerate(tags):
        header = 1536 + 1536 * i
        directory.append((tag.name.encode("ascii").ljust(10), header))
        expression, condition = tag.expression.encode("ascii"), tag.condition.encode("ascii")
        struct.pack_into("<I", out, header, header + 1024)
        struct.pack_into("<H", out, header + 12, tag.key_length)
        out[header + 14] = tag.options | (0x08 if condition else 0)
        out[header + 15] = 1
        struct.pack_into("<HHxxH", out, header + 504, len(expression) + 1, len(condition) + 1,
                         len(expression) + 1)
        out[header + 512:header + 512 + len(expression)] = expression
        at = header + 512 + len(expression) + 1
        out[at:at + len(condition)] = condition
        _cdx_leaf(out, header + 1024, tag.key_length, tag.keys, tag.pad)
    _cdx_leaf(out, 1024, 10, sorted(directory), b" ")
    return bytes(out)


# Multiple index (.mdx, dBase IV): a 512-byte file header (version 2, pages per block 2 at 20,
# block length 1024 at 22, production flag at 24, tag slots at 25, tag entry length 32 at 26, tags
# in use at 28, next free page at 32), the tag table from 512 (the first entry after one unused
# entry: header page, name, key format 0x10 at 15, key type letter at 20), then per tag a
# two-page header (root page at 0, key format at 8 (0x40 unique), key type at 9, key length at 12,
# keys per page at 14, key record length at 18, the unique byte at 23 (1 keep-first, 2 distinct),
# the key expression from 24) and a two-page root leaf (key count,
# then per entry a record number and the key).

def build_mdx(stem, tags):
    """The bytes of a dBase IV multiple index named after the table `stem`."""
    first = 4
    out = bytearray((first + 4 * len(tags)) * 512)
    out[0:4] = bytes([2, 124, 5, 17])
    name = stem.encode("ascii")[:8]
    out[4:4 + len(name)] = name
    struct.pack_into("<HHBBB", out, 20, 2, 1024, 1, 48, 32)
    struct.pack_into("<HxxI", out, 28, len(tags), first + 4 * len(tags))
    for i, tag in enumerate(tags):
        header_page, root_page = first + 4 * i, first + 4 * i + 2
        entry = 512 + 32 * (i + 1)
        struct.pack_into("<I", out, entry, header_page)
        out[entry + 4:entry + 4 + len(tag.name)] = tag.name.encode("ascii")[:10]
        out[entry + 15], out[entry + 19], out[entry + 20] = 0x10, 2, ord(tag.key_type)
        record = tag.key_length + 4
        per_page = (1024 - 12) // record
        assert len(tag.keys) <= per_page, "the keys overflow a leaf"
        h = header_page * 512
        struct.pack_into("<II", out, h, root_page, 2)
        out[h + 8], out[h + 9] = 0x10 | (0x40 if tag.unique else 0), ord(tag.key_type)
        out[h + 23] = tag.unique
        struct.pack_into("<HHxxH", out, h + 12, tag.key_length, per_page, record)
        out[h + 20] = 2 if tag.keys else 1
        expression = tag.expression.encode("ascii")
        out[h + 24:h + 24 + len(expression)] = expression
        out[h + 246] = 1 if tag.keys else 0
        struct.pack_into("<II", out, h + 248, root_page, root_page)
        leaf = root_page * 512
        struct.pack_into("<I", out, leaf, len(tag.keys))
        pad = b" " if tag.key_type == "C" else b"\0"
        for k, (key, number) in enumerate(tag.keys):
            at = leaf + 8 + record * k
            struct.pack_into("<I", out, at, number)
            out[at + 4:at + 4 + tag.key_length] = key.ljust(tag.key_length, pad)[:tag.key_length]
    return bytes(out)
