// Each operation's reply handling as a table of reply sequences: the
// replies a scripted server gives in, the commands the operation sent and
// the event it ended with out. The sequences end before any data moves.

#include "tests/ftp/FtpSession.h"
#include "tests/support/ScriptedFtpServer.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using test::FtpSession;
using test::greet;
using test::reply;
using test::ScriptedDataPort;
using test::ScriptedFtpServer;
using test::ScriptStep;

constexpr char kSizeAndEpsv[] = "211-Features:\r\n SIZE\r\n EPSV\r\n211 End\r\n";

struct ReplyCase {
    const char* name;
    const char* features; // the answer to FEAT
    std::function<bool(CFTPConnection&)> call;
    // The replies after login; "PASV" and "EPSV" stand for a passive reply
    // naming a data port that never takes the connection.
    std::vector<std::string> replies;
    std::vector<std::string> sent;
    std::string outcome;
};

TEST(FtpOperationReplies, EachStepOfADataOperationFollowsItsReply) {
    const auto download = [](CFTPConnection& c) { return c.OpenRead("/d/f.bin", 0); };
    const auto resumed = [](CFTPConnection& c) { return c.OpenRead("/d/f.bin", 100); };
    const auto upload = [](CFTPConnection& c) { return c.OpenWrite("/d/f.bin", true, 0); };
    const auto list = [](CFTPConnection& c) { return c.List("/d"); };
    const ReplyCase cases[] = {
        {"TYPE refused: nothing else is sent",
         ScriptedFtpServer::kNoFeatures,
         download,
         {"504 Binary refused"},
         {"TYPE I"},
         "ftp:error:7:504,504 Binary refused"},
        {"SIZE refused leaves the size open and goes on",
         kSizeAndEpsv,
         download,
         {"200 Type set", "550 No size", "EPSV", "550 No such file"},
         {"TYPE I", "SIZE /d/f.bin", "EPSV", "RETR /d/f.bin"},
         "ftp:error:7:550,550 No such file"},
        {"EPSV refused on IPv4: PASV",
         kSizeAndEpsv,
         upload,
         {"200 Type set", "500 EPSV not understood", "227 Nonsense"},
         {"TYPE I", "EPSV", "PASV"},
         "ftp:error:8:0,Passive port data is corrupted."},
        {"REST accepted: RETR",
         ScriptedFtpServer::kNoFeatures,
         resumed,
         {"200 Type set", "PASV", "350 Restarting", "450 Busy"},
         {"TYPE I", "PASV", "REST 100", "RETR /d/f.bin"},
         "ftp:error:7:450,450 Busy"},
        {"REST refused ends the download",
         ScriptedFtpServer::kNoFeatures,
         resumed,
         {"200 Type set", "PASV", "502 No restart"},
         {"TYPE I", "PASV", "REST 100"},
         "ftp:error:7:502,502 No restart"},
        {"STOR refused",
         ScriptedFtpServer::kNoFeatures,
         upload,
         {"200 Type set", "PASV", "553 Not allowed"},
         {"TYPE I", "PASV", "STOR /d/f.bin"},
         "ftp:error:8:553,553 Not allowed"},
        {"a listing sends no TYPE; LIST refused",
         ScriptedFtpServer::kNoFeatures,
         list,
         {"PASV", "550 No directory"},
         {"PASV", "LIST /d"},
         "ftp:error:6:550,550 No directory"},
        {"a listing's passive reply refused",
         ScriptedFtpServer::kNoFeatures,
         list,
         {"425 No passive mode"},
         {"PASV"},
         "ftp:error:6:425,425 No passive mode"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDataPort data;
        std::vector<ScriptStep> script = {greet("220 Ready\r\n"), reply("230 In\r\n"),
                                          reply("257 \"/\"\r\n")};
        for (const std::string& r : c.replies) {
            if (r == "PASV")
                script.push_back(reply(data.pasv()));
            else if (r == "EPSV")
                script.push_back(reply(data.epsv()));
            else
                script.push_back(reply(r + "\r\n"));
        }
        ScriptedFtpServer server(script, {}, c.features);
        FtpSession s(
            {{"server", "127.0.0.1"}, {"port", std::to_string(server.port)}, {"user", "bob"}});
        s.connection->setTransferMode(TransferMode::Binary);
        ASSERT_EQ(s.connectAndLogin(), "ftp:end:4:0");
        s.log.clear();
        ASSERT_TRUE(c.call(*s.connection));
        // "ftp:error:7:...": the operation's code is the third field.
        const auto op = static_cast<OperationCode>(std::stoi(c.outcome.substr(10)));
        EXPECT_EQ(s.outcome(op), c.outcome);
        EXPECT_EQ(s.sentLines(), c.sent);
        // The operation is over: the next one starts from its first step.
        s.log.clear();
        EXPECT_EQ(s.connection->operationState(), OperationCode::Idle);
    }
}

} // namespace
} // namespace tarn
