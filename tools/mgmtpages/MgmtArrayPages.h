#pragma once

// The array's slot, status, disk-pack, LUN and option pages as a host reads
// them, and the select pages and slot power requests as it sends them.

#include <cstdint>
#include <string>
#include <vector>

#include "mgmtpages/MgmtOps.h"
#include "mgmtpages/MgmtPages.h"

namespace mgmtpages {

// The fields of the body of one of these pages (the frame already checked);
// false for a code that is not one of them.
bool decodeArrayPage(uint8_t code, const std::vector<uint8_t>& bytes, std::vector<Field>& fields);

// "0x00028000 (alwaysOn autoLunCreate)".
std::string statusWordText(uint32_t word);
// "green", "red not in pack", "off not in pack".
std::string slotStateText(uint8_t state);

// The sense page whose current bytes a select of `code` with these words
// starts from, or 0 when it needs none: the second options page always (its
// settings not named stay), the system information without a name word (the
// pack keeps its name).
uint8_t selectStartsFrom(uint8_t code, const std::vector<std::string>& words);

// The mode select of page `code` with its words, from the current page's bytes
// where selectStartsFrom names one; false (with why) for an unknown page or
// bad words. `now` is the host's clock in seconds.
bool selectPage(uint8_t code, const std::vector<std::string>& words, const std::vector<uint8_t>& current,
                uint32_t now, mgmtops::Command& c, std::string& why);

// "disk insert|remove SLOT": the slot power request.
bool diskRequest(const std::string& verb, const std::string& slot, mgmtops::Command& c, std::string& why);

// The usage lines of the select words.
std::string selectList();

}  // namespace mgmtpages
