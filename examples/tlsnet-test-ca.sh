#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a local test CA and certificates for trying tlsnet, in the directory given (made if
# missing): never for use beyond tests. Keys are made here, with the openssl command, and are
# readable by their owner only.
#   ca.pem                     the test CA (TRUST=)
#   server.pem, server.key     CN=tlsnet-test-server, for localhost, 127.0.0.1 and ::1
#   client.pem, client.key     CN=tlsnet-test-client (mutual certificates); client.p12 the same
#                              for the Windows caller (PKCS#12 without a password)
#   peer.pem, peer.key         CN=tlsnet-test-peer, server and client both (one program, both sides)
# and, for the tests of refusals: other-ca.pem with stranger.pem/.key (a server under another
# CA), wronghost.pem/.key (for elsewhere.invalid only), expired.pem/.key (valid in 2020 only).
#
#   sh examples/tlsnet-test-ca.sh /tmp/tlsnet-ca
#   TLSNET_TRUST=/tmp/tlsnet-ca/ca.pem TLSNET_CERTIFICATE=/tmp/tlsnet-ca/server.pem \
#     TLSNET_KEY=/tmp/tlsnet-ca/server.key gciping --transport tlsnet ...
set -eu
dir=${1:?usage: tlsnet-test-ca.sh DIRECTORY}
mkdir -p "$dir"
cd "$dir"
umask 077
key() {  # name [rsa]
  if [ "${2:-}" = rsa ]; then openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; fi
}
ca() {  # name subject
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name subject issuer san usage [rsa]
  key "$1" "${6:-}"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n%s\n' "$5" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 825 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "tlsnet test CA"
ca other-ca "tlsnet other CA"
leaf server tlsnet-test-server ca "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
# RSA: the Windows system's PKCS#12 import under Wine takes RSA keys only.
leaf client tlsnet-test-client ca "" clientAuth rsa
# The client's for the Windows caller: PKCS#12, its key inside, without a password.
openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout pass: -name tlsnet-test-client \
  -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 2>/dev/null
leaf peer tlsnet-test-peer ca "subjectAltName=DNS:localhost,IP:127.0.0.1" serverAuth,clientAuth
leaf stranger tlsnet-stranger other-ca "subjectAltName=DNS:localhost,IP:127.0.0.1" serverAuth
leaf wronghost tlsnet-wrong-host ca "subjectAltName=DNS:elsewhere.invalid" serverAuth
# A certificate whose days are over: signed through a one-off CA database with fixed dates.
key expired
openssl req -new -key expired.key -subj "/CN=tlsnet-expired" -out expired.csr 2>/dev/null
mkdir -p expired.db && : > expired.db/index && echo 01 > expired.db/serial
cat > expired.cnf <<CNF
[ca]
default_ca = test
[test]
database = expired.db/index
serial = expired.db/serial
new_certs_dir = expired.db
default_md = sha256
policy = any
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
CNF
openssl ca -batch -config expired.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null
rm -rf expired.db expired.cnf expired.csr ca.srl other-ca.srl
chmod 600 ./*.key ./*.p12
