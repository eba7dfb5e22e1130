#pragma once
// The frames of the single-instance channel: a message type and a UTF-8 text. On the wire: the type (4 bytes),
// the text's byte count (4 bytes), both big-endian, then the text; the sender follows each frame with one
// commit byte once the receiver's receipt came. The reader takes whole frames and marks out of what arrived
// so far and refuses the rest of a connection once a frame is malformed.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

struct TInstanceMessage {
    uint32_t Type = 0;
    QString Text;
    bool operator==(const TInstanceMessage&) const = default;
};

// Message types of the channel.
inline constexpr uint32_t kRunCommandLine = 1;
inline constexpr uint32_t kShowWindow = 2;
// The largest text a frame may carry; a larger one marks the connection as malformed.
inline constexpr uint32_t kMostFrameText = 64 * 1024;
// The byte the receiver answers once a frame has arrived whole.
inline constexpr char kFrameReceived = 'K';
// The byte the sender answers the receipt with: it hands the frame over for good and ends. A frame without it
// (its sender gave up waiting and goes on as a first instance) is dropped.
inline constexpr char kFrameCommitted = 'C';

QByteArray EncodeInstanceFrame(const TInstanceMessage& message);

class TInstanceFrameReader {
public:
    enum class TResult { Frame, NeedMore, Malformed };

    void Append(const QByteArray& bytes) { FBuffer.append(bytes); }
    // Takes the next whole frame. Malformed: too large or not UTF-8; the reader then refuses everything after.
    TResult Next(TInstanceMessage& message);
    // Takes one byte that must be `mark`; any other byte is malformed, as above.
    TResult NextMark(char mark);
    // Bytes of a frame begun but not finished.
    bool HasPartialFrame() const { return !FBuffer.isEmpty(); }

private:
    QByteArray FBuffer;
    bool FBroken = false;
};
