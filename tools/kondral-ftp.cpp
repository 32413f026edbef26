// kondral-ftp: support and benchmark tool over the plug-in's FTP client. Runs exactly the FTP
// jobs' sequence (Abort, Open, User, Pass, Cwd, TypeSet, the transfer, Abort) with the remote
// name D2IzeVuve.zip, from a worker thread while the main thread runs the message loop, as in
// the plug-in.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "ToolPassword.h"
#include "net/FtpClient.h"
#include "net/FtpProtocol.h"
#include "platform/CommandLine.h"
#include "platform/Files.h"
#include "platform/MessageLoop.h"

namespace {

using kondral::net::TFtpClient;
namespace platform = kondral::platform;

const char* const kUsage =
    "usage: kondral-ftp --server HOST[:PORT] --user U [--password P|-] --path DIR [--passive]\n"
    "                   [--tls [--ca-file FILE]] [--timeout S] [-v] put LOCAL | get LOCAL | dele\n"
    "Exit status 0 when every step succeeded; otherwise 1, with the client's message on "
    "stderr.\n"
    "HOST may be an IPv6 address in brackets ([::1]:2121), or alone without a port (::1).\n"
    "--tls: explicit TLS (AUTH TLS) for the login and every transfer; the server's certificate\n"
    "must be valid for HOST. --ca-file (or KONDRAL_CA_FILE) trusts one more CA, in PEM.\n"
    "-v shows the dialogue, with the TLS version and the certificate's subject and SHA-256.\n"
    "get writes LOCAL.part and puts it in place of LOCAL only when the whole file has come.\n";

void usage(bool asked) {
    kondral::tools::printUsage(kUsage, asked);
}

struct Step {
    const char* name;
    bool (TFtpClient::*call)();
};

int run(const std::vector<std::string>& args) {
    TFtpClient ftp;  // the main thread owns it, as the plug-in's data module does
    std::string server;
    bool verbose = false;
    bool passwordGiven = false;
    std::size_t i = 0;
    // Options are read only while arguments start with "-"; the first one that does not ends
    // option parsing, and every argument from there on is the command. A value taken by ++i, such
    // as "-" after --password, is never seen as an option.
    for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            usage(true);
            return 0;
        }
        if (a == "-v") {
            verbose = true;
        } else if (a == "--passive") {
            ftp.SetPassive(true);
        } else if (a == "--tls") {
            ftp.UseTls = true;
        } else if (a == "--ca-file" && i + 1 < args.size()) {
            ftp.TlsOptions.caFile = args[++i];
        } else if ((a == "--server" || a == "--user" || a == "--password" || a == "--path" ||
                    a == "--timeout") &&
                   i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (a == "--server")
                server = value;
            if (a == "--user")
                ftp.UserName = value;
            if (a == "--password") {
                ftp.PassWord = kondral::tools::passwordArgument(value);
                passwordGiven = true;
            }
            if (a == "--path")
                ftp.HostDirName = value;
            if (a == "--timeout") {
                // Seconds, 0 for none; anything else is refused rather than read as 0.
                if (value.empty() || value.size() > 6 ||
                    value.find_first_not_of("0123456789") != std::string::npos) {
                    usage(false);
                    return 2;
                }
                ftp.Timeout = std::atoi(value.c_str());
            }
        } else {
            usage(false);
            return 2;
        }
    }
    // A --ca-file given on the command line wins; the environment is asked only when none was
    // given.
    if (ftp.TlsOptions.caFile.empty()) {
        ftp.TlsOptions.caFile = kondral::platform::tls::environmentCaFile();
    }
    // The same precedence applies to the password: --password, even when its value is empty, keeps
    // the environment value out.
    if (!passwordGiven) {
        if (auto fromEnvironment = kondral::tools::passwordFromEnvironment())
            ftp.PassWord = *fromEnvironment;
    }
    // What is left after the options: the command word and, for put and get, LOCAL.
    const std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i), args.end());
    Step transfer{nullptr, nullptr};
    if (rest.size() == 2 && rest[0] == "put") {
        transfer = {"Put", &TFtpClient::Put};
    } else if (rest.size() == 2 && rest[0] == "get") {
        transfer = {"Get", &TFtpClient::Get};
    } else if (rest.size() == 1 && rest[0] == "dele") {
        transfer = {"Dele", &TFtpClient::Dele};
    }
    // Exit status 2 marks a usage error, so it stays apart from status 1, which means the FTP
    // dialogue failed.
    if (transfer.call == nullptr || server.empty()) {
        usage(false);
        return 2;
    }
    // As the jobs split the server text.
    const kondral::net::FtpServerText parts = kondral::net::splitServerText(server);
    ftp.HostName = parts.host;
    ftp.Port = parts.port;
    ftp.HostFileName = "D2IzeVuve.zip";
    // The transfer's member pointer tells which command was chosen, so no second string comparison
    // is needed.
    const bool get = transfer.call == &TFtpClient::Get;
    // get: into LOCAL.part, so that a failed download leaves LOCAL as it was.
    const std::string local = rest.size() == 2 ? rest[1] : "";
    const std::string partial = local + ".part";
    ftp.LocalFileName = get ? partial : local;
    if (verbose) {
        // The display hook is installed only with -v. Any line beginning "> PASS " is printed
        // masked, so the password is never written out.
        ftp.OnDisplay = [](TFtpClient&, const std::string& line) {
            // The password stays off the screen and out of logs.
            const bool pass = line.rfind("> PASS ", 0) == 0;
            std::fprintf(stderr, "%s\n", pass ? "> PASS ****" : line.c_str());
        };
    }

    // The order is the dialogue's order: the login must succeed before Cwd and TypeSet, and the
    // transfer runs last.
    const Step steps[] = {{"Open", &TFtpClient::Open},       {"User", &TFtpClient::User},
                          {"Pass", &TFtpClient::Pass},       {"Cwd", &TFtpClient::Cwd},
                          {"TypeSet", &TFtpClient::TypeSet}, transfer};
    // The worker sets this flag and the main loop reads it, so it is atomic. failedStep and
    // message are read only after join, once the worker has finished.
    std::atomic<bool> finished{false};
    std::string failedStep, message;
    const platform::ThreadId owner = platform::currentThreadId();
    std::thread worker([&] {
        // The connection is aborted before the steps and again after them, on success or failure
        // alike, as the jobs do. The first step that returns false stops the sequence and records
        // its name and the client's message.
        ftp.Abort();
        for (const Step& step : steps) {
            if (!(ftp.*step.call)()) {
                failedStep = step.name;
                message = ftp.ErrorMessage();
                break;
            }
        }
        ftp.Abort();
        finished = true;
        // Wakes the main thread out of waitMessage, so the loop can see finished.
        platform::wakeThread(owner);
    });
    while (!finished) {
        platform::processMessages();
        // The flag is checked again after the messages are handled. If the worker finished
        // meanwhile, the loop ends without blocking in the infinite wait.
        if (!finished)
            platform::waitMessage(platform::kInfinite);
    }
    worker.join();
    if (!failedStep.empty()) {
        // A failed get removes the partial file, so LOCAL keeps its earlier content.
        if (get)
            platform::deleteFile(partial);
        std::fprintf(stderr, "%s failed: %s\n", failedStep.c_str(), message.c_str());
        return 1;
    }
    // Only a completed get is moved onto LOCAL. If the rename fails, the partial file is removed
    // and the run counts as failed.
    if (get && !platform::renameFile(partial, local)) {
        platform::deleteFile(partial);
        std::fprintf(stderr, "kondral-ftp: cannot write %s\n", local.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Any std::exception that escapes run is reported on stderr and ends the tool with status
        // 1.
        return run(platform::commandLineArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kondral-ftp: %s\n", e.what());
        return 1;
    }
}
