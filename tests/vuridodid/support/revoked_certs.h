// cs_certs plus a certificate of its CA that the CA has revoked, and the
// CRL (openssl req, x509 and ca), for the TLS method's CRL checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib_quillon_c/net/cs_test_util.h"
#include "vuridodid/support/bp_test_util.h"

// Extends the base certificate set by running openssl in its directory. The constructor hands
// make_revoked to cs_certs and fills in the three paths only when ok() holds, so they stay empty
// after a failure. When a command fails, revoked_log supplies the collected openssl output for the
// failure message.
inline std::string revoked_log(const std::string &path) {
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

struct RevokedCerts : cs_certs {
  RevokedCerts() : cs_certs("revoked-certs", make_revoked) {
    if (!ok()) return;
    const std::string d = dir + "/";
    crl = d + "crl.pem";
    revoked_cert = d + "revoked.pem";
    revoked_key = d + "revoked.key";
  }
  std::string crl, revoked_cert, revoked_key;

 private:
  static bool make_revoked(const std::string &dir) {
    const std::string d = dir + "/";
    auto write = [](const std::string &path, const std::string &text) {
      bp_write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    };
    // The CRL is made from this table, not from the certificate, so serial 0BAD here must equal
    // the -set_serial value below.
    write(d + "index.txt", "R\t491231235959Z\t201231235959Z\t0BAD\tunknown\t/CN=revoked\n");
    write(d + "crlnumber", "01\n");
    write(d + "crl.cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
                         "default_md=sha256\ndefault_crl_days=2\n");
    std::string commands[] = {
        "openssl req -newkey rsa:2048 -nodes -keyout revoked.key -out revoked.csr -subj /CN=revoked",
        "openssl x509 -req -days 2 -in revoked.csr -CA ca.pem -CAkey ca.key -set_serial 0x0BAD "
        "-out revoked.pem",
        "openssl ca -config crl.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem",
    };
    // Order matters: the second command signs the request the first one writes. The cd lets the
    // relative names in crl.cnf resolve.
    for (const std::string &c : commands)
      if (std::system(("cd '" + dir + "' && " + c + " >>openssl.log 2>&1").c_str()) != 0) {
        ADD_FAILURE() << c << ": " << revoked_log(d + "openssl.log");
        return false;
      }
    return true;
  }
};
