#pragma once
// The frames of the single-instance channel: a message type and a UTF-8 text. On the wire: the type (4 bytes),
// the text's byte count (4 bytes), both big-endian, then the text. The receiver answers a whole frame with its
// receipt, or refuses it; the sender answers the receipt with one commit byte, and the receiver answers that
// with whether the window took the message or refused it. The reader takes whole frames and marks out of what
// arrived so far and refuses the rest of a connection once a frame is malformed or too long.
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
// The bytes of a frame's header: its type and its text's byte count.
inline constexpr qsizetype kFrameHeaderBytes = 8;
// The longest command line Windows passes a program, in UTF-16 units.
inline constexpr uint32_t kMostCommandLineUnits = 32767;
// The largest text a frame may carry: any such command line, at most three bytes of UTF-8 for each unit (a
// pair of surrogates makes four bytes of two units). The receiver refuses a larger one from its header on.
inline constexpr uint32_t kMostFrameText = 3 * kMostCommandLineUnits;
// The byte the receiver answers once a frame has arrived whole.
inline constexpr char kFrameReceived = 'K';
// The byte the sender answers the receipt with: it hands the frame over for good. A frame without it (its
// sender gave up waiting) is dropped.
inline constexpr char kFrameCommitted = 'C';
// The receiver's answer to the commit: the message is the window's, which runs it.
inline constexpr char kFrameAccepted = 'A';
// The receiver's answer instead of the receipt or of the acceptance: a frame too long, or a window that is
// quitting; the message is not run. The receiver then closes the connection.
inline constexpr char kFrameRefused = 'R';

QByteArray EncodeInstanceFrame(const TInstanceMessage& message);

class TInstanceFrameReader {
public:
    enum class TResult { Frame, NeedMore, Malformed, TooLong };

    void Append(const QByteArray& bytes) { FBuffer.append(bytes); }
    // Takes the next whole frame. TooLong: its header gives more than kMostFrameText bytes; Malformed: not
    // UTF-8; the reader then refuses everything after (Malformed).
    TResult Next(TInstanceMessage& message);
    // Takes one byte that must be `mark`; any other byte is malformed, as above.
    TResult NextMark(char mark);
    // Bytes of a frame begun but not finished.
    bool HasPartialFrame() const { return !FBuffer.isEmpty(); }

private:
    QByteArray FBuffer;
    bool FBroken = false;
};
