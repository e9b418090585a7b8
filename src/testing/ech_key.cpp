/*
 * Makes ECH test keys by running bssl-tool in a temporary folder, then packs the private key and
 * config it wrote into one PEM block and encodes the config list as base64.
 */
#include "testing/ech_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "testing/command.h"

namespace torvane::testing {

std::string EchKeysPem(std::string_view key, std::string_view config) {
  std::string body;
  for (std::string_view part : {key, config}) {
    // Each part gets a two-byte big-endian length, key first: a 32-byte key is preceded by 0x00
    // 0x20.
    body.push_back(static_cast<char>(part.size() >> 8));
    body.push_back(static_cast<char>(part.size()));
    body += part;
  }
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, "ECH KEYS", "", reinterpret_cast<const unsigned char*>(body.data()),
                static_cast<long>(body.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // Copied out because data points into the BIO's own buffer, which BIO_free releases.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  return pem;
}

EchKey MakeEchKey(const TempDir& dir, const std::string& tag, const std::string& public_name,
                  int config_id, const std::string& extra) {
  EchKey k;
  k.list = dir / (tag + ".list");
  const std::string config = tag + ".config", key = tag + ".key";
  if (Run("bssl-tool generate-ech -out-ech-config-list " + k.list + " -out-ech-config " +
          (dir / config) + " -out-private-key " + (dir / key) + " -public-name " + public_name +
          " -config-id " + std::to_string(config_id) + (extra.empty() ? "" : " " + extra))
          .status != 0)
    return k;
  k.pem = EchKeysPem(dir.Read(key), dir.Read(config));
  // -w0 turns off line wrapping, so the value is one line.
  k.list_base64 = RunOutput("base64 -w0 " + k.list);
  k.ok = !k.list_base64.empty();
  return k;
}

}  // namespace torvane::testing
