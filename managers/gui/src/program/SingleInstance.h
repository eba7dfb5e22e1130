#pragma once
// One instance of the graphical manager per machine user. The first instance claims its server id (a lock
// file beside the socket, held while it runs and let go by the system when its process ends) and its server
// listens on a local socket in the machine's run folder, which only the machine's owner may enter; the names
// are made from the server id, so each machine user has a socket of his own. Only the claim's holder ever
// listens on the socket or removes what an ended instance left there.
//
// A later start connects, sends one frame, waits for the server's receipt, commits the frame and waits for
// the answer: taken, or refused (a command line too long, a window that is quitting). A start that reaches
// no server goes on as the first instance only when it can claim the id; while a live instance holds the
// claim it tries again, and in the end reports that nobody answered. The server runs on a thread of its own,
// so that its answers never wait for the window's work; it drops connections that stay silent and, past a
// limit, the one silent longest, and listens again after any error.
#include "InstanceFrames.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class QLockFile;
class QThread;

// "Quillbarrow RAM Disk " followed by the user name.
QString SingleInstanceServerId(const QString& userName);
// The socket's path in the run folder for the id: a digest of the id, so any user name gives a safe name.
QString SingleInstanceSocketPath(const QString& runFolder, const QString& serverId);
// The folder is a folder of the process's owner that nobody else may enter.
bool IsOwnerOnlyFolder(const QString& folder);

// The first instance's claim of a server id.
class TInstanceClaim {
public:
    ~TInstanceClaim();
    // The claim, or null: a live instance holds it, or the run folder is not the owner's alone. A claim that
    // an ended instance left is taken over.
    static std::unique_ptr<TInstanceClaim> Take(const QString& runFolder, const QString& serverId);
    const QString& SocketPath() const { return FSocketPath; }

private:
    TInstanceClaim(std::unique_ptr<QLockFile> lock, const QString& socketPath);
    std::unique_ptr<QLockFile> FLock;
    QString FSocketPath;
};

// What became of a frame sent to the first instance.
enum class TForwardResult {
    Taken,      // the window took the message and runs it
    Refused,    // the server refused it: too long, or the window is quitting
    Unanswered, // no server, or one that did not answer before the commit: the message is not run
    Lost        // committed, but the answer did not come: whether it runs is not known
};

// Hands the message to the server of the id. Waits at most timeoutMs for each of connect, send and answers.
// A text longer than kMostFrameText goes as its header alone, which the server refuses.
TForwardResult ForwardToFirstInstance(const QString& runFolder, const QString& serverId,
                                      const TInstanceMessage& message, int timeoutMs = 5000);
inline bool SendToFirstInstance(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                                int timeoutMs = 5000) {
    return ForwardToFirstInstance(runFolder, serverId, message, timeoutMs) == TForwardResult::Taken;
}

// How a start of the program goes on.
enum class TStartRole {
    Forwarded,  // the running instance took the request: the start ends with 0
    Refused,    // the running instance refused it
    Unanswered, // an instance holds the claim but did not take the request in time
    First       // no instance runs: this start opens the window (with the claim when the run folder allows one)
};
struct TStartDecision {
    TStartRole Role = TStartRole::First;
    std::unique_ptr<TInstanceClaim> Claim;
};
// The times of a start's hand-over: each step's wait, the pause before another try, and the whole.
struct TStartTimes {
    int StepMs = 5000;
    int RetryMs = 100;
    int GiveUpMs = 30000;
};
// Forwards the message to the running instance of the id, or claims the id when none runs.
TStartDecision ForwardOrClaim(const QString& runFolder, const QString& serverId, const TInstanceMessage& message,
                              const TStartTimes& times = {});

// How the server guards itself against peers that connect and send nothing.
struct TServerLimits {
    // Connections at once; past that the one silent longest is dropped for the new one.
    int MostConnections = 32;
    // A connection silent for this long is dropped.
    int IdleMs = 10000;
    // How often the server looks whether it still listens, and listens again when not.
    int WatchMs = 1000;
};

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
    // The claim the program's start took for the id (StartServer takes one itself when none was given).
    void SetClaim(std::unique_ptr<TInstanceClaim> claim);
    void SetLimits(const TServerLimits& limits) { FLimits = limits; }
    QString SocketPath() const { return FPath; }
    // Claims the id and starts listening; a socket file an ended instance left is removed. A live instance of
    // the id (which holds the claim), or a run folder others may enter, leaves this one off, and its socket
    // untouched. Answers whether it listens.
    bool StartServer();
    bool IsListening() const { return FListening; }
    // How often the server began to listen: more than once after it listened again.
    uint64_t ListenCount() const { return FListenCount.load(); }
    // From now on every frame is refused and nothing is queued; what is queued stays to be taken. Any thread.
    void StopAccepting();
    // Takes the next queued message; false when there is none. Any thread.
    bool TakeMessage(TInstanceMessage& message);
    // Messages queued and not taken yet, and all queued so far. Any thread.
    size_t QueuedCount() const;
    uint64_t ReceivedCount() const;

signals:
    void MessageQueued();

private:
    class TListener;
    // Queues the message unless the server stopped accepting; answers whether it did.
    bool Queue(TInstanceMessage message);
    bool Accepting() const;

    QString FRunFolder;
    QString FId;
    QString FPath;
    TServerLimits FLimits;
    std::unique_ptr<TInstanceClaim> FClaim;
    bool FListening = false;
    std::atomic<uint64_t> FListenCount{0};
    QThread* FThread = nullptr;
    TListener* FListener = nullptr;
    mutable std::mutex FLock;
    std::deque<TInstanceMessage> FQueue;
    uint64_t FReceived = 0;
    bool FRefusing = false;
};
