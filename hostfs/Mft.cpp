#include "hostfs/Mft.h"

#include <cstring>

#include "util/HexDump.h"
#include "util/Trace.h"

const char* const BitmapRecord::RecordHeader::ExpectedMagic = "FILE";

namespace {

uint32_t le(const uint8_t* p, unsigned n)
{
    uint32_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

void dumpTo(Trace& trace, const uint8_t* bytes)
{
    if (Trace::IsEnabled() && trace.IsTracing())
        hexDump(bytes, 512, trace);
}

}  // namespace

int BitmapRecord::FindAttribute(uint32_t type, unsigned maxAttrs) const
{
    const unsigned usedEnd = le(bytes + 24, 2);
    unsigned at = le(bytes + 20, 2);
    for (unsigned n = 0; n < maxAttrs; ++n) {
        if (at + 8 > SectorBytes)
            return -1;
        if (le(bytes + at, 4) == type)
            return at < usedEnd ? int(at) : -1;
        const uint32_t length = le(bytes + at + 4, 4);
        if (length == 0)
            return -1;  // would examine the same attribute again
        at += length;
        if (at >= SectorBytes)
            return -1;
    }
    return -1;
}

int BitmapRecord::RunByte(unsigned pos) const
{
    if (pos >= SectorBytes)
        return -1;
    if (pos < SectorBytes - 2)
        return bytes[pos];
    // Bytes 510-511 hold the update sequence number; entry 1 of the array
    // keeps what they held.
    const unsigned usaOffset = le(bytes + 4, 2);
    const unsigned usaCount = le(bytes + 6, 2);
    if (usaCount < 2 || usaOffset + 4 > SectorBytes - 2)
        return -1;
    return bytes[usaOffset + 2 + (pos - (SectorBytes - 2))];
}

bool BitmapRecord::IsBitmapRecord() const
{
    if (std::memcmp(bytes, RecordHeader::ExpectedMagic, 4) != 0)
        return false;
    const int attr = FindAttribute(0x30, 3);
    if (attr < 0 || unsigned(attr) + 22 > SectorBytes) {
        csTraceVrbmFlow << "failed to find the Filename attribute within the Bitmap record!\n";
        return false;
    }
    const uint32_t valueLength = le(bytes + attr + 16, 4);
    if (valueLength < 69) {
        csTraceAllError << "filename attribute for predicted bitmap record is not long enough\n"
                        << "to allow verification as $bitmap\n";
        return false;
    }
    const unsigned name = unsigned(attr) + le(bytes + attr + 20, 2) + 66;
    static const char wanted[] = "$Bitmap";
    bool same = name + 14 <= SectorBytes;
    for (unsigned i = 0; same && i < 7; ++i)
        same = le(bytes + name + 2 * i, 2) == uint8_t(wanted[i]);
    if (!same) {
        csTraceAllError << "unicode string in filename attribute failed to match L\"$Bitmap\"\n"
                        << "have we got the byte ordering correct?\n";
    }
    return same;
}

LbaRangesList BitmapRecord::GetBlocksOfBitmap(uint32_t clusterBlocks, const uint64_t& partitionStart) const
{
    LbaRangesList ranges;
    const int attr = FindAttribute(0x80, 8);
    if (attr < 0 || unsigned(attr) + 34 > SectorBytes) {
        csTraceAllError << "failed to find the Data attribute within the Bitmap record!\n";
        dumpTo(csTraceAllError, bytes);
        return ranges;
    }
    unsigned pos = unsigned(attr) + le(bytes + attr + 32, 2);
    uint32_t cluster = 0;
    unsigned runs = 0;
    for (;;) {
        const int header = RunByte(pos);
        if (header < 0 || (header & 0x0F) == 0)
            break;
        const unsigned lengthBytes = header & 0x0F;
        const unsigned offsetBytes = unsigned(header) >> 4;
        uint32_t length = 0;
        uint32_t offset = 0;
        bool inside = true;
        for (unsigned i = 0; inside && i < lengthBytes; ++i) {
            const int b = RunByte(pos + 1 + i);
            inside = b >= 0;
            if (inside && i < 4)
                length |= uint32_t(b) << (8 * i);
        }
        int last = 0;
        for (unsigned i = 0; inside && i < offsetBytes; ++i) {
            const int b = RunByte(pos + 1 + lengthBytes + i);
            inside = b >= 0;
            if (inside && i < 4)
                offset |= uint32_t(b) << (8 * i);
            last = b;
        }
        if (!inside)
            break;
        // Sign-extend a short offset; wider ones wrap modulo 2^32 anyway.
        if (offsetBytes > 0 && offsetBytes < 4 && (last & 0x80) != 0)
            offset |= ~uint32_t(0) << (8 * offsetBytes);
        if (runs == MaxRuns)
            break;
        cluster += offset;
        ranges.push_back(LbaRange(partitionStart + uint64_t(clusterBlocks) * cluster, uint64_t(clusterBlocks) * length));
        ++runs;
        pos += 1 + lengthBytes + offsetBytes;
    }
    if (runs == MaxRuns) {
        csTraceAllError << "virtual cluster run list appears to have > 20 clusters\n";
        dumpTo(csTraceAllError, bytes);
    }
    return ranges;
}
