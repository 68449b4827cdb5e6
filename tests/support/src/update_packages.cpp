/*
 * Creates the signed artifacts that updater tests need: libsodium Ed25519 keys written in
 * minisign's key and signature text formats, tar packages compressed with zstd or gzip and built
 * in memory from an entry list, and a self-signed loopback TLS certificate built with OpenSSL.
 * minisign_sign and config_text both depend on a key from MinisignTestKey::generate, and both use
 * base64 for their text encoding. All native handles are held in unique_ptr with small deleters,
 * so each throw on the way frees what was allocated so far.
 */
#include "nrv/test/update_packages.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace nrv::test {
namespace {

void ensure_sodium() {
  // sodium_init returns 1 when the library has already been started, which is not an error, so
  // calling this before every use is fine.
  if (::sodium_init() < 0) {
    throw std::runtime_error("libsodium did not start");
  }
}

// Adapts a C free function into a unique_ptr deleter, so each library type gets its own deleter
// without writing a struct for it.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { ::archive_write_free(a); }
};

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length from sodium_base64_ENCODED_LEN includes room for a terminating NUL written
  // by sodium_bin2base64.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating zero
  return out;
}

MinisignTestKey MinisignTestKey::generate() {
  ensure_sodium();
  MinisignTestKey key;
  ::crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  ::randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string MinisignTestKey::config_text() const {
  // The "Ed" prefix, then the key id, then the public key, is the binary layout that minisign
  // base64-encodes in a public key file.
  std::string body = "Ed";
  body.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  body.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::string id_hex;
  // The key id is printed from its last byte to its first, with two uppercase hex digits per byte.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex += kHex[*it >> 4];
    id_hex += kHex[*it & 15];
  }
  const std::string file =
      "untrusted comment: minisign public key " + id_hex + "\n" + base64(body) + "\n";
  // The whole two-line key file is base64-encoded again, giving a single token that fits on one
  // configuration line.
  return base64(file);
}

std::string minisign_sign(const MinisignTestKey& key, std::string_view bytes,
                          std::string_view trusted_comment, SignOptions options) {
  ensure_sodium();
  std::array<unsigned char, 64> signature{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // In prehashed mode, the message is first hashed with BLAKE2b at its largest digest size
  // (crypto_generichash_BYTES_MAX) and that digest is signed; the "ED" prefix below marks this
  // mode, and "Ed" marks signing of the raw bytes.
  if (options.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    ::crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    ::crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                           key.secret_key.data());
  } else {
    ::crypto_sign_detached(signature.data(), nullptr, data, bytes.size(), key.secret_key.data());
  }
  std::string body = options.prehashed ? "ED" : "Ed";
  body.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  body.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  // The second, global signature covers the first signature followed by the comment text, which
  // binds the `trusted comment:` line to this signature.
  std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_input += trusted_comment;
  std::array<unsigned char, 64> global{};
  ::crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), key.secret_key.data());
  // Produces four lines: untrusted comment, base64 of prefix+key id+signature, the trusted
  // comment, and the base64 global signature.
  return "untrusted comment: signature from minisign secret key\n" + base64(body) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
         "\n";
}

std::string make_package(const std::vector<PackageEntry>& entries, PackageCompression compression) {
  std::unique_ptr<archive, ArchiveWriteDeleter> writer(::archive_write_new());
  if (compression == PackageCompression::Zstd) {
    ::archive_write_add_filter_zstd(writer.get());
  } else {
    ::archive_write_add_filter_gzip(writer.get());
  }
  ::archive_write_set_format_pax_restricted(writer.get());
  // The archive is written into this fixed 8 MiB buffer (8u << 20 bytes), and `used` counts the
  // bytes written.
  std::string out(8u << 20, '\0');
  size_t used = 0;
  if (::archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(::archive_error_string(writer.get()));
  }
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, Deleter<archive_entry, ::archive_entry_free>> entry(
        ::archive_entry_new());
    ::archive_entry_set_pathname(entry.get(), item.name.c_str());
    ::archive_entry_set_perm(entry.get(), item.mode);
    ::archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (item.kind) {
      case PackageEntry::Kind::File:
        ::archive_entry_set_filetype(entry.get(), AE_IFREG);
        ::archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case PackageEntry::Kind::Folder:
        ::archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case PackageEntry::Kind::Symlink:
        ::archive_entry_set_filetype(entry.get(), AE_IFLNK);
        ::archive_entry_set_symlink(entry.get(), item.target.c_str());
        break;
      case PackageEntry::Kind::Hardlink:
        ::archive_entry_set_filetype(entry.get(), AE_IFREG);
        ::archive_entry_set_hardlink(entry.get(), item.target.c_str());
        break;
      case PackageEntry::Kind::Fifo:
        ::archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case PackageEntry::Kind::CharDevice:
        ::archive_entry_set_filetype(entry.get(), AE_IFCHR);
        ::archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    if (::archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(::archive_error_string(writer.get()));
    }
    // Only regular files with non-empty content write data, matching the size set in their header.
    if (item.kind == PackageEntry::Kind::File && !item.content.empty()) {
      ::archive_write_data(writer.get(), item.content.data(), item.content.size());
    }
  }
  if (::archive_write_close(writer.get()) != ARCHIVE_OK) {
    throw std::runtime_error(::archive_error_string(writer.get()));
  }
  // Trims the buffer to the bytes written, which are final only after archive_write_close.
  out.resize(used);
  return out;
}

TestCertificate TestCertificate::make() {
  // Generates a P-256 key and an empty certificate, and fails before anything is set if either
  // could not be allocated.
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, ::EVP_PKEY_free>> key(::EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Deleter<X509, ::X509_free>> cert(::X509_new());
  if (!key || !cert) {
    throw std::runtime_error("cannot make a test certificate");
  }
  ::X509_set_version(cert.get(), 2);
  ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), 1);
  ::X509_gmtime_adj(::X509_getm_notBefore(cert.get()), -3600);
  ::X509_gmtime_adj(::X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  ::X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = ::X509_get_subject_name(cert.get());
  ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  ::X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  ::X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, ::X509_EXTENSION_free>> extension(
        ::X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension) {
      throw std::runtime_error("cannot make a test certificate extension");
    }
    ::X509_add_ext(cert.get(), extension.get(), -1);
  }
  if (::X509_sign(cert.get(), key.get(), ::EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  // Runs the given PEM writer into a memory BIO and copies the BIO's bytes out before the BIO is
  // freed.
  const auto pem = [](auto write) {
    std::unique_ptr<BIO, Deleter<BIO, ::BIO_free_all>> bio(::BIO_new(::BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  TestCertificate out;
  out.certificate_pem = pem([&](BIO* bio) { ::PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = pem([&](BIO* bio) {
    ::PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace nrv::test
