"""Damaged tables through dbftool: a clear error, or with the ignore options the readable part;
never a crash (run with the sanitizer build to check memory safety too)."""

import struct


def write_dbase3(path, fields, records):
    """A dBase III table laid out by hand: fields as (name, letter, length), records as the bytes
    of each record after its deletion byte."""
    header_size = 32 + 32 * len(fields) + 1
    record_size = 1 + sum(length for _, _, length in fields)
    header = bytearray(32)
    header[0] = 0x03
    header[1:4] = bytes([124, 5, 17])
    struct.pack_into("<IHH", header, 4, len(records), header_size, record_size)
    for name, letter, length in fields:
        descriptor = bytearray(32)
        descriptor[0:len(name)] = name.encode("ascii")
        descriptor[11] = ord(letter)
        descriptor[16] = length
        header += descriptor
    header += b"\r"
    for record in records:
        assert len(record) == record_size - 1
        header += b" " + record
    path.write_bytes(bytes(header) + b"\x1a")


def values(dump):
    return [record["values"] for record in dump["records"]]


def test_a_record_cut_off_ends_the_table_only_with_ignore_data_errors(tool, tmp_path):
    path = tmp_path / "cut.dbf"
    write_dbase3(path, [("NAME", "C", 8)], [b"one     ", b"two     ", b"three   "])
    path.write_bytes(path.read_bytes()[:-5])  # the end byte and 4 bytes of the last record
    before = path.read_bytes()

    result = tool.run("dump", path)
    assert result.returncode == 1
    assert result.stderr == f"Read 5 bytes instead of 9 (record 3 at offset 83 of {path})"
    assert result.stdout == b""

    dump = tool.dump(path, "--ignore-data-errors")
    assert values(dump) == [["one"], ["two"]]
    assert dump["record_count"] == 2
    assert path.read_bytes() == before  # reading leaves the damaged file as it is


def test_a_letter_admitted_by_ignore_metadata_errors_reads_as_null_with_ignore_data_errors(
        tool, tmp_path):
    path = tmp_path / "y.dbf"
    write_dbase3(path, [("PRICE", "Y", 8), ("C", "C", 3)],
                 [struct.pack("<q", 123450000) + b"abc"])

    refused = tool.run("dump", path)
    assert refused.returncode == 1
    assert 'Type "Y" of the field "PRICE" is not allowed' in refused.stderr

    unreadable = tool.run("dump", path, "--ignore-metadata-errors")
    assert unreadable.returncode == 1
    assert unreadable.stderr == "Unknown type Y"

    dump = tool.dump(path, "--ignore-metadata-errors", "--ignore-data-errors")
    assert [f["type"] for f in dump["fields"]] == ["Y", "C"]
    assert values(dump) == [[None, "abc"]]


def test_a_memo_next_free_block_past_the_end_does_not_grow_the_file(tool, tmp_path):
    path = tmp_path / "t.dbf"
    columns = [{"name": "NAME", "type": "CHAR", "length": 8}, {"name": "NOTES", "type": "MEMO"}]
    result = tool.run("create", path, "--format", "foxpro2",
                      input={"columns": columns, "rows": [["one", "first"], ["two", "second"]]})
    assert result.returncode == 0, result.stderr
    memo = tmp_path / "t.fpt"
    data = bytearray(memo.read_bytes())
    block_size = struct.unpack_from(">H", data, 6)[0]
    size = len(data)
    struct.pack_into(">I", data, 0, 0x01000000)  # next free block: 1 GiB away
    memo.write_bytes(bytes(data))

    tool.write("update", path, "--recno", "0", input={"values": {"NOTES": "new value"}})
    end_block = -(-size // block_size)
    grown = memo.read_bytes()
    assert len(grown) == (end_block + 1) * block_size
    assert struct.unpack_from(">I", grown, 0)[0] == end_block + 1
    assert values(tool.dump(path)) == [["one", "new value"], ["two", "second"]]
