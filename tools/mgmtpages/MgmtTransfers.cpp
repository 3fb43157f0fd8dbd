#include "mgmtpages/MgmtTransfers.h"

#include <algorithm>
#include <cstring>

namespace mgmtxfer {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

mgmtops::Command sysop(uint8_t id, uint8_t transaction, uint8_t flags, uint32_t length)
{
    mgmtops::Command c;
    c.id = id;
    c.cdb = {0xEA, 0x10, 0, id, transaction, 0, flags, uint8_t(length >> 8), uint8_t(length), 0};
    return c;
}

} // namespace

bool firmwarePieces(const std::vector<uint8_t>& image, uint8_t transaction, uint32_t pieceBytes,
                    std::vector<mgmtops::Command>& out, std::string& why)
{
    out.clear();
    if (image.size() < 8 || pieceBytes == 0 || pieceBytes > 0xFFFF) {
        why = "the image file is too short for its header";
        return false;
    }
    const uint64_t first = 4 + uint64_t(be32(image.data() + 4));
    if (first > image.size() || first > 0xFFFF) {
        why = "the image's header length does not fit the file or one request";
        return false;
    }
    mgmtops::Command head = sysop(InstallFirmware, transaction, FlagFirst, uint32_t(first));
    head.params.assign(image.begin(), image.begin() + long(first));
    out.push_back(std::move(head));
    for (size_t at = size_t(first); at < image.size(); at += pieceBytes) {
        const size_t n = std::min<size_t>(pieceBytes, image.size() - at);
        mgmtops::Command piece = sysop(InstallFirmware, transaction, 0, uint32_t(n));
        piece.params.assign(image.begin() + long(at), image.begin() + long(at + n));
        out.push_back(std::move(piece));
    }
    return true;
}

mgmtops::Command firmwareCancel(uint8_t transaction) { return sysop(InstallFirmware, transaction, FlagCancel, 0); }

mgmtops::Command firmwareStatus()
{
    mgmtops::Command c = sysop(FirmwareStatus, 0, 0, 1024);
    c.replyBytes = 1024;
    return c;
}

mgmtops::Command diagsRequest(uint8_t transaction)
{
    mgmtops::Command c = sysop(UploadDiags, transaction, 0, ReplyWindow);
    c.replyBytes = ReplyWindow;
    return c;
}

mgmtops::Command lockedDiagsRequest()
{
    mgmtops::Command c = sysop(LockedDiags, 0, 0, ReplyWindow);
    c.replyBytes = ReplyWindow;
    return c;
}

mgmtops::Command runRequest(const std::string& line)
{
    // A request that carries data gets no reply data back: this one asks for
    // no blocks, the output comes with the requests of runOutput.
    mgmtops::Command c = sysop(RunCommand, 0, 0, 0);
    c.params.assign(line.begin(), line.end());
    c.params.push_back(0);
    return c;
}

mgmtops::Command runOutput()
{
    mgmtops::Command c = sysop(RunCommand, 0, 0, ReplyWindow);
    c.replyBytes = ReplyWindow;
    return c;
}

bool plainDiagnostics(const std::vector<uint8_t>& stream, const diagscramble::Key& key, std::vector<uint8_t>& out,
                      std::string& why)
{
    const auto startsWith = [&](const char* line) {
        const size_t n = std::strlen(line);
        return stream.size() >= n && std::memcmp(stream.data(), line, n) == 0;
    };
    out = stream;
    if (startsWith(diagscramble::PlainHeader))
        return true;
    if (!startsWith(diagscramble::EncryptedHeader)) {
        why = "the stream has no format line";
        return false;
    }
    const size_t header = std::strlen(diagscramble::EncryptedHeader);
    uint32_t state = key.seed;
    diagscramble::descramble(out.data() + header, out.size() - header, state, key);
    return true;
}

}  // namespace mgmtxfer
