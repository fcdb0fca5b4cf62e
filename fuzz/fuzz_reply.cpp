/*
 * Runs the reply decoder on arbitrary bytes and traps when a result breaks its rules: only an Info
 * result carries a valid record, and an Error always carries a message.
 */
#include "board/boardprotocol.h"

#include <cstddef>
#include <cstdint>

// Any datagram that reaches port 21304 goes through the reply decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    const ReplyDecode out = decodeReply(datagram);
    switch (out.kind) {
    case ReplyDecode::Info:
        // A decoded record must be valid, with exactly one option, a mac number within 48 bits and
        // text that macText renders from it.
        if (!out.record.valid || out.record.options.size() != 1 ||
            out.record.macText != macText(out.record.macNum) || out.record.macNum >> 48)
            __builtin_trap();
        break;
    case ReplyDecode::Error:
        if (out.record.valid || out.message.isEmpty())
            __builtin_trap();
        break;
    case ReplyDecode::Ignored:
    case ReplyDecode::NotOurs:
        if (out.record.valid)
            __builtin_trap();
        break;
    }
    return 0;
}
