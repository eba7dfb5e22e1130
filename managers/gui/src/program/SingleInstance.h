#pragma once
// One instance of the graphical manager per machine user. The first instance's server listens on a local
// socket in the machine's run folder, which only the machine's owner may enter; the socket's file name is made
// from the server id, so each machine user has a socket of his own. A later start connects, sends one frame,
// waits for the server's receipt and commits the frame; without a receipt it goes on as a first instance, and
// the server drops the uncommitted frame. The server runs on a thread of its own, so that its receipt never
// waits for the window's work.
#include "InstanceFrames.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>

class QThread;

// "Quillbarrow RAM Disk " followed by the user name.
QString SingleInstanceServerId(const QString& userName);
// The socket's path in the run folder for the id: a digest of the id, so any user name gives a safe name.
QString SingleInstanceSocketPath(const QString& runFolder, const QString& serverId);
// The folder is a folder of the process's owner that nobody else may enter.
bool IsOwnerOnlyFolder(const QString& folder);

// Hands the message to the server of the id; true once the server confirmed that it received the frame and
// the commit went out. Waits at most timeoutMs for each of connect, send and receipt. Any failure (no server,
// a stale socket, a server that does not answer) gives false, and the server then never acts on the frame.
bool SendToFirstInstance(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                         int timeoutMs = 5000);

// The first instance's server. Its listener thread answers each whole frame with the receipt and queues the
// committed ones in the order they arrive; MessageQueued reports each queued message (from that thread: a
// receiver on the main thread hears it queued). The window takes the messages on the main thread.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit TSingleInstance(QObject* parent = nullptr);
    // Stops the listener thread; once it returns, nothing is queued or reported any more.
    ~TSingleInstance() override;

    void SetServerId(const QString& runFolder, const QString& serverId);
    QString SocketPath() const { return FPath; }
    // Starts listening. A socket file left behind by an instance that ended is removed, but only after a
    // connection to it failed; a live server of the same id, or a run folder others may enter, leaves this one
    // off. Answers whether it listens.
    bool StartServer();
    bool IsListening() const { return FListening; }
    // Takes the next queued message; false when there is none. Any thread.
    bool TakeMessage(TInstanceMessage& message);
    // Messages queued and not taken yet, and all queued so far. Any thread.
    size_t QueuedCount() const;
    uint64_t ReceivedCount() const;

signals:
    void MessageQueued();

private:
    class TListener;
    void Queue(TInstanceMessage message);

    QString FRunFolder;
    QString FId;
    QString FPath;
    bool FListening = false;
    QThread* FThread = nullptr;
    TListener* FListener = nullptr;
    mutable std::mutex FLock;
    std::deque<TInstanceMessage> FQueue;
    uint64_t FReceived = 0;
};
