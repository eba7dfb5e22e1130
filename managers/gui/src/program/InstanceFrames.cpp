/*
 * Writes and reads the single-instance channel's frames: EncodeInstanceFrame builds header and
 * text, and TInstanceFrameReader takes them back out of the bytes collected so far. Next and
 * NextMark both consume from the front of one buffer, so the caller alternates them in the
 * channel's order; either one, on bad input, clears the buffer and sets FBroken for good.
 */
#include "InstanceFrames.h"

#include <QStringDecoder>

namespace {

void PutU32(QByteArray& out, uint32_t value) {
    // Most significant byte first: 0x00000102 is written 00 01 02 after a leading 00.
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((value >> shift) & 0xFF));
}

uint32_t GetU32(const QByteArray& in, qsizetype at) {
    uint32_t value = 0;
    // Through uint8_t, so a byte above 0x7F is not sign-extended into the higher bits.
    for (int i = 0; i < 4; ++i) value = (value << 8) | uint8_t(in[at + i]);
    return value;
}

} // namespace

QByteArray EncodeInstanceFrame(const TInstanceMessage& message) {
    QByteArray text = message.Text.toUtf8();
    QByteArray out;
    out.reserve(kFrameHeaderBytes + text.size());
    PutU32(out, message.Type);
    PutU32(out, uint32_t(text.size()));
    out.append(text);
    return out;
}

TInstanceFrameReader::TResult TInstanceFrameReader::Next(TInstanceMessage& message) {
    if (FBroken) return TResult::Malformed;
    if (FBuffer.size() < kFrameHeaderBytes) return TResult::NeedMore;
    uint32_t size = GetU32(FBuffer, 4);
    // Decided from the header alone, so the reader never waits for a text it would refuse.
    if (size > kMostFrameText) {
        FBroken = true;
        FBuffer.clear();
        return TResult::TooLong;
    }
    if (FBuffer.size() < kFrameHeaderBytes + qsizetype(size)) return TResult::NeedMore;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(FBuffer).sliced(kFrameHeaderBytes, size));
    if (decoder.hasError()) {
        FBroken = true;
        FBuffer.clear();
        return TResult::Malformed;
    }
    message.Type = GetU32(FBuffer, 0);
    message.Text = std::move(text);
    // Only this frame is removed; bytes after it, such as a commit mark, stay for the next call.
    FBuffer.remove(0, kFrameHeaderBytes + size);
    return TResult::Frame;
}

TInstanceFrameReader::TResult TInstanceFrameReader::NextMark(char mark) {
    if (FBroken) return TResult::Malformed;
    if (FBuffer.isEmpty()) return TResult::NeedMore;
    if (FBuffer[0] != mark) {
        FBroken = true;
        FBuffer.clear();
        return TResult::Malformed;
    }
    FBuffer.remove(0, 1);
    return TResult::Frame;
}
