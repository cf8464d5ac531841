/*
 * Builds release material with the tools a release uses. minisign makes key pairs and signatures,
 * tar packs a bundle folder, libarchive writes archives whose entries are set one by one,
 * libsodium encodes base64, and nlohmann's JSON writes the manifest. A test usually makes a
 * bundle, packs it, signs the package, then names the package's url and signature in
 * manifest_json. When an external program fails, the result is a gtest failure in the calling
 * test, not an exception.
 */
#include "update/release_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "update/manifest.h"

namespace zarvel::testing {
namespace fs = std::filesystem;

std::string SigningKey::public_text() const {
  return read_file(public_file);
}

// -W makes the secret key without a password. -f overwrites an existing pair, so a name can be
// reused in one folder.
SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
  EXPECT_EQ(run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                         key.secret_file.string()}),
            0);
  return key;
}

// The "zarvel-bundle" marker holds a format line and the version. The executable is a shell script
// that echoes the version, given execute bits so it can run.
fs::path make_bundle(const fs::path& dir, const std::string& version, const std::string& name) {
  fs::path bundle = dir / name;
  fs::create_directories(bundle / "bin");
  fs::create_directories(bundle / "licencas");
  write_file(bundle / "zarvel-bundle", "zarvel-bundle 1\nversion " + version + "\n");
  write_file(bundle / "bin" / "zarvel", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(bundle / "bin" / "zarvel", fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
  write_file(bundle / "licencas" / "LEIA-ME.txt", "ffmpeg\n");
  return bundle;
}

// -C to the parent, with only the folder name stored, so the archive holds one top folder named
// after the bundle.
void pack(const fs::path& bundle, const fs::path& out) {
  ASSERT_EQ(run_program({"tar", "-czf", out.string(), "-C", bundle.parent_path().string(),
                         bundle.filename().string()}),
            0);
}

std::string sign(const SigningKey& key, const fs::path& file, bool legacy,
                 const std::string& trusted_comment) {
  fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_file.string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run_program(argv), 0);
  return read_file(signature);
}

std::string release_comment(const std::string& version, const std::string& platform) {
  return "zarvel " + version + " " +
         (platform.empty() ? std::string(update::this_platform()) : platform);
}

// Entries are written in the order given, as pax-restricted headers inside gzip. Folders, links,
// devices and FIFOs get a header only. Hard links are regular-file headers that name their target
// through archive_entry_set_hardlink.
void write_raw_archive(const fs::path& out, const std::vector<RawEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, out.c_str()), ARCHIVE_OK);
  for (const RawEntry& raw : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, raw.path.c_str());
    archive_entry_set_perm(entry, raw.mode);
    switch (raw.type) {
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, raw.content_or_target.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, raw.content_or_target.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(raw.content_or_target.size()));
    }
    archive_write_header(writer, entry);
    // Only 'f' entries carry a body, whose length is the size set in the header above.
    if (raw.type == 'f') {
      archive_write_data(writer, raw.content_or_target.data(), raw.content_or_target.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// sodium_base64_encoded_len counts the terminating NUL. For 3 input bytes the buffer is 5 long: 4
// base64 characters plus the NUL.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// ordered_json keeps insertion order, so "version" comes first and notes and pub_date follow only
// when set. With in_platforms, the package sits under this_platform() next to a windows-x86_64
// entry the parser must pass over. Otherwise url and signature are top-level members.
std::string manifest_json(const ManifestSpec& spec) {
  nlohmann::ordered_json document;
  document["version"] = spec.version;
  if (spec.notes) document["notes"] = *spec.notes;
  if (spec.pub_date) document["pub_date"] = *spec.pub_date;
  nlohmann::ordered_json package = {{"url", spec.url}, {"signature", base64(spec.signature)}};
  if (spec.in_platforms) {
    document["platforms"] = {
        {"windows-x86_64", {{"url", "https://elsewhere/x.msi"}, {"signature", "aW52YWxpZA=="}}},
        {std::string(update::this_platform()), package}};
  } else {
    document["url"] = package["url"];
    document["signature"] = package["signature"];
  }
  return document.dump();
}

}  // namespace zarvel::testing
