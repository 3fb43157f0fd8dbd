#!/usr/bin/env python3
"""Checks the lookup-table record and the "LUN--DEL" record after one LUN was
deleted, from the bytes the disks hold, without the firmware's code.

usage: lundel_image_check.py ROOT LUN ID MAXLBA
ROOT holds lundel.bin and clt.bin (the two records as read from disk after a
restart), block (the LUN's zone list and chunk map before the deletion) and
geometry ("zonesPerLun chunkMapSize lunBlockSize lunZoneCount").
"""
import struct
import sys


def crc(data):
    # Reflected 0xEDB88320, register starting at 0, no final inversion.
    reg = 0
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ 0xEDB88320 if reg & 1 else reg >> 1
    return reg


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def main():
    root, lun, ident, max_lba = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rec = open(root + "/lundel.bin", "rb").read()
    clt = open(root + "/clt.bin", "rb").read()
    block = open(root + "/block", "rb").read()
    zones_per_lun, chunk_map, lun_block, zone_count = (int(v) for v in open(root + "/geometry").read().split())
    payload = (4 * zones_per_lun + chunk_map + 511) // 512 * 512

    # "LUN--DEL" header.
    check(len(rec) == 512 + 16 * payload, "record length %d" % len(rec))
    check(u32(rec, 0) == 2, "version %d" % u32(rec, 0))
    zeroed = rec[:4] + b"\0\0\0\0" + rec[8:352]
    check(u32(rec, 4) == crc(zeroed), "header CRC")
    check(u32(rec, 8) == payload, "cltDataLength %d, want %d" % (u32(rec, 8), payload))
    check(u32(rec, 12) == 1, "numPending %d" % u32(rec, 12))
    check(rec[16:32] == b"\1" + b"\0" * 15, "pending bytes %r" % rec[16:32])
    slot = struct.unpack_from("<4I", rec, 32)
    check(slot == (zone_count, 0, lun, max_lba & 0xFFFFFFFF), "slot 0 record %r" % (slot,))
    check(rec[48:288] == b"\0" * 240, "other slot records zero")
    check(u32(rec, 288) == max_lba >> 32, "slot 0 max LBA high word")
    check(rec[292:512] == b"\0" * 220, "other high words and the tail zero")
    check(rec[512:512 + payload] == block + b"\0" * (payload - len(block)), "slot 0 payload is the LUN's block")

    # Lookup-table header.
    check(clt[0:8] == b"CATLooku", "lookup-table signature")
    length = u16(clt, 8)
    check(u32(clt, 280) == crc(clt[:280] + b"\0\0\0\0" + clt[284:length]), "lookup-table CRC")
    count, _, number, low = struct.unpack_from("<4I", clt, 16 + 16 * lun)
    check(count == 0 and low == 0 and u32(clt, 284 + 4 * lun) == 0, "the LUN's record cleared")
    check(number == lun, "the LUN number kept: %d" % number)
    check(u16(clt, 348 + 2 * lun) == ident, "the unique ID kept: %d" % u16(clt, 348 + 2 * lun))

    # The LUN's block: the zone-list sectors rewritten as zeros, the rest of the
    # chunk map as it was.
    start = 512 + lun * lun_block
    rewritten = (4 * zones_per_lun + 511) // 512 * 512
    on_disk = clt[start:start + 4 * zones_per_lun + chunk_map]
    check(on_disk[:rewritten] == b"\0" * rewritten, "zone-list sectors zero")
    check(on_disk[rewritten:] == block[rewritten:], "the chunk map past them unchanged")
    check(any(block[rewritten:]), "the chunk map past them had bits set (the check means something): %d %d %d %d" % (zones_per_lun, chunk_map, lun_block, zone_count))

    for f in failures:
        print("lundel image check: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
