#pragma once

#include "core/Lockable.h"

namespace tarn {

// Stands for the initialised socket and TLS libraries of the process.
// Constructing one, or creating the first socket, runs the one-time set-up;
// later calls return at once.
class SOCKMANAGER : public CLockable {
public:
    SOCKMANAGER();
    ~SOCKMANAGER() override;

    // Thread-safe; runs the set-up once per process.
    static void Initialize();
};

} // namespace tarn
