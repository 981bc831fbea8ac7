#pragma once

// One profile: every setting is a text value under a text key. The profile a
// connection was made from travels with the connection, so it is a shared
// record of the core; the store that files profiles lives in config/.

#include "core/Lockable.h"
#include "core/RefCounter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tarn {

class CConnection;

// ASCII letters folded; other bytes compare as unsigned.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Keys compare without regard to letter case and keep the case they were
// first inserted with.
using KeyMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Integer settings: an unsigned number with base detection ("0x" hexadecimal,
// a leading "0" octal); text that is no number reads 0. Values beyond 32 bits
// wrap as the unsigned 32-bit reading of the text would.
std::uint32_t parseSettingInteger(std::string_view text);

// A key pattern: Perl syntax, case-insensitive, found anywhere in the key.
// A pattern that does not compile matches nothing.
class KeyPattern {
public:
    explicit KeyPattern(std::string_view pattern);
    ~KeyPattern();
    KeyPattern(const KeyPattern&) = delete;
    KeyPattern& operator=(const KeyPattern&) = delete;

    bool matches(std::string_view key) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// The byte that ends each record of a profile's text form.
inline constexpr char kRecordSeparator = '\x0B';

class ServerConfiguration : public XRefCounter, public CLockable {
public:
    ServerConfiguration() = default;

    // A value set for this session comes before the stored one.
    std::string Get(std::string_view key, std::string_view fallback = {}) const;
    // Also drops a session value of key.
    void Set(std::string_view key, std::string_view value);
    // A value that Get returns until the program ends or Set replaces it,
    // never written with the profile (a password typed for one session).
    void setSessionValue(std::string_view key, std::string_view value);
    bool HasKeyMatching(std::string_view pattern) const;
    void RemoveKeys(std::string_view pattern);
    // Inserts every matching entry into out; entries already there stay.
    void CopyKeys(std::string_view pattern, KeyMap& out) const;
    void Assign(const KeyMap& entries);
    KeyMap Entries() const;

    // The text form: key "=" value and a 0x0B byte for every entry, in key order.
    std::string Serialize() const;
    // The same with this session's values in place of the stored ones: for
    // a connection made from it now, never for a file.
    std::string SerializeForSession() const;
    // Sets the records of a text form. A record without "=" ends the parse;
    // entries absent from the text stay.
    void Parse(std::string_view text);

    // A new connection of the kind "connect_type" names, holding a reference
    // to this profile; none for an unknown kind.
    Ref<CConnection> CreateConnection();

    bool temporary() const;
    void setTemporary(bool value);

private:
    KeyMap entries;         // guarded by the profile's lock
    KeyMap session_entries; // guarded by the profile's lock
    bool temporary_ = false;
};

} // namespace tarn
