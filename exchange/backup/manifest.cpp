// Backup manifests; see manifest.h.
#include "exchange/backup/manifest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "exchange/backup/backup_format.h"
#include "foundation/file_utils.h"
#include "foundation/strings.h"

namespace kestrune::exchange::backup {

// Records the size and SHA-256 of backup archives in a text manifest and later checks the files
// against it. describe_file reads a file in blocks and measures it; write_manifest stores those
// results, and verify_folder measures again and compares, so both sides use the same method. The
// archives must be complete before write_manifest runs, because it reads them back from disk.
std::optional<ManifestLine> describe_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  ManifestLine line;
  line.name = foundation::path_base_name(path);
  std::string buffer(1 << 16, '\0');
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), n);
    line.size += static_cast<std::int64_t>(n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would get a digest.
  if (std::ferror(file.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first and always two digits, so byte 10 gives "0a" and a digest is always 64
    // characters, the length read_manifest demands.
    line.sha256.push_back(kHex[digest[i] >> 4]);
    line.sha256.push_back(kHex[digest[i] & 0x0F]);
  }
  return line;
}

bool write_manifest(const std::string& folder, const std::vector<std::string>& archive_names, std::int64_t instant,
                    std::string& error) {
  std::string text;
  for (const std::string& name : archive_names) {
    auto line = describe_file(foundation::path_join(folder, name));
    if (!line) {
      error = "cannot read " + name;
      return false;
    }
    // Fields are split at whitespace when read back, so an archive name must not contain any.
    text += line->name + " " + std::to_string(line->size) + " " + line->sha256 + "\n";
  }
  // This line has the same shape as an archive line and is told apart by its first word, so no
  // archive may bear that name.
  text += std::string(kManifestInstant) + " " + std::to_string(instant) + "\n";
  return foundation::safe_write_file(foundation::path_join(folder, kManifestFile), text, &error);
}

std::optional<Manifest> read_manifest(const std::string& folder, std::string& error) {
  std::string text;
  if (!foundation::read_file(foundation::path_join(folder, kManifestFile), text)) {
    error = "no manifest in " + folder;
    return std::nullopt;
  }
  Manifest manifest;
  std::istringstream lines(text);
  std::string line;
  bool has_instant = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    ManifestLine entry;
    if (!(words >> entry.name)) continue;
    if (entry.name == kManifestInstant) {
      // A missing or unreadable instant leaves this false, and the manifest is refused below. As
      // the instant is written last, that also catches a file cut off before it.
      has_instant = static_cast<bool>(words >> manifest.instant);
      continue;
    }
    if (!(words >> entry.size >> entry.sha256) || entry.sha256.size() != 64) {
      error = "damaged manifest in " + folder;
      return std::nullopt;
    }
    manifest.archives.push_back(entry);
  }
  if (!has_instant) {
    error = "damaged manifest in " + folder;
    return std::nullopt;
  }
  return manifest;
}

bool verify_folder(const std::string& folder, const std::vector<std::string>& required, std::string& error) {
  auto manifest = read_manifest(folder, error);
  if (!manifest) return false;
  // The later loop checks only what the manifest lists, so a required archive absent from the list
  // has to be caught here.
  for (const std::string& name : required) {
    bool listed = false;
    for (const ManifestLine& line : manifest->archives) listed = listed || line.name == name;
    if (!listed) {
      error = name + " is not in the manifest of " + folder;
      return false;
    }
  }
  for (const ManifestLine& line : manifest->archives) {
    auto now = describe_file(foundation::path_join(folder, line.name));
    if (!now) {
      error = "missing " + line.name + " in " + folder;
      return false;
    }
    // Size is compared before the digest so that a truncated archive is reported with both byte
    // counts.
    if (now->size != line.size) {
      error = line.name + " has " + std::to_string(now->size) + " bytes, the backup wrote " + std::to_string(line.size);
      return false;
    }
    if (now->sha256 != line.sha256) {
      error = line.name + " does not match the digest the backup recorded";
      return false;
    }
  }
  return true;
}

}  // namespace kestrune::exchange::backup
