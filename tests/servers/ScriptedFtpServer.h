// A scripted FTP server on 127.0.0.1 for what real servers will not do. It answers every
// command with a plain default (USER 331, PASS 230, CWD 250, TYPE 200, PASV a real 227, PORT
// 200, RETR serves `retrContent`, STOR stores into stored(), DELE 250); a test overrides the
// reply of a verb, how replies are delivered, and the order and manner in which a data
// connection ends. Every command received is kept for an exact transcript check.
// Runs on a thread of its own; the public functions may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servers/TestSocket.h"

namespace kondral::test {

struct FtpScript {
    // Raw reply texts with their line ends as written ("\r\n" or a bare "\n").
    std::string greeting = "220 Scripted server ready\r\n";
    // Replies that replace the default of a verb. Two words have a meaning of their own:
    // "<hang>" never answers (the connection stays open), "<close>" closes the control
    // connection instead of answering; a reply that ends in "<deaf>" is sent without it, and
    // whatever comes afterwards is read and never answered (a TLS handshake that never ends).
    std::map<std::string, std::string> replies;
    // Milliseconds the server takes before it answers a verb (a slow server, not a silent one).
    std::map<std::string, int> slowVerbs;
    // 0 writes each reply at once; n writes it in pieces of n bytes with a short pause between
    // them, so the client receives it in several reads (1 dribbles it byte by byte).
    std::size_t piece = 0;
    // The address a real 227 reply announces (the listener is always on 127.0.0.1).
    std::string pasvAnnounce = "127,0,0,1";
    // The 227 reply's text around its six numbers ("{}" stands for them).
    std::string pasvFormat = "227 Entering Passive Mode ({})\r\n";
    // A port the 227 reply names instead of the listener's (one where nothing listens).
    std::uint16_t pasvPortOverride = 0;
    // STOR: the server stops reading after this many bytes (0: reads all), closes the data
    // connection and still answers 226, as a server over its quota may.
    std::size_t storLimit = 0;
    // RETR: the content is sent in pieces of this many bytes with retrPauseMs between them
    // (0: at once), a trickle that never lets the silence time-out fire.
    std::size_t retrPiece = 0;
    int retrPauseMs = 0;
    // The preliminary reply to RETR.
    std::string retrPreliminary = "150 Opening data connection\r\n";
    // What RETR sends over the data connection.
    std::string retrContent = "scripted content\n";
    // How a RETR's data connection ends relative to its final reply.
    enum class DataEnd { CloseThenReply, ReplyThenClose, ReplyThenReset, CloseBeforeData };
    DataEnd retrEnd = DataEnd::CloseThenReply;
    // Active mode: first connect to the client's port from this address (a thief the client
    // must refuse), then from 127.0.0.1.
    std::string portThiefAddr;
};

class ScriptedFtpServer {
  public:
    explicit ScriptedFtpServer(FtpScript script);
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

    // Commands received, without line ends, over all sessions.
    std::vector<std::string> transcript() const;
    // What the last STOR received.
    std::string stored() const;
    // Whether the thief's connection was closed by the client without any byte.
    bool thiefRefused() const { return thiefRefused_; }
    // Waits (bounded) until the client has closed the current control connection.
    bool waitSessionEnd(int ms);

  private:
    void run();
    void session(TestSocket& control);
    bool reply(TestSocket& control, const std::string& text);
    TestSocket openData(TestSocket& passiveListener, const std::string& portAddr,
                        std::uint16_t portPort);

    FtpScript script_;
    TestSocket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> thiefRefused_{false};
    mutable std::mutex lock_;
    std::condition_variable sessionEnded_;
    bool inSession_ = false;
    std::vector<std::string> transcript_;
    std::string stored_;
    std::thread thread_;
};

}  // namespace kondral::test
