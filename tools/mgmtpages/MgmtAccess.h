#pragma once

// The iSCSI access pages as the host's management application sends them:
// a LUN's CHAP secret and single-initiator mode, the administrator account
// and its login, credentials scrambled with the array's key
// (include/CredentialScramble.h). Used by ovumgmt and by tests.

#include <string>

#include "include/CredentialScramble.h"
#include "mgmtpages/MgmtOps.h"

namespace mgmtaccess {

constexpr uint8_t ChapPage = 0x0A;
constexpr uint8_t SinglePage = 0x0B;
constexpr uint8_t AccountPage = 0x12;
constexpr uint8_t LoginPage = 0x14;

// False (with why) for a LUN outside 0-255 or a secret over 16 characters;
// the array itself refuses LUNs outside 1-15.
bool chap(unsigned lun, const std::string& secret, const scramble::Key& key, mgmtops::Command& c, std::string& why);
bool single(unsigned lun, bool on, mgmtops::Command& c, std::string& why);
// page is AccountPage or LoginPage; fields over 81 bytes are refused, one of
// exactly 81 goes without its terminator (the array cuts it to 80).
bool account(uint8_t page, const std::string& user, const std::string& password, const scramble::Key& key,
             mgmtops::Command& c, std::string& why);

// Options that change the key: "--chap-mask" 32 hexadecimal digits,
// "--admin-seed", "--admin-multiplier", "--admin-increment" a byte; false
// (with why) for a bad value.
bool keyOption(const std::string& option, const std::string& value, scramble::Key& key, std::string& why);
bool isKeyOption(const std::string& option);

}  // namespace mgmtaccess
