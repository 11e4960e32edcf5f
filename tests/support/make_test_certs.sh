#!/usr/bin/env bash
# Makes the tests' throwaway certificates in the folder $1: a CA, and server
# certificates signed by it or by themselves. P-256 keys take milliseconds,
# so every test process can have its own set.
#
#   ca.pem                      the CA, for SSL_CERT_FILE
#   good.pem, good.key          localhost, 127.0.0.1 and ::1
#   other-name.pem, .key        other.example only
#   expired.pem, .key           as good, expired since yesterday
#   self-signed.pem, .key       as good, signed by itself
set -euo pipefail
cd "$1"

# server_section NAME NAMES: the extensions of a server certificate for NAMES.
server_section() {
    printf '[%s]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n' "$1"
    printf 'extendedKeyUsage = serverAuth\nsubjectAltName = %s\n' "$2"
}

# A configuration of its own: the system's may add or ask for anything.
{
    cat <<'CONF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CONF
    server_section local "DNS:localhost, IP:127.0.0.1, IP:::1"
    server_section other "DNS:other.example"
} >openssl.cnf

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }

# signed NAME SUBJECT EXTENSIONS DAYS SERIAL: a certificate signed by the CA;
# -1 days makes one that expired yesterday.
signed() {
    key "$1"
    openssl req -config openssl.cnf -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$5" -days "$4" \
        -extfile openssl.cnf -extensions "$3" -out "$1.pem"
}

key ca
openssl req -config openssl.cnf -new -x509 -key ca.key -subj "/CN=plumfetch test CA" \
    -extensions ca -days 2 -out ca.pem
signed good localhost local 1 2
signed other-name other.example other 1 3
signed expired localhost local -1 4
key self-signed
openssl req -config openssl.cnf -new -x509 -key self-signed.key -subj "/CN=localhost" \
    -extensions local -days 1 -out self-signed.pem
