#pragma once
// minisign signature check for update archives.
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell::updater {

// pubkey_b64: base64 of the public key file's two-line text (usually 152 characters).
// signature: the .minisig file's text, or the base64 of that text (servers send either).
// Accepts "Ed" (signs the bytes) and "ED" (signs their BLAKE2b-512 digest) signatures.
// Success only when both the data signature and the trusted-comment signature hold.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey_b64, std::string_view signature);

}  // namespace shell::updater
