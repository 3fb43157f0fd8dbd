#pragma once

// The host's transfers that take several requests: a firmware image in
// pieces, the diagnostics stream, and the output of a console command run on
// the array (remote console). The command blocks are built here; ovumgmt
// sends them over one session. Used by ovumgmt and by tests.

#include <cstdint>
#include <string>
#include <vector>

#include "include/DiagScramble.h"
#include "mgmtpages/MgmtOps.h"

namespace mgmtxfer {

constexpr uint8_t InstallFirmware = 0x70;
constexpr uint8_t FirmwareStatus = 0x71;
constexpr uint8_t UploadDiags = 0x04;
constexpr uint8_t LockedDiags = 0x07;
constexpr uint8_t RunCommand = 0x0A;
constexpr uint8_t FlagCancel = 0x40;
constexpr uint8_t FlagFirst = 0x20;
// The largest reply the array fills: 32 blocks of 1024 bytes.
constexpr uint32_t ReplyWindow = 32 * 1024;
constexpr uint32_t PieceBytes = 32 * 1024;

// The requests of one firmware upload of `image` (the whole image file, its
// total-length word first): the first carries the length word and the header,
// each later one at most pieceBytes of image data. False (with why) for a file
// whose header does not fit in it or in one request.
bool firmwarePieces(const std::vector<uint8_t>& image, uint8_t transaction, uint32_t pieceBytes,
                    std::vector<mgmtops::Command>& out, std::string& why);
mgmtops::Command firmwareCancel(uint8_t transaction);
mgmtops::Command firmwareStatus();

// One request of a diagnostics upload, asking for the whole window.
mgmtops::Command diagsRequest(uint8_t transaction);
// The remote console's requests: the locked diagnostics, or a command line.
mgmtops::Command lockedDiagsRequest();
// A command line: runRequest sends it, runOutput collects its output.
mgmtops::Command runRequest(const std::string& line);
mgmtops::Command runOutput();

// The diagnostics stream as the host keeps it: the bytes after the format
// line descrambled when the line says they are scrambled. False (with why)
// when the stream does not begin with a format line.
bool plainDiagnostics(const std::vector<uint8_t>& stream, const diagscramble::Key& key, std::vector<uint8_t>& out,
                      std::string& why);

}  // namespace mgmtxfer
