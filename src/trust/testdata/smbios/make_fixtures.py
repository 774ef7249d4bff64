#!/usr/bin/env python3
"""Writes the SMBIOS fixture directories (smbios_entry_point + DMI), laid out
as Linux exposes /sys/firmware/dmi/tables. Run from this folder; the output
is committed so that tests need no Python."""
import os
import struct

UUID = bytes.fromhex("33221100554477668899AABBCCDDEEFF")
OTHER_UUID = bytes.fromhex("0102030405060708090A0B0C0D0E0F10")


def strings(*items):
    if not items:
        return b"\0\0"
    return b"".join(s.encode() + b"\0" for s in items) + b"\0"


def structure(type_, handle, body, *strs):
    return struct.pack("<BBH", type_, 4 + len(body), handle) + body + strings(*strs)


def bios(handle=0):
    body = bytes([1, 2, 0, 0xF0, 3, 0x7F]) + bytes(8) + bytes([0, 0]) + bytes([1, 0, 0xFF, 0xFF])
    return structure(0, handle, body, "Kryvane Firmware", "1.0", "01/01/2025")


def system(uuid, handle=0x100, short=False):
    body = bytes([1, 2, 3, 4]) + uuid + bytes([6, 0, 0])
    if short:
        body = bytes([1, 2, 3, 4]) + uuid[:15]  # 19 bytes after the header
    return structure(1, handle, body, "Kryvane", "Test VM", "1.0", "SN-0001")


def end(handle=0xFEFF):
    return structure(127, handle, b"")


def checksum(data):
    return (-sum(data)) & 0xFF


def ep32(major, minor, table_len, count):
    ep = bytearray(0x1F)
    ep[0:4] = b"_SM_"
    ep[5] = 0x1F
    ep[6], ep[7] = major, minor
    ep[0x10:0x15] = b"_DMI_"
    struct.pack_into("<HIH", ep, 0x16, table_len, 0x000F0000, count)
    ep[0x1E] = (major << 4) | (minor & 0x0F)
    ep[0x15] = checksum(ep[0x10:0x1F])
    ep[4] = checksum(ep)
    return bytes(ep)


def ep64(major, minor, docrev, table_len):
    ep = bytearray(0x18)
    ep[0:5] = b"_SM3_"
    ep[6] = 0x18
    ep[7], ep[8], ep[9] = major, minor, docrev
    ep[0x0A] = 1
    struct.pack_into("<IQ", ep, 0x0C, table_len, 0x000F0000)
    ep[5] = checksum(ep)
    return bytes(ep)


def legacy(major, minor, table_len, count):
    ep = bytearray(0x0F)
    ep[0:5] = b"_DMI_"
    struct.pack_into("<HIH", ep, 6, table_len, 0x000F0000, count)
    ep[0x0E] = (major << 4) | minor
    ep[5] = checksum(ep)
    return bytes(ep)


def write(name, ep, table):
    os.makedirs(name, exist_ok=True)
    with open(os.path.join(name, "smbios_entry_point"), "wb") as f:
        f.write(ep)
    with open(os.path.join(name, "DMI"), "wb") as f:
        f.write(table)


standard = bios() + system(UUID) + end()
for major, minor in [(2, 0), (2, 4), (2, 5), (2, 6), (2, 8)]:
    write(f"v{major}_{minor}", ep32(major, minor, len(standard), 3), standard)
write("v3_0", ep64(3, 0, 0, len(standard)), standard)
write("v3_2", ep64(3, 2, 1, len(standard)), standard)
write("legacy_dmi_2_3", legacy(2, 3, len(standard), 3), standard)

two = bios() + system(UUID, 0x100) + system(OTHER_UUID, 0x101) + end()
write("two_system_structures", ep32(2, 8, len(two), 4), two)

no_end = bios() + system(UUID)
write("no_end_of_table", ep32(2, 8, len(no_end), 2), no_end)

no_system = bios() + end()
write("no_system_structure", ep32(2, 8, len(no_system), 2), no_system)

short = bios() + system(UUID, short=True) + end()
write("short_system_structure", ep32(2, 8, len(short), 3), short)

# After the end-of-table structure: a System Information structure and a
# truncated header that must never be looked at.
after = bios() + end() + system(OTHER_UUID) + b"\x01\x30"
write("data_after_end", ep32(2, 8, len(after), 4), after)
# System Information after end-of-table only: no UUID.
after_sys = bios() + system(UUID) + end() + system(OTHER_UUID) + b"\x01"
write("system_before_end", ep32(2, 8, len(after_sys), 4), after_sys)

write("bad_anchor", b"_XX_" + bytes(27), standard)
