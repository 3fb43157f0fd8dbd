// Which LUNs an iSCSI session of the stand-in's target may see. The process
// hands the kernel side each LUN's CHAP secret and single-initiator flag
// (system call 0x1A57, sim/platform.h); a LUN with a secret is served only to
// sessions whose initiator proved that secret with CHAP at login, and a
// single-initiator LUN only to the initiator name that holds it, from its
// first session's start to its last session's end.
//
// Secrets stay in this file's memory: nothing here traces, logs or prints one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::iscsi {

constexpr size_t kChapSecretMax = 16;  // characters of a LUN's secret
constexpr size_t kChapChallengeBytes = 16;

// The access of a LUN below 16; false for another LUN or a secret too long.
bool setLunAccess(uint16_t lun, const std::string& secret, bool singleInitiator);
// The LUN hidden from every session until its access is set again.
void denyLunAccess(uint16_t lun);
// Every LUN open to every session again; done at each board start.
void clearLunAccess();
// Whether some LUN has a secret: CHAP is offered only then.
bool anyChapSecret();
// The secret of some LUN whose CHAP response to id and challenge is
// `response`, through `secret`; false when none matches.
bool chapSecretMatching(uint8_t id, const std::vector<uint8_t>& challenge, const std::vector<uint8_t>& response,
                        std::string& secret);

// A normal session in full-feature phase, with the initiator's name and the
// secret it proved (empty: none); ended once with accessSessionEnded.
void accessSessionStarted(uint32_t session, const std::string& initiator, const std::string& secret);
void accessSessionEnded(uint32_t session);
// Whether the session may see the LUN: its secret matches, and a
// single-initiator LUN is free or held by the session's initiator (the
// session then holds it too).
bool lunVisible(uint32_t session, uint16_t lun);
// The LUNs of `declared` (bit n: LUN n) the session may see.
uint32_t visibleLuns(uint32_t session, uint32_t declared);

// The MD5 digest of the bytes (RFC 1321), which CHAP's responses are.
std::vector<uint8_t> md5(const uint8_t* data, size_t bytes);
// CHAP's response: MD5 of the identifier, the secret and the challenge.
std::vector<uint8_t> chapResponse(uint8_t id, const std::string& secret, const std::vector<uint8_t>& challenge);

}  // namespace sim::iscsi
