#pragma once

// CRC-32 over the reflected polynomial 0xEDB88320 (the IEEE 802.3 table).
// GetCRC is the system's own record check (start 0, no final inversion);
// GetGPTCRC is the standard CRC-32 of GPT headers and entry arrays.

#include <cstdint>

// Byte-wise table, all 0 until InitCRC has filled it.
extern uint32_t CRCTable[256];

// Fills CRCTable; safe to call any number of times from any task.
void InitCRC();

uint32_t GetCRC(const void* buffer, uint32_t length);
uint32_t GetGPTCRC(const void* buffer, uint32_t length);
