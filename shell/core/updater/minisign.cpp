/*
 * Checks a minisign signature over a block of bytes, using libsodium for base64, hashing and
 * Ed25519. verify_minisign drives it: it parses the public key, then the signature, and only then
 * compares algorithm and key id and verifies the two signatures. Key and signature text pass
 * through the same layers: trimming, base64 where needed, splitting into lines, and decoding one
 * line into an array of fixed size. The parsers check form alone, so a parsed value proves nothing
 * until verify_minisign has succeeded.
 */
#include "shell/core/updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace shell::updater {
namespace {

constexpr std::size_t kKeyIdLen = 8;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: parse_signature_text cuts exactly this many
// characters, and what is left is the text the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<std::uint8_t, kKeyIdLen> key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
};

// alg, key_id and sig come from the second line of the file; trusted_comment and global_sig come
// from the third and fourth.
struct Signature {
  std::array<std::uint8_t, 2> alg;
  std::array<std::uint8_t, kKeyIdLen> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_sig;
};

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Whole input must be consumed; `ignore` lists characters skipped inside it.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view b64, const char* ignore) {
  // Four characters give three bytes. The division rounds down, so the extra 3 make room for an
  // incomplete last group: 10 characters get 10 / 4 * 3 + 3 = 9 bytes.
  std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still returns 0, so
  // trailing junk is caught only by comparing end with the end of the input.
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return fail("invalid base64");
  out.resize(len);
  return out;
}

// Lines without their "\n" (and a "\r" before it); a final line end adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, so its buffer must outlive the returned list.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without a line end nl is npos, and substr then takes the whole rest.
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The size test comes before the copy, so a short line cannot cause a read past its bytes. No
// characters are ignored, so a space inside the line makes it malformed.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view b64, const char* what) {
  auto bytes = base64_decode(b64, nullptr);
  if (!bytes || bytes->size() != N) return fail(std::string("malformed ") + what);
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view pubkey_b64) {
  auto text = base64_decode(trim(pubkey_b64), nullptr);
  if (!text) return fail("public key is not base64");
  auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  // The count is tested first, which makes lines[0] and lines[1] valid. An extra blank line at the
  // end counts as a third line and is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("public key is not a minisign key file");
  // alg "Ed" || key id || Ed25519 public key
  auto raw = decode_exact<2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES>(lines[1], "public key");
  if (!raw) return fail(raw.error());
  if (std::memcmp(raw->data(), "Ed", 2) != 0) return fail("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdLen);
  std::memcpy(key.pk.data(), raw->data() + 2 + kKeyIdLen, key.pk.size());
  return key;
}

Result<Signature> parse_signature_text(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("signature is not a minisign signature file");
  auto raw = decode_exact<2 + kKeyIdLen + crypto_sign_BYTES>(lines[1], "signature");
  if (!raw) return fail(raw.error());
  auto global = decode_exact<crypto_sign_BYTES>(lines[3], "global signature");
  if (!global) return fail(global.error());
  Signature sig;
  std::memcpy(sig.alg.data(), raw->data(), 2);
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdLen);
  std::memcpy(sig.sig.data(), raw->data() + 2 + kKeyIdLen, sig.sig.size());
  // Copied, because text may be a view of the buffer that parse_signature decoded and frees on
  // return.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  sig.global_sig = *global;
  return sig;
}

Result<Signature> parse_signature(std::string_view signature) {
  auto text = trim(signature);
  // A colon is not in the base64 alphabet, so text with this prefix cannot be mistaken for the
  // encoded form.
  if (text.starts_with(kUntrusted)) return parse_signature_text(text);
  // Whitespace is skipped here, so base64 wrapped over several lines is accepted.
  auto decoded = base64_decode(text, " \t\r\n");
  if (!decoded) return fail("signature is neither a minisign signature file nor its base64");
  return parse_signature_text(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

}  // namespace

// SECURITY-CRITICAL: the order below is the trust chain; do not reorder or skip a step.
//   1. parse the trusted public key
//   2. parse the signature
//   3. algorithm: "Ed" signs the bytes, "ED" signs their BLAKE2b-512 digest; nothing else
//   4. the signature's key id must be the key's
//   5. Ed25519 signature over the data (or digest)
//   6. global signature over (signature bytes || trusted comment), so the comment is authentic too
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey_b64, std::string_view signature) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("minisign: libsodium could not be initialised");

  auto key = parse_public_key(pubkey_b64);
  if (!key) return fail("minisign: " + key.error());

  auto sig = parse_signature(signature);
  if (!sig) return fail("minisign: " + sig.error());

  bool prehashed;
  if (std::memcmp(sig->alg.data(), "ED", 2) == 0)
    prehashed = true;
  else if (std::memcmp(sig->alg.data(), "Ed", 2) == 0)
    prehashed = false;
  else
    return fail("minisign: unsupported signature algorithm");

  // The id only gives an early, clear error for the wrong key; the proof is the signature check
  // below.
  if (sig->key_id != key->key_id) return fail("minisign: signature was made with another key");

  int bad;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;  // BLAKE2b-512
    if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
      return fail("minisign: could not hash the data");
    bad = crypto_sign_verify_detached(sig->sig.data(), digest.data(), digest.size(), key->pk.data());
  } else {
    bad = crypto_sign_verify_detached(sig->sig.data(), data.data(), data.size(), key->pk.data());
  }
  if (bad) return fail("minisign: signature does not match the data");

  // The message is the 64 raw signature bytes followed by the comment without its prefix or line
  // end: a comment of 10 characters makes 74 bytes. Including the signature ties the comment to
  // this data.
  std::vector<std::uint8_t> global_msg(sig->sig.begin(), sig->sig.end());
  global_msg.insert(global_msg.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig.data(), global_msg.data(), global_msg.size(), key->pk.data()) != 0)
    return fail("minisign: trusted comment signature is invalid");
  return {};
}

}  // namespace shell::updater
