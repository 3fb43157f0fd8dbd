#pragma once

// The management pages as a host reads them: page names and codes, and the
// decoding of a page's bytes into "field: value" lines. Used by ovumgmt and
// by tests on captured bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mgmtpages {

using Field = std::pair<std::string, std::string>;

// The code of a page by its number ("6", "0x82") or name ("protocol", "CONFIG_INFO");
// nothing when unknown.
std::optional<uint8_t> pageCode(const std::string& text);

// The fields of a page's answer, header first; false (with why) when the
// bytes are not a whole answer of that page.
bool decodePage(uint8_t code, const std::vector<uint8_t>& bytes, std::vector<Field>& fields, std::string& why);

// "status 18 (UnknownScsiRequest)".
std::string statusText(uint32_t status);

// Bytes from hexadecimal text, blanks allowed between bytes; false on anything else.
bool parseHex(const std::string& text, std::vector<uint8_t>& out);

}  // namespace mgmtpages
