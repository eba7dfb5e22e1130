#pragma once
// One instance of the graphical manager per machine user. The first instance's server listens on a local
// socket in the machine's run folder, which only the machine's owner may enter; the socket's file name is made
// from the server id, so each machine user has a socket of his own. A later start connects, sends one frame
// and waits for the server's receipt; without a receipt it goes on as a first instance.
#include "InstanceFrames.h"

#include <QObject>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

class QLocalServer;
class QLocalSocket;

// "Quillbarrow RAM Disk " followed by the user name.
QString SingleInstanceServerId(const QString& userName);
// The socket's path in the run folder for the id: a digest of the id, so any user name gives a safe name.
QString SingleInstanceSocketPath(const QString& runFolder, const QString& serverId);
// The folder is a folder of the process's owner that nobody else may enter.
bool IsOwnerOnlyFolder(const QString& folder);

// Hands the message to the server of the id; true once the server confirmed that it queued it. Waits at most
// timeoutMs for each of connect, send and receipt. Any failure (no server, a stale socket, a server that does
// not answer) gives false.
bool SendToFirstInstance(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                         int timeoutMs = 5000);

// The first instance's server: queues whole frames in the order they arrive, on the thread it lives on (the
// main thread), and reports each with MessageQueued.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    explicit TSingleInstance(QObject* parent = nullptr);
    ~TSingleInstance() override;

    void SetServerId(const QString& runFolder, const QString& serverId);
    QString SocketPath() const { return FPath; }
    // Starts listening. A socket file left behind by an instance that ended is removed, but only after a
    // connection to it failed; a live server of the same id, or a run folder others may enter, leaves this one
    // off. Answers whether it listens.
    bool StartServer();
    bool IsListening() const;
    // Takes the next queued message; false when there is none.
    bool TakeMessage(TInstanceMessage& message);

signals:
    void MessageQueued();

private:
    struct TConnection;
    void Accept();
    void Read(TConnection& connection);
    void Drop(QLocalSocket* socket);

    QString FRunFolder;
    QString FId;
    QString FPath;
    QLocalServer* FServer = nullptr;
    std::vector<std::unique_ptr<TConnection>> FConnections;
    std::deque<TInstanceMessage> FQueue;
};
