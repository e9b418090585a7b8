# The core on both ends of a pair (vmess.sh, trojan.sh, vless.sh): a "listeners" server of one
# kind over one carrier, and a client whose one proxy points at it. Sourced after pairs.sh,
# not run. Carriers: tcp (plain, or TLS for trojan, which always speaks it), tls, ws and grpc
# (both in the clear for vmess and vless, under TLS for trojan), and for vless xhttp-one and
# xhttp-packet (XHTTP in the modes stream-one and packet-up, HTTP/2 in the clear).

# The server's TLS pair, made once per run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/ours-key.pem" -out "$work/ours-cert.pem" \
  2>/dev/null

# The listeners keys of KIND over CARRIER, after the users; HOME holds the certificate.
server_carrier() {  # KIND CARRIER HOME
  local tls=", certificate: $3/cert.pem, private-key: $3/key.pem"
  local clear=""
  [ "$1" = vless ] && clear=", allow-insecure: true"
  [ "$1" = trojan ] && clear=$tls
  case $2 in
    tcp) echo "$clear" ;;
    tls) echo "$tls" ;;
    ws) echo "$clear, ws-path: /ws" ;;
    grpc) echo "$clear, grpc-service-name: bench" ;;
    xhttp-one | xhttp-packet) echo "$clear, xhttp-config: {path: /xh}" ;;
    *) echo "carriers: unknown carrier $2" >&2; exit 2 ;;
  esac
}

# The proxy keys of KIND's client over CARRIER.
carrier_opts() {  # KIND CARRIER
  local tls=", tls: true, skip-cert-verify: true, servername: localhost"
  local clear=""
  if [ "$1" = trojan ]; then
    tls=", sni: localhost, skip-cert-verify: true"
    clear=$tls
  fi
  case $2 in
    tcp) echo "$clear" ;;
    tls) echo "$tls" ;;
    ws) echo "$clear, network: ws, ws-opts: {path: /ws}" ;;
    grpc) echo "$clear, network: grpc, grpc-opts: {grpc-service-name: bench}" ;;
    xhttp-one) echo "$clear, network: xhttp, xhttp-opts: {path: /xh, mode: stream-one}" ;;
    xhttp-packet) echo "$clear, network: xhttp, xhttp-opts: {path: /xh, mode: packet-up}" ;;
  esac
}

ours_server() {  # KIND PORT CARRIER USER; starts the core as server, sets last_pid
  local home="$work/ours-$1-server-home"
  mkdir -p "$home"
  cp "$work/ours-cert.pem" "$home/cert.pem"
  cp "$work/ours-key.pem" "$home/key.pem"
  cat >"$home/config.yaml" <<CONF
log-level: ${LOG_LEVEL:-warning}
mode: rule
listeners:
  - {name: bench-in, type: $1, listen: 127.0.0.1, port: $2, users: [$4]$(server_carrier "$1" "$3" "$home")}
rules:
  - MATCH,DIRECT
CONF
  start "ours-$1-server" "$2" "$core" -d "$home" -f "$home/config.yaml"
}

ours_client() {  # PORT PROXY; the core's mixed port with one proxy (a YAML flow mapping)
  local home="$work/ours-client-home"
  mkdir -p "$home"
  cat >"$home/config.yaml" <<CONF
log-level: ${LOG_LEVEL:-warning}
mode: rule
mixed-port: $1
proxies:
  - {name: bench-out, ${2#\{}
rules:
  - MATCH,bench-out
CONF
  start ours-client "$1" "$core" -d "$home" -f "$home/config.yaml"
}
