/*
 * Takes a data operation from its first command to the transfer, one command at a time: each reply
 * reaches onReply, which reads it according to step and either sends the next command or ends the
 * operation. The full path is TYPE, SIZE, PBSZ and PROT over TLS, a passive or active data
 * connection, then the derived class's sendTransferCommand. A listing joins at continueAfterType
 * and skips TYPE and SIZE. What the server accepted or refused is kept in c.control_state, so
 * later operations can leave out or change steps.
 */
#include "ftp/FtpDataOperation.h"

#include "ftp/FtpConnection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <sys/socket.h>
#include <utility>

namespace tarn {

namespace {

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": false without six numbers
// each within a byte.
bool parsePassiveReply(const std::string& text, unsigned (&n)[6]) {
    const std::size_t open = text.find('(');
    if (open == std::string::npos)
        return false;
    if (std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4],
                    &n[5]) != 6)
        return false;
    return std::all_of(std::begin(n), std::end(n), [](unsigned v) { return v <= 255; });
}

// "229 Entering Extended Passive Mode (|||port|)" (RFC 2428): the port, or
// 0 when the reply holds none. Any printable delimiter may stand for "|".
std::uint16_t parseExtendedPassiveReply(const std::string& text) {
    const std::size_t open = text.find('(');
    // Guards the reads below up to open + 4: three delimiters and at least one more character must
    // follow the bracket.
    if (open == std::string::npos || open + 5 > text.size())
        return 0;
    const char d = text[open + 1];
    if (d < 33 || d > 126 || text[open + 2] != d || text[open + 3] != d)
        return 0;
    std::size_t at = open + 4;
    std::uint32_t port = 0;
    std::size_t digits = 0;
    // Six digits at most keep port far from overflow, yet let a value such as 70000 reach the
    // range check. For "(|||6446|)" the loop stops at the closing delimiter with port 6446.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
        port = port * 10 + static_cast<std::uint32_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || at + 1 >= text.size() || text[at] != d || text[at + 1] != ')' || port == 0 ||
        port > 65535)
        return 0;
    return static_cast<std::uint16_t>(port);
}

} // namespace

FtpDataOperation::FtpDataOperation(CFTPConnection& connection, OperationCode code, std::string path)
    : FtpOperation(connection), path(std::move(path)), code_(code) {}

const char* FtpDataOperation::stepName(Step s) {
    switch (s) {
    case Step::Begin:
        return "begin";
    case Step::Type:
        return "TYPE";
    case Step::Size:
        return "SIZE";
    case Step::Pbsz:
        return "PBSZ";
    case Step::Prot:
        return "PROT";
    case Step::Pasv:
        return "PASV";
    case Step::Epsv:
        return "EPSV";
    case Step::Port:
        return "PORT";
    case Step::Eprt:
        return "EPRT";
    case Step::Rest:
        return "REST";
    case Step::Transfer:
        return "transfer";
    case Step::ProbeLink:
        return "CWD (link)";
    case Step::ProbeEmpty:
        return "CWD (empty listing)";
    }
    return "?";
}

void FtpDataOperation::setStep(Step next) {
    if (next == step)
        return;
    logStep(stepName(step), stepName(next));
    step = next;
}

bool FtpDataOperation::begin() {
    c.channel.reset();
    // The begin event goes out before the check, so a missing control connection is reported as
    // the failure of a begun operation.
    c.NotifyBegin(code_);
    if (!c.connected || !c.control) {
        c.fail(0, ftptext::kConnectionBroken);
        return false;
    }
    return true;
}

void FtpDataOperation::continueAfterType() {
    // The size the data must reach, for the check that nothing was lost at
    // the end; only a binary transfer moves the bytes SIZE counts.
    if (asksSize()) {
        setStep(Step::Size);
        (void)c.sendCommand("SIZE", path);
        return;
    }
    continueAfterSize();
}

void FtpDataOperation::continueAfterSize() {
    // data_protected outlives this operation, so once PROT P was accepted later transfers go
    // straight to the data connection.
    if (c.control && c.control->IsSecured() && !c.control_state.data_protected) {
        setStep(Step::Pbsz);
        (void)c.sendCommand("PBSZ", "0");
        return;
    }
    openDataConnection();
}

void FtpDataOperation::openDataConnection() {
    c.gate.addPending(); // the data connection's end is owed too
    const bool ipv6 = c.control->PeerNetAddress().family() == AF_INET6;
    if (c.passive) {
        // PASV cannot name an IPv6 port.
        const bool extended =
            ipv6 || (c.control_state.features.epsv && !c.control_state.epsv_refused);
        // IPv6 takes EPSV even when FEAT did not list it, since PASV is no way out there.
        setStep(extended ? Step::Epsv : Step::Pasv);
        (void)c.sendCommand(extended ? "EPSV" : "PASV");
        return;
    }
    // The listening socket has to be open first, because the command names its port.
    if (!c.openActive()) {
        c.fail(0, ftptext::kEstablishmentFailed);
        return;
    }
    const NetAddress local = c.channel.listenAddress();
    const std::uint16_t port = local.port();
    if (local.family() == AF_INET6) {
        // RFC 2428: "|2|address|port|".
        setStep(Step::Eprt);
        (void)c.sendCommand("EPRT", "|2|" + local.hostText() + "|" + std::to_string(port) + "|");
        return;
    }
    setStep(Step::Port);
    const std::uint32_t ip =
        ntohl(reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr.s_addr);
    const std::string arg = std::to_string(ip >> 24) + "," + std::to_string((ip >> 16) & 255) +
                            "," + std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) +
                            "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    (void)c.sendCommand("PORT", arg);
}

bool FtpDataOperation::dataOpenDue() const {
    // Plain data may open once the socket is connected; over TLS it also waits for
    // transfer_started. A channel that is already ready gives false, so the opening is not
    // finished twice.
    return c.channel.connected() && !c.channel.ready() && (!c.useTls() || transfer_started);
}

void FtpDataOperation::onReply(const FtpReply& reply) {
    // A case that has dealt with its reply returns. One that breaks leaves it to the code after
    // the switch, which takes a 1xx as the start of the transfer, handles the end of
    // Step::Transfer and fails the operation for the rest.
    switch (step) {
    case Step::Begin:
    case Step::Transfer:
        break;
    case Step::Type:
        if (reply.kind() < 3) {
            c.control_state.current_type = wanted_type;
            continueAfterType();
        } else {
            // Going on would move the file in the wrong type; ending without
            // an error would report a transfer that never happened.
            c.fail(reply.code, replyEventText(reply));
        }
        return;
    case Step::Size:
        // A refused SIZE leaves the size to the 1xx reply.
        onSizeReply(reply);
        continueAfterSize();
        return;
    case Step::Pbsz:
        if (reply.code == 200) {
            setStep(Step::Prot);
            (void)c.sendCommand("PROT", "P");
            return;
        }
        // step is still Pbsz here, so data_protected stays false; a 5xx or 431 goes on without
        // sending PROT.
        [[fallthrough]];
    case Step::Prot:
        if (step == Step::Prot && reply.code == 200)
            c.control_state.data_protected = true;
        if (reply.code == 200 || reply.kind() == 5 || reply.code == 431) {
            // A refused PROT P leaves the data in the clear on the server's
            // side: the TLS handshake on the data connection then fails, and
            // so does the transfer.
            openDataConnection();
            return;
        }
        break;
    case Step::Pasv:
        if (reply.code == 227) {
            unsigned n[6];
            if (!parsePassiveReply(reply.text, n)) {
                c.fail(0, ftptext::kPassiveCorrupted);
                return;
            }
            // Only the port is passed on, not the four address numbers. With each number at most
            // 255 the result fits 16 bits: 255 * 256 + 255 = 65535.
            if (!c.openPassive(static_cast<std::uint16_t>(n[4] * 256 + n[5]))) {
                c.fail(reply.code, replyEventText(reply));
                return;
            }
            sendTransferCommand();
            return;
        }
        break;
    case Step::Epsv:
        if (reply.code == 229) {
            const std::uint16_t port = parseExtendedPassiveReply(reply.text);
            if (port == 0) {
                c.fail(0, ftptext::kPassiveCorrupted);
                return;
            }
            if (!c.openPassive(port)) {
                c.fail(reply.code, replyEventText(reply));
                return;
            }
            sendTransferCommand();
            return;
        }
        if (reply.kind() == 5 && c.control->PeerNetAddress().family() == AF_INET) {
            // Refused: PASV from now on, this once and for later transfers.
            c.control_state.epsv_refused = true;
            // PASV is sent directly, not through openDataConnection, which would count a second
            // pending end for the same data connection.
            setStep(Step::Pasv);
            (void)c.sendCommand("PASV");
            return;
        }
        break;
    case Step::Port:
    case Step::Eprt:
        if (reply.code == 200) {
            sendTransferCommand();
            return;
        }
        break;
    case Step::Rest:
    case Step::ProbeLink:
    case Step::ProbeEmpty:
        if (onOwnStepReply(reply))
            return;
        break;
    }
    if (reply.kind() == 1) {
        // Set before the call, because onTransferStarted may ask dataOpenDue, which over TLS is
        // false until then.
        transfer_started = true;
        onTransferStarted(reply);
        return;
    }
    if (step == Step::Transfer) {
        if (reply.code == 226 || reply.code == 250) {
            c.complete();
            return;
        }
        // Another try is possible only while no 1xx has come. A retry through openDataConnection
        // must first drop the pending end, as FtpListingOperation does, because that call adds it
        // again.
        if (!transfer_started && retryRefused(reply))
            return;
    }
    c.fail(reply.code, replyEventText(reply));
}

} // namespace tarn
