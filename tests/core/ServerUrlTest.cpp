// Server URLs as tarn-cli and the quick-connect dialog read them.

#include "core/ServerUrl.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// The scheme decides the kind and the default port: 21 for ftp and ftpes, 990 for ftps, and 0 for
// smb when none is typed. The host is lowercased and loses its IPv6 brackets.
TEST(ServerUrlTest, ReadsEachPart) {
    struct Case {
        const char* text;
        ConnectType kind;
        const char* host;
        int port;
        // Tells a typed port from a default one, which the number alone cannot do.
        bool portGiven;
        const char* user;
        // Empty stands for no password in the URL; passwordGiven is derived from that below.
        const char* password;
        const char* path;
    };
    // Percent escapes are decoded after the parts are split. In "a%40b:p%3Aw%40rd@h" the escaped
    // signs therefore end up in user "a@b" and password "p:w@rd" and do not move the host.
    const Case cases[] = {
        {"ftp://files.example", ConnectType::Ftp, "files.example", 21, false, "", "", ""},
        {"ftpes://ann@h/pub", ConnectType::FtpOverTls, "h", 21, false, "ann", "", "/pub"},
        {"ftps://h", ConnectType::FtpImplicitTls, "h", 990, false, "", "", ""},
        {"sftp://ann:s3cret@h:2222/home/ann/", ConnectType::Sftp, "h", 2222, true, "ann", "s3cret",
         "/home/ann/"},
        {"FTP://H/x", ConnectType::Ftp, "h", 21, false, "", "", "/x"},
        {"ftp://[::1]:2121/pub", ConnectType::Ftp, "::1", 2121, true, "", "", "/pub"},
        {"ftp://a%40b:p%3Aw%40rd@h/my%20files/%C3%A9t%C3%A9", ConnectType::Ftp, "h", 21, false,
         "a@b", "p:w@rd", "/my files/\xC3\xA9t\xC3\xA9"},
        {"smb://ann:pw@server:1445/share/a b", ConnectType::Local, "server", 1445, true, "ann",
         "pw", "/share/a b"},
        {"smb://[::1]/share", ConnectType::Local, "::1", 0, false, "", "", "/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseServerUrl(c.text);
        // The message is evaluated only on failure, when the variant does hold the error.
        ASSERT_TRUE(std::holds_alternative<ServerUrl>(result))
            << std::get<ServerUrlError>(result).text;
        const ServerUrl& url = std::get<ServerUrl>(result);
        EXPECT_EQ(url.kind, c.kind);
        EXPECT_EQ(url.smb, std::string_view(c.text).substr(0, 3) == "smb");
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.portGiven, c.portGiven);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.password, c.password);
        EXPECT_EQ(url.passwordGiven, *c.password != '\0');
        EXPECT_EQ(url.path, c.path);
    }
}

TEST(ServerUrlTest, SmbLocationKeepsTheUserButNotThePassword) {
    const auto url = std::get<ServerUrl>(parseServerUrl("smb://ann:pw@server/share/dir"));
    EXPECT_EQ(url.location, "smb://ann@server/share/dir");
}

// Where a row's password is "secret", the last check proves that the message does not repeat it.
TEST(ServerUrlTest, RefusesWithAReasonThatHoldsNoPassword) {
    struct Case {
        const char* text;
        const char* reason; // a part of the message
    };
    // The schemes differ in strictness: a blank in the path is refused for ftp here but accepted
    // for smb in the table above. Port 0 is refused like 99999, which exceeds 65535.
    const Case cases[] = {
        {"files.example/pub", "must begin with"},
        {"http://h/", "must begin with"},
        {"ftp:/h", "must begin with"},
        {"ftp://", "names no server"},
        {"sftp://ann:secret@/x", "names no server"},
        {"smb://ann:secret@:445/share", "names no server"},
        {"ftp://ann:secret@h:99999/", "port"},
        {"ftp://ann:secret@h:0/", "port"},
        {"smb://ann:secret@h:x/share", "port"},
        {"smb://[::1/share", "bracket"},
        {"ftp://ann:secret@h/a?b", "\"?\""},
        {"sftp://ann:secret@h/a#b", "\"#\""},
        {"ftp://ann:secret@h/a b", "Not a valid URL"},
        {"ftp://ann:secret@[::1/", "Not a valid URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseServerUrl(c.text);
        ASSERT_TRUE(std::holds_alternative<ServerUrlError>(result));
        const std::string& text = std::get<ServerUrlError>(result).text;
        // Only a fragment is compared, so the rest of the wording may change.
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// The text need not be a valid URL, so a refused one can still be shown without its password.
TEST(ServerUrlTest, PasswordIsLeftOutOfTheText) {
    // Only a colon and at sign ahead of the path mark a password: "/x:y@z" stays whole. A "#" does
    // not end the search, or "p#w" would remain.
    const std::pair<const char*, const char*> cases[] = {
        {"sftp://ann:s3cret@h:22/x", "sftp://ann@h:22/x"},
        {"ftp://ann:p#w@h/x", "ftp://ann@h/x"}, // refused by the parser, still kept out
        {"ftp://ann@h/x:y@z", "ftp://ann@h/x:y@z"},
        {"ftp://h/a:b@c", "ftp://h/a:b@c"},
        {"host:pw@x", "host:pw@x"}, // no scheme: not a URL
    };
    for (const auto& [typed, kept] : cases)
        EXPECT_EQ(withoutUrlPassword(typed), kept) << typed;
}

} // namespace
} // namespace tarn
