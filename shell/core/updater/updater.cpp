/*
 * Carries an update from the endpoint's answer to the installed bundle. check() turns the first
 * usable answer into an Update, which the caller hands either to download() and install() for the
 * whole archive, or to download_patch() and install_patch() for a patch set. Both downloads check
 * a signature against the configured key before they return, and both installs give
 * check_staged_bundle() the same expectations of identifier, executable, versions and machine. The
 * Updater holds just its configuration, so the Update and the downloaded data travel through the
 * caller.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "shell/core/fd.hpp"
#include "http.hpp"
#include "install.hpp"
#include "minisign.hpp"
#include "native.hpp"
#include "staged.hpp"
#include "version.hpp"

namespace shell::updater {
namespace {

using json = nlohmann::json;

// Searching resumes behind the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A non-empty string member, or nullptr.
const std::string* text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // This points into the JSON value and lives no longer than it does, so check_one() copies the
  // strings into the Update before its answer goes.
  const auto* s = it->get_ptr<const std::string*>();
  return s->empty() ? nullptr : s;
}

// Where a bundle's patch objects wait, beside it: ".<bundle>.va-XXXXXX".
std::string objects_prefix(const std::filesystem::path& bundle) {
  // For "App.app" this gives ".App.app.va-". download_patch() uses it both to name a new directory
  // and to find old ones, so the two must agree.
  std::string s = bundle.filename().string();
  s.insert(s.begin(), '.');
  return s.append(".va-");
}

// Errors are dropped because the destructor and the noexcept move assignment call this. Clearing
// the path makes a second call do nothing.
void remove_objects(std::filesystem::path& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  dir.clear();
}

}  // namespace

// The exchange leaves the source's path empty; otherwise its destructor would delete the directory
// that now belongs to this object.
PatchDownload::PatchDownload(PatchDownload&& o) noexcept
    : manifest(std::move(o.manifest)), objects(std::exchange(o.objects, {})) {}

PatchDownload& PatchDownload::operator=(PatchDownload&& o) noexcept {
  if (this != &o) {
    // The directory held so far has no other owner, so it goes before its path is overwritten.
    // Without the self-check above, a self-move would delete its own objects.
    remove_objects(objects);
    manifest = std::move(o.manifest);
    objects = std::exchange(o.objects, {});
  }
  return *this;
}

PatchDownload::~PatchDownload() {
  remove_objects(objects);
}

std::string default_target() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The result becomes half of the "platforms" key in check_one(), so the differing names for one
// machine type are folded into one: an arm64 Mac ends up as "darwin-aarch64".
std::string default_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  const std::string m = u.machine;
  if (m == "arm64") return "aarch64";  // macOS names it so
  if (m == "amd64") return "x86_64";
  return m;
}

Result<Updater> Updater::build(Settings s, std::string current_version, std::uint64_t timeout_seconds, Options o) {
  if (s.endpoints.empty()) return fail("updater: no endpoint configured");
  if (s.pubkey.empty()) return fail("updater: no public key configured");
  // is_newer() is false when either side does not parse, so a bad running version would later look
  // like "no update". It is refused here instead.
  if (!parse_semver(current_version))
    return fail("updater: the running version is not a semantic version: " + current_version);
  // Options already defaults both; this covers a caller that set them to empty strings.
  if (o.target.empty()) o.target = default_target();
  if (o.arch.empty()) o.arch = default_arch();
  Updater u;
  u.settings_ = std::move(s);
  u.current_version_ = std::move(current_version);
  u.timeout_seconds_ = timeout_seconds;
  u.options_ = std::move(o);
  return u;
}

// With target linux, arch x86_64 and version 1.2.0, "/{{target}}/{{arch}}/{{current_version}}"
// becomes "/linux/x86_64/1.2.0". The braces are also matched percent-encoded, in upper-case and
// lower-case hex. A placeholder that is not in the table stays as it is.
std::string Updater::endpoint_url(std::string_view endpoint) const {
  const std::pair<std::string_view, std::string> values[] = {
      {"target", options_.target},
      {"arch", options_.arch},
      {"current_version", percent_encode(current_version_)},
      {"bundle_type", "app"},
  };
  std::string url(endpoint);
  for (const auto& [name, value] : values) {
    const std::string n(name);
    replace_all(url, "{{" + n + "}}", value);
    replace_all(url, "%7B%7B" + n + "%7D%7D", value);
    replace_all(url, "%7b%7b" + n + "%7d%7d", value);
  }
  return url;
}

// "No update" is a success and ends the search; a failed request or a malformed answer moves on to
// the next endpoint. If none succeeds, the last endpoint's error is returned. build() guarantees
// at least one endpoint.
Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto r = check_one(endpoint_url(endpoint));
    if (r) return r;
    last_error = std::move(r.error());
  }
  return fail(std::move(last_error));
}

Result<std::optional<Update>> Updater::check_one(const std::string& url) const {
  auto response =
      http_get({url, "application/json", std::string(kUserAgent), timeout_seconds_, kMaxAnswerBytes, options_.ca_file});
  if (!response) return fail(std::move(response.error()));
  // This must come before the parse: a 204 carries no body and would be reported as not being a
  // JSON object.
  if (response->status == 204) return std::optional<Update>{};

  const auto& body = response->body;
  // The final false turns exceptions off. Broken JSON then gives a discarded value, which is no
  // object and fails the check below.
  const json answer = json::parse(body.begin(), body.end(), nullptr, false);
  const std::string where = url + ": ";
  if (!answer.is_object()) return fail(where + "the answer is not a JSON object");
  const std::string* version = text_member(answer, "version");
  if (!version) return fail(where + "\"version\" is missing or not a string");
  if (!parse_semver(*version)) return fail(where + "\"version\" is not a semantic version: " + *version);

  // A "platforms" entry for this machine wins over top-level fields.
  const json* source = &answer;
  // For example "linux-x86_64". Once an entry is found, url, signature and patch are all read from
  // it and not mixed with top-level fields.
  const std::string platform = options_.target + "-" + options_.arch;
  if (auto p = answer.find("platforms"); p != answer.end()) {
    if (!p->is_object()) return fail(where + "\"platforms\" is not an object");
    if (auto e = p->find(platform); e != p->end()) {
      if (!e->is_object()) return fail(where + "\"platforms\".\"" + platform + "\" is not an object");
      source = &*e;
    }
  }
  const std::string* link = text_member(*source, "url");
  const std::string* signature = text_member(*source, "signature");
  if (!link || !signature)
    return fail(where + "no \"url\" and \"signature\" for " + platform +
                ", neither at top level nor under \"platforms\"");

  // Tested after the link and signature, so an incomplete answer is an error even when its version
  // is not newer. Equal precedence counts as not newer: 1.4.0+b2 is no update for 1.4.0+b1.
  if (!is_newer(*version, current_version_)) return std::optional<Update>{};
  Update u{*version, current_version_, *link, *signature, std::nullopt};
  // An unusable patch offer is left aside: the archive is still there.
  if (auto p = source->find("patch"); p != source->end() && p->is_object()) {
    const std::string* patch_url = text_member(*p, "url");
    const std::string* patch_signature = text_member(*p, "signature");
    auto size = p->find("size");
    // A missing, negative or quoted size drops the offer. A size of 0 is accepted, and
    // download_patch() then reports no total.
    if (patch_url && patch_signature && size != p->end() && size->is_number_unsigned())
      u.patch = PatchOffer{*patch_url, *patch_signature, size->get<std::uint64_t>()};
  }
  return std::optional<Update>{std::move(u)};
}

// on_chunk runs while the data is still unverified, so it is told sizes and not bytes.
Result<std::vector<std::uint8_t>> Updater::download(const Update& u, const Progress& on_chunk) const {
  const OnChunk forward = [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total) {
    if (on_chunk) on_chunk(chunk.size(), total);
  };
  auto response = http_get({u.url, "application/octet-stream", std::string(kUserAgent), timeout_seconds_,
                            settings_.max_download, options_.ca_file},
                           forward);
  if (!response) return fail(std::move(response.error()));
  // Security-critical: the bytes leave this function only once the manifest's
  // key has vouched for them.
  if (auto ok = verify_minisign(response->body, settings_.pubkey, u.signature); !ok)
    return fail("signature check failed: " + ok.error());
  return std::move(response->body);
}

Result<PatchDownload> Updater::download_patch(const Update& u, const std::filesystem::path& bundle,
                                              const Progress& on_chunk) const {
  if (!u.patch) return fail("no patch set is offered");
  const PatchOffer& offer = *u.patch;
  // The offer's size replaces each response's own total because progress spans many requests: a
  // manifest of 1000 bytes and two objects of 2000 all count towards 5000.
  const std::optional<std::uint64_t> total =
      offer.size > 0 ? std::optional<std::uint64_t>(offer.size) : std::optional<std::uint64_t>();
  const OnChunk forward = [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t>) {
    if (on_chunk) on_chunk(chunk.size(), total);
  };
  auto get = [&](const std::string& url, std::uint64_t max_body,
                 std::function<Status(std::span<const std::uint8_t>)> sink = {}) {
    return http_get({url, "application/octet-stream", std::string(kUserAgent), timeout_seconds_, max_body,
                     options_.ca_file, settings_.patch_stall_seconds, std::move(sink)},
                    forward);
  };

  // No sink is given, so the manifest stays in response->body, where the signature check needs it
  // whole.
  auto response = get(offer.url, kMaxPatchManifestBytes);
  if (!response) return fail(std::move(response.error()));
  // Security-critical: nothing in the manifest is read before the manifest's key has vouched
  // for it, and every object is trusted only through the manifest's hash of it.
  if (auto ok = verify_minisign(response->body, settings_.pubkey, offer.signature); !ok)
    return fail("patch manifest: signature check failed: " + ok.error());
  const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto m = parse_patch_manifest(text, PatchLimits{settings_.max_download});
  if (!m) return fail(std::move(m.error()));
  // An older patch set carries a valid signature too, so the signed manifest must also name
  // exactly this step between versions.
  if (m->version != u.version || m->from != current_version_)
    return fail("the patch set builds " + m->version + " from " + m->from + ", not " + u.version + " from " +
                current_version_);

  // Beside the bundle: the staging directory's file system, and no object costs memory.
  std::error_code ec;
  // Links are resolved so that parent is the directory that really holds the bundle, not one that
  // holds a link to it.
  const auto target = std::filesystem::canonical(bundle, ec);
  if (ec) return fail("cannot find the bundle " + bundle.string() + ": " + ec.message());
  const auto parent = target.parent_path();
  const std::string prefix = objects_prefix(target);
  // Clears directories left by a run that ended before its PatchDownload was destroyed. It must
  // precede mkdtemp, or it would delete the new directory as well. Failure here does not stop the
  // download.
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove_all(it->path(), ec);
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return fail("cannot create a directory for the patch set in " + parent.string() + ": " + std::strerror(errno));
  PatchDownload out;
  // Set at once: from here on, an early return removes the directory through out's destructor.
  out.objects = tmpl;
  out.manifest = std::move(*m);

  // Objects sit beside the manifest, named by their hash.
  std::string base = offer.url.substr(0, offer.url.find_first_of("?#"));
  // "/p/1.3.0/manifest.json?k=a/b" gives "/p/1.3.0/". The query is cut off first because it may
  // contain a slash of its own.
  base.erase(base.rfind('/') + 1);
  for (const auto& [name, size] : out.manifest.objects()) {
    const auto file = out.objects / name;
    // O_EXCL makes the open fail on an existing entry instead of writing into it.
    shell::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0) return fail("cannot create " + file.string() + ": " + std::strerror(errno));
    std::uint64_t got = 0;
    Sha256 h;
    // The manifest's size is the ceiling for the body. Each chunk is written and hashed as it
    // arrives, so the file need not be read back.
    auto object = get(base + name, size, [&](std::span<const std::uint8_t> b) -> Status {
      if (!shell::write_all(fd.fd, b.data(), b.size()))
        return fail("cannot write " + file.string() + ": " + std::strerror(errno));
      h.add(b);
      got += b.size();
      return {};
    });
    if (!object) return fail(std::move(object.error()));
    auto hash = h.hex();
    if (!hash) return fail(hash.error());
    // The ceiling stops an object that is too long; this comparison catches one that ended early.
    if (got != size || *hash != name) return fail("patch object " + name + " is not the one the manifest names");
  }
  return out;
}

Status Updater::install_patch(const PatchDownload& p, const std::filesystem::path& bundle, const Update& u) const {
  // Checked here and not in build(), so an Updater without these settings can still check and
  // download.
  if (settings_.identifier.empty() || settings_.executable.empty())
    return fail("updater: the bundle's identifier and executable are not configured");
  if (p.manifest.version != u.version || p.manifest.from != current_version_)
    return fail("the patch set is for another version");
  auto target = running_target();
  if (!target) return fail(target.error());
  BundleExpectation e{
      settings_.identifier, settings_.executable, settings_.side_executables, u.version, current_version_, *target};
  // The first callback builds the bundle inside the staging directory and returns its name; the
  // other judges the result. Both capture this call's locals by reference and must not outlive it.
  return install_staged(
      bundle,
      [&](const std::filesystem::path& staging) -> Result<std::string> {
        if (auto st = apply_patch_set(p.manifest, bundle, p.objects, staging / p.manifest.bundle); !st)
          return fail(st.error());
        return p.manifest.bundle;
      },
      nullptr, [&](const std::filesystem::path& staged) { return check_staged_bundle(staged, e); });
}

// Expects the bytes that download() returned, since the signature is checked there and not in this
// method.
Status Updater::install(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                        const Update& u) const {
  if (settings_.identifier.empty() || settings_.executable.empty())
    return fail("updater: the bundle's identifier and executable are not configured");
  auto target = running_target();
  if (!target) return fail(target.error());
  BundleExpectation e{
      settings_.identifier, settings_.executable, settings_.side_executables, u.version, current_version_, *target};
  return install_bundle(archive, bundle, nullptr,
                        [&](const std::filesystem::path& staged) { return check_staged_bundle(staged, e); });
}

}  // namespace shell::updater
