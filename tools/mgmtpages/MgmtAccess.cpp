#include "mgmtpages/MgmtAccess.h"

#include <algorithm>
#include <cstring>

namespace mgmtaccess {

namespace {

constexpr size_t kFieldBytes = 81;

// A mode select of the page with its parameter bytes.
void select(uint8_t page, std::vector<uint8_t> params, mgmtops::Command& c)
{
    c = mgmtops::Command{};
    c.id = page;
    c.cdb = {0x55, 0, 0, page, 0, 0, 0, uint8_t(params.size() >> 8), uint8_t(params.size()), 0};
    c.params = std::move(params);
}

}  // namespace

bool chap(unsigned lun, const std::string& secret, const scramble::Key& key, mgmtops::Command& c, std::string& why)
{
    if (lun > 255 || secret.size() > scramble::MaskBytes || secret.find('\0') != std::string::npos) {
        why = "chap LUN SECRET: a LUN number and a secret of at most 16 characters";
        return false;
    }
    std::vector<uint8_t> p(23, 0);
    p[5] = uint8_t(lun);
    std::memcpy(&p[6], secret.data(), secret.size());
    scramble::applyMask(&p[6], key);
    select(ChapPage, std::move(p), c);
    return true;
}

bool single(unsigned lun, bool on, mgmtops::Command& c, std::string& why)
{
    if (lun > 255) {
        why = "single LUN on|off: a LUN number";
        return false;
    }
    select(SinglePage, {0, 0, 0, 0, 1, uint8_t(lun), uint8_t(on ? 1 : 0)}, c);
    return true;
}

bool account(uint8_t page, const std::string& user, const std::string& password, const scramble::Key& key,
             mgmtops::Command& c, std::string& why)
{
    if (user.size() > kFieldBytes || password.size() > kFieldBytes || user.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos) {
        why = "a user name and a password of at most 81 characters";
        return false;
    }
    std::vector<uint8_t> p(167, 0);
    std::memcpy(&p[5], user.data(), user.size());
    std::memcpy(&p[86], password.data(), password.size());
    scramble::applyKeystream(&p[5], kFieldBytes, key);
    scramble::applyKeystream(&p[86], kFieldBytes, key);
    select(page, std::move(p), c);
    return true;
}

bool isKeyOption(const std::string& o)
{
    return o == "--chap-mask" || o == "--admin-seed" || o == "--admin-multiplier" || o == "--admin-increment";
}

bool keyOption(const std::string& option, const std::string& value, scramble::Key& key, std::string& why)
{
    if (option == "--chap-mask") {
        std::vector<uint8_t> mask;
        if (!mgmtpages::parseHex(value, mask) || mask.size() != scramble::MaskBytes) {
            why = "--chap-mask: 16 bytes of hexadecimal";
            return false;
        }
        std::copy(mask.begin(), mask.end(), key.mask);
        return true;
    }
    uint64_t v = 0;
    if (!mgmtops::parseNumber(value, v) || v > 255) {
        why = option + ": a number 0 to 255";
        return false;
    }
    if (option == "--admin-seed") key.seed = uint8_t(v);
    else if (option == "--admin-multiplier") key.multiplier = uint8_t(v);
    else if (option == "--admin-increment") key.increment = uint8_t(v);
    else {
        why = "unknown option " + option;
        return false;
    }
    return true;
}

}  // namespace mgmtaccess
