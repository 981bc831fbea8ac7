/*
 * Drives the login conversation as a chain of steps in which each reply picks the next command.
 * start() begins with AUTH TLS or goes straight to USER; after a handshake, onControlSecured()
 * joins the same path at sendUser(). A 230 leads through FEAT and, if offered, OPTS to PWD, whose
 * reply sets the directory and completes the login. The step is set before each command goes out,
 * because onReply() reads it to know which command is being answered.
 */
#include "ftp/FtpLogin.h"

#include "ftp/FtpConnection.h"

namespace tarn {

const char* FtpLogin::stepName(Step s) {
    switch (s) {
    case Step::AuthTls:
        return "AUTH TLS";
    case Step::TlsHandshake:
        return "TLS handshake";
    case Step::User:
        return "USER";
    case Step::Pass:
        return "PASS";
    case Step::Acct:
        return "ACCT";
    case Step::Feat:
        return "FEAT";
    case Step::OptsUtf8:
        return "OPTS UTF8";
    case Step::Pwd:
        return "PWD";
    }
    return "?";
}

void FtpLogin::setStep(Step next) {
    if (next == step)
        return;
    logStep(stepName(step), stepName(next));
    step = next;
}

bool FtpLogin::start() {
    // A control connection that is already secured skips AUTH TLS, since its USER is encrypted
    // anyway.
    if (c.useTls() && !c.control->IsSecured()) {
        setStep(Step::AuthTls);
        (void)c.sendCommand("AUTH", "TLS");
        return true;
    }
    sendUser();
    return true;
}

void FtpLogin::sendUser() {
    setStep(Step::User);
    const FtpSettings& s = c.settings_;
    std::string arg = s.user;
    // Only an FTP proxy needs the target folded into USER: with user u, server host and port 2121,
    // UserAtServer gives "u@host:2121", while port 21 adds no suffix.
    if (s.method == ProxyMethod::FtpProxy) {
        switch (s.proxy_protocol) {
        case ProxyLoginForm::User:
        case ProxyLoginForm::Open:
            break;
        case ProxyLoginForm::UserAtServer:
            arg = s.user + "@" + s.server + s.portSuffix();
            break;
        case ProxyLoginForm::ProxyUserAtServer:
            arg = s.proxy_user + "@" + s.server + s.portSuffix() + " " + s.user;
            break;
        case ProxyLoginForm::ProxyUserAtUserAtServer:
            arg = s.proxy_user + "@" + s.user + "@" + s.server + s.portSuffix();
            break;
        }
    }
    (void)c.sendCommand("USER", arg);
}

void FtpLogin::refuse(int code, const char* text) {
    c.fail(code, text);
    c.Disconnect();
}

void FtpLogin::onReply(const FtpReply& reply) {
    // These steps judge the reply by their own rules; User, Pass and Acct leave the switch and
    // share the code table below, so a 230 straight after USER skips the password.
    switch (step) {
    case Step::AuthTls:
        if (reply.code == 234) {
            setStep(Step::TlsHandshake);
            c.startTls();
            return;
        }
        // The profile asks for TLS: going on in the clear would send the
        // password readable to anyone on the way.
        refuse(reply.code, ftptext::kTlsRefused);
        return;
    case Step::Feat:
        c.control_state.features = FtpFeatures::fromReply(reply.code, reply.text);
        qCDebug(lcFtp) << "features:" << c.control_state.features.summary().c_str();
        if (c.control_state.features.utf8) {
            // Names go out and come back as UTF-8; a refusal changes nothing.
            setStep(Step::OptsUtf8);
            (void)c.sendCommand("OPTS", "UTF8 ON");
            return;
        }
        afterFeatures();
        return;
    case Step::OptsUtf8:
        afterFeatures();
        return;
    case Step::Pwd: {
        if (reply.kind() != 2) {
            refuse(reply.code, ftptext::kAuthRejected);
            return;
        }
        const std::size_t open = reply.text.find('"');
        const std::size_t close = open == std::string::npos ? open : reply.text.find('"', open + 1);
        // For the text 257 "/a" the quotes sit at 4 and 7, so substr(5, 2) gives /a; without a
        // closing quote the directory becomes /.
        c.current_directory = close == std::string::npos
                                  ? std::string("/")
                                  : reply.text.substr(open + 1, close - open - 1);
        c.link_state = LinkState::LoggedIn;
        c.complete();
        return;
    }
    case Step::TlsHandshake:
    case Step::User:
    case Step::Pass:
    case Step::Acct:
        break;
    }
    switch (reply.code) {
    case 331:
        setStep(Step::Pass);
        (void)c.sendCommand("PASS", c.settings_.password, true);
        return;
    case 332:
        setStep(Step::Acct);
        (void)c.sendCommand("ACCT", c.settings_.account);
        return;
    case 230:
        // logged_in is set here, but link_state is left alone until afterFeatures() or the PWD
        // reply finishes the login.
        c.logged_in = true;
        askFeatures();
        return;
    default:
        refuse(reply.code, ftptext::kAuthRejected);
        return;
    }
}

void FtpLogin::askFeatures() {
    setStep(Step::Feat);
    (void)c.sendCommand("FEAT");
}

void FtpLogin::afterFeatures() {
    if (c.relogin) {
        c.link_state = LinkState::LoggedIn;
        c.complete();
        return;
    }
    setStep(Step::Pwd);
    (void)c.sendCommand("PWD");
}

} // namespace tarn
