/*
 * Runs the scripted FTP server. The constructor opens a loopback listener on a free port and
 * starts a thread that accepts one control connection at a time and hands it to session().
 * session() reads LF- or CRLF-terminated command lines, records each in the transcript, and
 * answers it from the script's replies or from the built-in defaults. RETR and STOR get their data
 * connection from openData(), which either accepts on the listener a PASV/EPSV opened or connects
 * to the address a PORT named. transcript_, stored_ and inSession_ are shared with test threads
 * under lock_. The destructor sets stop_, which every bounded wait checks, then joins.
 */
#include "servers/ScriptedFtpServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kondral::test {

namespace {

// Upper bound in milliseconds for each accept or read wait in this file; setting stop_ ends any of
// these waits within one 20 ms poll slice of the socket layer.
constexpr int kWaitMs = 30000;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// The listener is opened and port_ read before the thread starts, so port() and server() are valid
// as soon as the constructor returns; port 0 lets the system choose a free port.
ScriptedFtpServer::ScriptedFtpServer(FtpScript script) : script_(std::move(script)) {
    listener_ = TestSocket::listen("127.0.0.1", 0);
    port_ = listener_.localPort();
    thread_ = std::thread([this] { run(); });
}

// Setting stop_ first makes the bounded waits in run() and session() give up early, so join() does
// not sit out kWaitMs; a pause() already running is not cut short.
ScriptedFtpServer::~ScriptedFtpServer() {
    stop_ = true;
    thread_.join();
}

// Returns a copy taken under lock_, so a test may read it while a session is still appending
// lines.
std::vector<std::string> ScriptedFtpServer::transcript() const {
    std::lock_guard<std::mutex> guard(lock_);
    return transcript_;
}

std::string ScriptedFtpServer::stored() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stored_;
}

// The predicate is checked before waiting, so this returns true at once when no session is open,
// including before any client has connected; false means ms passed with a session still open.
bool ScriptedFtpServer::waitSessionEnd(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return sessionEnded_.wait_for(guard, std::chrono::milliseconds(ms),
                                  [this] { return !inSession_; });
}

// Serves sessions one after another until stop_ is set; an accept that times out or fails just
// loops. inSession_ is cleared only after the control socket is closed, so a waiter woken by
// sessionEnded_ sees the connection already closed.
void ScriptedFtpServer::run() {
    while (!stop_) {
        TestSocket control = listener_.accept(kWaitMs, stop_);
        if (!control.valid()) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            inSession_ = true;
        }
        session(control);
        control.close();
        {
            std::lock_guard<std::mutex> guard(lock_);
            inSession_ = false;
        }
        sessionEnded_.notify_all();
    }
}

// With script_.piece 0 the whole text goes out in one sendAll. Otherwise, with piece 4 and a
// 13-byte reply, it sends 4, 4, 4 and 1 bytes with a 2 ms pause after each, so the client reads
// partial lines. Returns false at the first failed send.
bool ScriptedFtpServer::reply(TestSocket& control, const std::string& text) {
    if (script_.piece == 0) {
        return control.sendAll(text);
    }
    for (std::size_t at = 0; at < text.size(); at += script_.piece) {
        if (!control.sendAll(text.substr(at, script_.piece))) {
            return false;
        }
        pause(2);
    }
    return true;
}

// An open passive listener takes priority over a PORT address; it is accepted once and then
// closed, so each PASV or EPSV serves one transfer. With no listener and portPort 0 the result is
// invalid, which the caller answers with 425.
TestSocket ScriptedFtpServer::openData(TestSocket& passiveListener, const std::string& portAddr,
                                       std::uint16_t portPort) {
    if (passiveListener.valid()) {
        TestSocket data = passiveListener.accept(kWaitMs, stop_);
        passiveListener.close();
        return data;
    }
    if (portPort == 0) {
        return TestSocket();
    }
    // The thief connects from portThiefAddr and waits for readability. Only an end of stream or
    // error with no byte sets thiefRefused_. A failed connect, a timeout or a received byte leaves
    // the flag as it is, and the thief socket is dropped before the real connection is made.
    if (!script_.portThiefAddr.empty()) {
        TestSocket thief = TestSocket::connect(portAddr, portPort, script_.portThiefAddr);
        char byte;
        if (thief.valid() && thief.waitReadable(kWaitMs, stop_) && thief.recv(&byte, 1) <= 0) {
            thiefRefused_ = true;
        }
    }
    return TestSocket::connect(portAddr, portPort);
}

// Greets, then handles one command line per loop pass; a failed read, kWaitMs of silence or stop_
// ends the session. The passive listener and the PORT address persist across commands until a RETR
// or STOR uses them.
void ScriptedFtpServer::session(TestSocket& control) {
    control.setNoDelay();
    if (!reply(control, script_.greeting)) {
        return;
    }
    TestSocket passiveListener;
    std::string portAddr;
    std::uint16_t portPort = 0;
    std::string pending;
    for (;;) {
        std::size_t end;
        // Reads until a whole line is buffered; bytes after the newline stay in pending, so
        // commands sent together in one segment are still handled one by one.
        while ((end = pending.find('\n')) == std::string::npos) {
            char chunk[4096];
            if (!control.waitReadable(kWaitMs, stop_)) {
                return;
            }
            const long n = control.recv(chunk, sizeof chunk);
            if (n <= 0) {
                return;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // Accepts both CRLF and bare LF line ends; the transcript line keeps neither.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            transcript_.push_back(line);
        }
        // The verb is the text before the first space, or the whole line when there is none. It is
        // upper-cased so that script keys and defaults match any case, e.g. "retr a.txt" gives
        // RETR.
        std::string verb = line.substr(0, line.find(' '));
        for (char& c : verb) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }

        // The delay applies before both scripted and default replies, including <close> and
        // <hang>.
        const auto slow = script_.slowVerbs.find(verb);
        if (slow != script_.slowVerbs.end()) {
            pause(slow->second);
        }
        const auto scripted = script_.replies.find(verb);
        if (scripted != script_.replies.end()) {
            // Scripted replies bypass the default handling below, so a scripted PASV opens no
            // listener and a scripted PORT records no address.
            if (scripted->second == "<close>") {
                return;
            }
            const std::string deaf = "<deaf>";
            const std::string& text = scripted->second;
            // For a reply ending in <deaf>, e.g. "234 Go ahead<deaf>", only "234 Go ahead" is
            // sent. Everything received afterwards is drained and ignored until close, error or
            // kWaitMs of silence, and then the session ends.
            if (text.size() >= deaf.size() &&
                text.compare(text.size() - deaf.size(), deaf.size(), deaf) == 0) {
                if (reply(control, text.substr(0, text.size() - deaf.size()))) {
                    char chunk[4096];
                    while (control.waitReadable(kWaitMs, stop_) &&
                           control.recv(chunk, sizeof chunk) > 0) {
                    }
                }
                return;
            }
            // <hang> sends nothing and goes on reading commands.
            if (text != "<hang>" && !reply(control, text)) {
                return;
            }
            // A scripted RETR or STOR still closes the pending passive listener, so the next
            // transfer needs a new PASV or EPSV.
            if (verb == "RETR" || verb == "STOR") {
                passiveListener.close();
            }
            continue;
        }

        std::string answer;
        if (verb == "USER") {
            answer = "331 Password required\r\n";
        } else if (verb == "PASS") {
            answer = "230 Logged in\r\n";
        } else if (verb == "CWD") {
            answer = "250 Directory changed\r\n";
        } else if (verb == "TYPE") {
            answer = "200 Type set\r\n";
        } else if (verb == "DELE") {
            answer = "250 Deleted\r\n";
        } else if (verb == "QUIT") {
            reply(control, "221 Goodbye\r\n");
            return;
        } else if (verb == "PASV") {
            // Assigning a new listener closes the one left by an earlier PASV or EPSV.
            passiveListener = TestSocket::listen("127.0.0.1", 0);
            // The port is written as two bytes after pasvAnnounce, e.g. port 50001 gives ",195,81"
            // because 195*256+81 = 50001.
            const std::uint16_t p = script_.pasvPortOverride != 0 ? script_.pasvPortOverride
                                                                  : passiveListener.localPort();
            const std::string numbers = script_.pasvAnnounce + "," + std::to_string(p >> 8) + "," +
                                        std::to_string(p & 0xFF);
            answer = script_.pasvFormat;
            // Only the first "{}" is replaced; a format without one is sent unchanged.
            if (answer.find("{}") != std::string::npos) {
                answer.replace(answer.find("{}"), 2, numbers);
            }
        } else if (verb == "EPSV") {
            passiveListener = TestSocket::listen("127.0.0.1", 0);
            answer = "229 Entering Extended Passive Mode (|||" +
                     std::to_string(passiveListener.localPort()) + "|)\r\n";
        } else if (verb == "PORT") {
            unsigned a, b, c, d, hi, lo;
            if (std::sscanf(line.c_str() + 5, "%u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &hi, &lo) == 6 &&
                a == 127 && hi < 256 && lo < 256) {
                portAddr = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) +
                           "." + std::to_string(d);
                portPort = static_cast<std::uint16_t>(hi * 256 + lo);
                answer = "200 PORT command successful\r\n";
            } else {
                answer = "500 Illegal PORT command\r\n";
            }
        } else if (verb == "RETR" || verb == "STOR") {
            // The preliminary reply precedes the data connection; if it cannot be sent, the
            // session ends.
            if (!reply(control,
                       verb == "RETR" ? script_.retrPreliminary : "150 Ok to send data\r\n")) {
                return;
            }
            TestSocket data = openData(passiveListener, portAddr, portPort);
            // A PORT address serves one transfer; a further RETR or STOR without a new PORT gets
            // 425.
            portPort = 0;
            if (!data.valid()) {
                answer = "425 Can't open data connection\r\n";
            } else if (verb == "STOR") {
                std::string received;
                char chunk[65536];
                long n;
                // Reading stops at the limit, end of stream, error, kWaitMs of silence or stop_.
                // Each recv asks only for the bytes still allowed, so with storLimit 100 at most
                // 100 bytes are kept. The socket is then closed even if the client is still
                // sending, and 226 follows in every case.
                const std::size_t limit = script_.storLimit != 0 ? script_.storLimit : SIZE_MAX;
                while (received.size() < limit && data.waitReadable(kWaitMs, stop_) &&
                       (n = data.recv(chunk, std::min(sizeof chunk, limit - received.size()))) >
                           0) {
                    received.append(chunk, static_cast<std::size_t>(n));
                }
                data.close();
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    // stored_ is replaced, not appended, so it holds only the latest STOR.
                    stored_ = std::move(received);
                }
                answer = "226 Transfer complete\r\n";
            } else {
                data.setNoDelay();
                switch (script_.retrEnd) {
                    // Content is sent and the data connection closed before 226 is queued. With
                    // retrPiece set, the loop sends pieces with retrPauseMs after each and stops
                    // early on stop_ or a failed send. The 100 ms pause puts time between the
                    // close and the final reply.
                    case FtpScript::DataEnd::CloseThenReply:
                        if (script_.retrPiece == 0) {
                            data.sendAll(script_.retrContent);
                        }
                        for (std::size_t at = 0;
                             script_.retrPiece != 0 && !stop_ && at < script_.retrContent.size();
                             at += script_.retrPiece) {
                            if (!data.sendAll(script_.retrContent.substr(at, script_.retrPiece))) {
                                break;
                            }
                            pause(script_.retrPauseMs);
                        }
                        data.close();
                        pause(100);
                        answer = "226 Transfer complete\r\n";
                        break;
                    // 226 goes out while the data connection is still open; after 100 ms it is
                    // closed normally or, for ReplyThenReset, reset. answer stays empty, so
                    // nothing more is sent for this command.
                    case FtpScript::DataEnd::ReplyThenClose:
                    case FtpScript::DataEnd::ReplyThenReset:
                        data.sendAll(script_.retrContent);
                        reply(control, "226 Transfer complete\r\n");
                        pause(100);
                        if (script_.retrEnd == FtpScript::DataEnd::ReplyThenReset) {
                            data.reset();
                        } else {
                            data.close();
                        }
                        break;
                    // The connection is reset before any content is sent, then 426 is answered.
                    case FtpScript::DataEnd::CloseBeforeData:
                        data.reset();
                        pause(100);
                        answer = "426 Connection closed; transfer aborted\r\n";
                        break;
                }
            }
        } else {
            // Any other unscripted verb gets 502, and the session continues.
            answer = "502 Command not implemented\r\n";
        }
        // An empty answer means the branch has already sent its reply itself.
        if (!answer.empty() && !reply(control, answer)) {
            return;
        }
    }
}

}  // namespace kondral::test
