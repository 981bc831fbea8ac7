/*
 * Keeps a profile's settings in two maps under one lock: stored entries, and session values that
 * hide them. Get looks in the session map first, while Set drops the session value and writes the
 * stored one. Serialize writes stored entries only, and Parse reads that form back through Set.
 * Assign calls Set with the lock already held, so the lock must allow the same thread to take it
 * again.
 */
#include "core/ServerConfiguration.h"

#include "core/Connection.h"
#include "core/ConnectionFactory.h"

#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>

namespace tarn {
namespace {

// Folds without the locale, so bytes above 0x7F, such as those of UTF-8 letters, stay as they are
// and key order is the same everywhere.
unsigned char foldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return foldAscii(static_cast<unsigned char>(x)) < foldAscii(static_cast<unsigned char>(y));
    });
}

// The size test must come first: std::equal reads as many bytes of b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldAscii(static_cast<unsigned char>(x)) ==
                      foldAscii(static_cast<unsigned char>(y));
           });
}

// The text is copied because strtoull needs a terminating zero, which a string_view does not
// promise.
std::uint32_t parseSettingInteger(std::string_view text) {
    const std::string s(text);
    const char* begin = s.c_str();
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    if (*begin == '-' || *begin == '+')
        ++begin;
    // strtoull would also read a sign; the sign is applied below, as the
    // unsigned reading of "-1" gives 0xFFFFFFFF.
    char* end = nullptr;
    // Base 0 picks the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (end == begin)
        return 0;
    // The first test keeps begin[-1] inside the string when nothing was skipped. For " -16" the
    // byte before the digits is the minus, and the result is 0xFFFFFFF0.
    const bool negative = begin > s.c_str() && begin[-1] == '-';
    const auto v32 = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - v32) : v32;
}

struct KeyPattern::Compiled {
    QRegularExpression re;
};

KeyPattern::KeyPattern(std::string_view pattern)
    // Braces, not parentheses: Clang before 16 cannot make an aggregate from
    // a parenthesised list.
    : compiled_(std::make_unique<Compiled>(
          Compiled{QRegularExpression(QString::fromUtf8(pattern.data(), qsizetype(pattern.size())),
                                      QRegularExpression::CaseInsensitiveOption)})) {}

// Defined here because unique_ptr can only delete Compiled where the type is complete.
KeyPattern::~KeyPattern() = default;

bool KeyPattern::matches(std::string_view key) const {
    if (!compiled_->re.isValid())
        return false;
    return compiled_->re.match(QString::fromUtf8(key.data(), qsizetype(key.size()))).hasMatch();
}

// Returns a copy, so the result stays valid after the lock is released and the entry changes.
std::string ServerConfiguration::Get(std::string_view key, std::string_view fallback) const {
    LockGuard lock(*this);
    if (auto session = session_entries.find(key); session != session_entries.end())
        return session->second;
    auto it = entries.find(key);
    return it != entries.end() ? it->second : std::string(fallback);
}

void ServerConfiguration::setSessionValue(std::string_view key, std::string_view value) {
    LockGuard lock(*this);
    if (auto it = session_entries.find(key); it != session_entries.end())
        it->second = value;
    else
        session_entries.emplace(std::string(key), std::string(value));
}

// The session value has to go, or Get would keep returning it instead of the new one. An existing
// key keeps its spelling; only its value changes.
void ServerConfiguration::Set(std::string_view key, std::string_view value) {
    LockGuard lock(*this);
    if (auto session = session_entries.find(key); session != session_entries.end())
        session_entries.erase(session);
    auto it = entries.find(key);
    if (it != entries.end())
        it->second = value;
    else
        entries.emplace(std::string(key), std::string(value));
}

// Only stored entries are searched, not session values. The pattern is compiled before the lock is
// taken, which keeps the locked part short.
bool ServerConfiguration::HasKeyMatching(std::string_view pattern) const {
    const KeyPattern re(pattern);
    LockGuard lock(*this);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return re.matches(e.first); });
}

// The pattern may match anywhere in a key, so it needs anchors to name one key exactly; an empty
// pattern matches every key.
void ServerConfiguration::RemoveKeys(std::string_view pattern) {
    const KeyPattern re(pattern);
    LockGuard lock(*this);
    std::erase_if(entries, [&](const auto& e) { return re.matches(e.first); });
}

void ServerConfiguration::CopyKeys(std::string_view pattern, KeyMap& out) const {
    const KeyPattern re(pattern);
    LockGuard lock(*this);
    for (const auto& [key, value] : entries)
        if (re.matches(key))
            out.emplace(key, value);
}

// Holding the lock across the loop lets other threads see all of the new values or none.
void ServerConfiguration::Assign(const KeyMap& source) {
    LockGuard lock(*this);
    for (const auto& [key, value] : source)
        Set(key, value);
}

KeyMap ServerConfiguration::Entries() const {
    LockGuard lock(*this);
    return entries;
}

std::string ServerConfiguration::Serialize() const {
    LockGuard lock(*this);
    std::string text;
    for (const auto& [key, value] : entries) {
        text += key;
        text += '=';
        text += value;
        text += kRecordSeparator;
    }
    return text;
}

// The maps are merged under the lock, then written out through a local profile that has no session
// values of its own. This profile's entries are not changed.
std::string ServerConfiguration::SerializeForSession() const {
    KeyMap all;
    {
        LockGuard lock(*this);
        all = entries;
        for (const auto& [key, value] : session_entries)
            all[key] = value;
    }
    ServerConfiguration copy;
    copy.Assign(all);
    return copy.Serialize();
}

void ServerConfiguration::Parse(std::string_view text) {
    while (!text.empty()) {
        // The last record may lack its separator: find then gives npos, and min turns that into
        // the rest of the text.
        const std::size_t end = std::min(text.find(kRecordSeparator), text.size());
        const std::string_view record = text.substr(0, end);
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos)
            return;
        // The split is at the first "=", so a value may hold more of them: "a=b=c" sets a to
        // "b=c".
        Set(record.substr(0, eq), record.substr(eq + 1));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// A missing or non-numeric "connect_type" reads as 0. Get has released the lock before the factory
// is called.
Ref<CConnection> ServerConfiguration::CreateConnection() {
    const auto type = static_cast<int>(parseSettingInteger(Get("connect_type", "0")));
    return ConnectionFactory::create(type, *this);
}

bool ServerConfiguration::temporary() const {
    LockGuard lock(*this);
    return temporary_;
}

void ServerConfiguration::setTemporary(bool value) {
    LockGuard lock(*this);
    temporary_ = value;
}

} // namespace tarn
