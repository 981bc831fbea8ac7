/*
 * Turns profile strings into an FtpSettings whose values fit together. Login fields and the server
 * port come from the profile alone, proxy, port range, retry and keep-alive fields from one chosen
 * configuration, and trusted certificates from both. Out-of-range ports and enum numbers are first
 * reduced to 0 or a default, and the closing checks then switch off a proxy or port range left
 * incomplete.
 */
#include "ftp/FtpSettings.h"

#include "config/Keys.h"
#include "config/Settings.h"
#include "core/ConnectionFactory.h"

namespace tarn {

namespace {

std::string text(const ServerConfiguration& p, const SettingKey& key) {
    return readSetting(p, key);
}

std::uint32_t number(const ServerConfiguration& p, const SettingKey& key) {
    return settingInteger(readSetting(p, key));
}

std::uint16_t portNumber(const ServerConfiguration& p, const SettingKey& key) {
    const std::uint32_t n = number(p, key);
    // 70000 becomes 0 instead of wrapping to 4464; complete() and the checks at the end of
    // readFtpSettings() treat 0 as unset.
    return n > 65535 ? 0 : static_cast<std::uint16_t>(n);
}

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::string item;
    // The added ";" flushes the last item: "ab1, cd" gives AB1 and CD, while empty items between
    // separators are dropped.
    for (char c : s + ";") {
        if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') {
            if (!item.empty())
                out.push_back(item);
            item.clear();
        } else {
            // Only a to f are raised, which gives hex digits one case; other characters stay as
            // they are.
            item += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        }
    }
    return out;
}

} // namespace

std::string FtpSettings::portSuffix() const {
    return port == 21 ? std::string() : ":" + std::to_string(port);
}

FtpSettings readFtpSettings(const ServerConfiguration& profile, const ServerConfiguration* system) {
    FtpSettings s;
    s.user = text(profile, keys::kUser);
    s.password = text(profile, keys::kPassword);
    s.account = text(profile, keys::kAccount);
    s.server = text(profile, keys::kServer);
    s.port = portNumber(profile, keys::kPort);
    s.connect_type = static_cast<int>(parseSettingInteger(
        profile.Get(keys::kConnectType.name, keys::kConnectTypeAbsentForClients)));
    // Implicit TLS listens on its own port, 990, unless the profile names one.
    if (s.connect_type == static_cast<int>(ConnectType::FtpImplicitTls) &&
        profile.Get(keys::kPort.name, "-") == "-")
        s.port = 990;
    s.time_offset = static_cast<int>(number(profile, keys::kTimeDiff));
    s.use_system = number(profile, keys::kConnectUseSystem) != 0;

    // This whole group comes from one source, never mixed key by key; a null system falls back to
    // the profile even when use_system is set.
    const ServerConfiguration& c = (s.use_system && system) ? *system : profile;
    s.passive = number(c, keys::kConnectPassive) != 0;
    const std::uint32_t method = number(c, keys::kConnectMethod);
    // Checked before the cast so that no value outside the enum gets through; 3 or more means
    // Direct.
    s.method = method <= 2 ? static_cast<ProxyMethod>(method) : ProxyMethod::Direct;
    s.proxy_address = text(c, keys::kConnectProxyAddress);
    s.proxy_port = portNumber(c, keys::kConnectProxyPort);
    s.proxy_user = text(c, keys::kConnectProxyUser);
    const std::uint32_t form = number(c, keys::kConnectProxyProtocol);
    s.proxy_protocol = form <= 4 ? static_cast<ProxyLoginForm>(form) : ProxyLoginForm::User;
    s.proxy_need_auth = number(c, keys::kConnectProxyNeedAuth) != 0;
    s.proxy_password = text(c, keys::kConnectProxyPassword);
    s.port_range = number(c, keys::kConnectPortRange) != 0;
    s.port_from = portNumber(c, keys::kConnectPortFrom);
    s.port_to = portNumber(c, keys::kConnectPortTo);
    s.enable_retries = number(c, keys::kConnectEnableRetries) != 0;
    s.retries_count = static_cast<int>(number(c, keys::kConnectRetriesCount));
    s.keep_alives = number(c, keys::kConnectKeepAlives) != 0;
    s.keep_alive_timeout = static_cast<int>(number(c, keys::kConnectKeepAliveTimeout));
    s.keep_alive_duration = static_cast<int>(number(c, keys::kConnectKeepAliveDuration));

    s.trusted_certificates = splitList(text(profile, keys::kConnectTrustedCertificates));
    // System certificates are added whether or not use_system is set, after the profile's own,
    // with duplicates kept.
    if (system) {
        for (auto& f : splitList(text(*system, keys::kConnectTrustedCertificates)))
            s.trusted_certificates.push_back(f);
    }

    if (s.method != ProxyMethod::Direct && (s.proxy_address.empty() || s.proxy_port == 0))
        s.method = ProxyMethod::Direct;
    if (s.port_from == 0 || s.port_to == 0)
        s.port_range = false;
    // A range of 50100 to 50000 becomes 50000 to 50100, so port_from never exceeds port_to.
    if (s.port_from > s.port_to)
        std::swap(s.port_from, s.port_to);
    return s;
}

} // namespace tarn
