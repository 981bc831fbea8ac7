#pragma once

// A prepared SQLite statement, finalized when it goes, with the bindings
// and column reads the stores use.

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace tarn {

class SqlStatement {
public:
    SqlStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~SqlStatement() { sqlite3_finalize(s_); }
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    // False when the statement could not be prepared (sqlite3_errmsg says why).
    explicit operator bool() const { return s_ != nullptr; }

    void text(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void blob(int i, std::string_view v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void number(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void null(int i) { sqlite3_bind_null(s_, i); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(s_); }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

    std::int64_t integerAt(int column) const { return sqlite3_column_int64(s_, column); }
    bool nullAt(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
    std::string textAt(int column) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, column)))
                 : std::string();
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

} // namespace tarn
