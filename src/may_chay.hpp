#pragma once
// The runner supervisor: at most one runner process, started from the machine
// configuration, watched through non-blocking waits, stopped with SIGTERM.
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "tinh_hinh.hpp"

namespace kv {

// Starts the runner when a token is stored and the slot is empty.
shell::Status bat_may_chay(const shell::App& app, TinhHinh& th);

// Empties the slot; the runner gets SIGTERM and about 3 s to end. Never escalates.
void tat_may_chay(const shell::App& app);

bool may_chay_con_song(TinhHinh& th);

// Saves the configuration and applies it: a changed node or token restarts the
// runner, an empty token leaves it stopped.
shell::Status luu_cau_hinh(const shell::App& app, TinhHinh& th, std::string nut, std::string token,
                           std::optional<std::string> trung_tam);

}  // namespace kv
