#pragma once

#include <cstdint>

// Opcode and reply-code values of the wire protocol with the Color Computer.
namespace halvex {

enum OpCode : uint8_t {
    OP_TIME = 0x23,
    OP_PRINTFLUSH = 0x46,
    OP_GETSTAT = 0x47,
    OP_INIT = 0x49,
    OP_PRINT = 0x50,
    OP_READ = 0x52,
    OP_SETSTAT = 0x53,
    OP_TERM = 0x54,
    OP_WRITE = 0x57,
    OP_REREAD = 0x72,
    OP_REWRITE = 0x77,
    OP_READEX = 0xD2,
    OP_REREADEX = 0xF2,
    OP_RESET = 0xFE, // 0xFF acts alike
    OP_RESET2 = 0xFF,
};

enum ReplyCode : uint8_t {
    ERR_NONE = 0x00,
    ERR_DRIVE = 0xF0,
    ERR_CHECKSUM = 0xF3,
    ERR_READ = 0xF4,
    ERR_WRITE = 0xF5,
};

constexpr int kSectorBytes = 256;
constexpr int kDriveCount = 4;

} // namespace halvex
