#!/bin/sh
# The certificates and keys of the OpenVPN tests, made with openssl (and openvpn for the
# tls-crypt keys) into the folder given:
#   ca.pem                      root CA (RSA)            int.pem    intermediate CA under it
#   server.pem/.key             RSA server, root-signed, extended key usage serverAuth
#   server-ec.pem/.key          EC server signed by the intermediate (chain: leaf, intermediate)
#   client.pem/.key             RSA client, root-signed, clientAuth
#   client-ec.pem/.key          EC client signed by the intermediate (chain: leaf, intermediate)
#   clientauth-server.pem/.key  a server certificate whose only usage is clientAuth
#   other-server.pem/.key       a server of another CA (other-ca.pem)
#   tc.key, wrong-tc.key        tls-crypt static keys
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
days=3650

ca() {  # name subject [issuer]
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$1.ext"
  if [ $# -ge 3 ]; then
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days $days \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -days $days -extfile "$1.ext" \
      -out "$1.pem" 2>/dev/null
  fi
}

leaf() {  # name subject issuer usage keytype
  if [ "$5" = ec ]; then
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
      -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  else
    openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  fi
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=%s\n' \
    "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days $days \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

ca ca "test root"
ca int "test intermediate" ca
ca other-ca "another root"
leaf server server ca serverAuth rsa
leaf server-ec server-ec int serverAuth ec
cat int.pem >> server-ec.pem
leaf client client ca clientAuth rsa
leaf client-ec client-ec int clientAuth ec
cat int.pem >> client-ec.pem
leaf clientauth-server clientauth-server ca clientAuth rsa
leaf other-server other-server other-ca serverAuth rsa
openvpn --genkey tls-crypt tc.key >/dev/null
openvpn --genkey tls-crypt wrong-tc.key >/dev/null
rm -f ./*.csr ./*.ext ./*.srl
