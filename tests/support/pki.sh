#!/bin/sh
# Makes a throw-away test CA and a server certificate for 127.0.0.1 and
# localhost in directory $1: ca.pem, ca.key, server.pem, server.key.
# A second CA ("other-ca.pem", "untrusted.pem/.key") signs a certificate
# that no test trusts, for the rejection cases.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -f server.pem ] && [ -f untrusted.pem ] && exit 0
mk_ca() { # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=TELVAR test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
mk_leaf() { # ca leaf
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$2.key" -out "$2.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial \
    -out "$2.pem" -days 30 -extfile "$2.ext" 2>/dev/null
  rm -f "$2.csr" "$2.ext"
}
mk_ca ca
mk_leaf ca server
mk_ca other-ca
mk_leaf other-ca untrusted
