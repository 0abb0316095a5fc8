#!/bin/sh
# Makes the certificates the TLS tests and the https benchmark use, in DIR: a CA (ca.pem), a
# server certificate for 127.0.0.1 and localhost (server.pem/.key), one for another name
# (wrong.pem/.key), a client certificate (client.pem/.key), a second CA (other-ca.pem) and a
# client certificate it signed (other-client.pem/.key), and a bundle of both CAs (both-cas.pem).
# Short-lived EC keys; nothing here is fit for production.
# Usage: tools/make-test-certs.sh DIR
set -eu
cd "$1"
key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@"; }
sign() { openssl x509 -req -days 2 -CA ca.pem -CAkey ca.key -CAcreateserial "$@"; }
key -x509 -days 2 -keyout ca.key -out ca.pem -subj /CN=tovik-test-ca
key -x509 -days 2 -keyout other-ca.key -out other-ca.pem -subj /CN=tovik-other-ca
key -keyout server.key -out server.csr -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > server.ext
sign -in server.csr -out server.pem -extfile server.ext
key -keyout wrong.key -out wrong.csr -subj /CN=other.example
printf 'subjectAltName=DNS:other.example' > wrong.ext
sign -in wrong.csr -out wrong.pem -extfile wrong.ext
key -keyout client.key -out client.csr -subj /CN=tovik-agent-node
printf 'extendedKeyUsage=clientAuth' > client.ext
sign -in client.csr -out client.pem -extfile client.ext
key -keyout other-client.key -out other-client.csr -subj /CN=tovik-other-node
openssl x509 -req -days 2 -CA other-ca.pem -CAkey other-ca.key -CAcreateserial \
  -in other-client.csr -out other-client.pem -extfile client.ext
cat ca.pem other-ca.pem > both-cas.pem
chmod 600 ./*.key
