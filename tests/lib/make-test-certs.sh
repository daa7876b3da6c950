#!/bin/sh
# Makes throw-away certificate sets for the TLS tests with the openssl command.
#
#   make-test-certs.sh DIR
#
# Every set below DIR is a certificate directory as the transport reads it
# (cacert.pem, cert.pem, key.pem and, where a CRL applies, crl.pem):
#   server/    server certificate of the test CA, with the CA's CRL
#   client/    client certificate of the test CA, with the CA's CRL
#   other/     client certificate of another CA (trusting the test CA)
#   expired/   client certificate of the test CA whose validity ended in 2020
#   revoked/   client certificate of the test CA listed in the CA's CRL
#   mismatch/  the client certificate with the key of the server
#   nokey/     the client set without key.pem
# The CAs themselves are in ca/ and other-ca/ (cert.pem, key.pem).
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
out=$1
mkdir -p "$out"
cd "$out"

cnf=$PWD/openssl.cnf
cat > "$cnf" <<'CNF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca ]
default_ca = ca_default
[ ca_default ]
dir = $ENV::CADIR
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/cert.pem
private_key = $dir/key.pem
default_md = sha256
default_days = 30
default_crl_days = 30
policy = policy_any
unique_subject = no
[ policy_any ]
commonName = supplied
[ v3_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_leaf ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
CNF

# The CA section names its directory through CADIR, which every openssl call
# reads while parsing the file.
CADIR=$PWD/ca
export CADIR

q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

make_ca() {  # dir cn
  mkdir -p "$1/newcerts"
  : > "$1/index.txt"
  echo 1000 > "$1/serial"
  echo 1000 > "$1/crlnumber"
  q openssl req -config "$cnf" -x509 -new -newkey rsa:2048 -nodes -sha256 -days 30 \
    -extensions v3_ca -subj "/CN=$2" -keyout "$1/key.pem" -out "$1/cert.pem"
}

# ca set cn [start end]: a certificate of CA ca in set/ for the key already
# in set/key.pem, or for a new one.
make_leaf() {
  mkdir -p "$2"
  if [ -e "$2/key.pem" ]; then
    q openssl req -config "$cnf" -new -key "$2/key.pem" -subj "/CN=$3" -out "$2/req.pem"
  else
    q openssl req -config "$cnf" -new -newkey rsa:2048 -nodes -subj "/CN=$3" \
      -keyout "$2/key.pem" -out "$2/req.pem"
  fi
  dates=""
  [ $# -eq 5 ] && dates="-startdate $4 -enddate $5"
  # shellcheck disable=SC2086
  CADIR=$PWD/$1 q openssl ca -config "$cnf" -batch -notext -extensions v3_leaf $dates \
    -in "$2/req.pem" -out "$2/cert.pem"
  rm -f "$2/req.pem"
  cp "$1/cert.pem" "$2/cacert.pem"
}

make_ca ca "xcomm test CA"
make_ca other-ca "xcomm other CA"
make_leaf ca server "xcomm test server"
make_leaf ca client "xcomm test client"
# The other client sets differ in their certificates only.
for s in other expired revoked; do mkdir -p $s && cp client/key.pem $s/; done
make_leaf other-ca other "xcomm other client"
make_leaf ca expired "xcomm expired client" 20200101000000Z 20200201000000Z
make_leaf ca revoked "xcomm revoked client"

CADIR=$PWD/ca q openssl ca -config "$cnf" -revoke revoked/cert.pem
CADIR=$PWD/ca q openssl ca -config "$cnf" -gencrl -out ca/crl.pem
for s in server client expired revoked; do cp ca/crl.pem "$s/crl.pem"; done

cp ca/cert.pem other/cacert.pem
mkdir -p mismatch nokey
cp client/cert.pem client/cacert.pem mismatch/
cp server/key.pem mismatch/key.pem
cp client/cert.pem client/cacert.pem nokey/
