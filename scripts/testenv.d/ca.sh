# A test CA and one server certificate (127.0.0.1, ::1, localhost) for every TLS server.
ca_start() {
  local d="$ROOT/tls"
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -keyout ca.key -out ca.pem \
      -subj "/CN=Kestro Test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
      -extfile server.ext -out server.pem 2>/dev/null
    chmod 600 ca.key server.key
    chmod 644 ca.pem server.pem
  )
  export_var KESTRO_TEST_CA "$d/ca.pem"
  # The program trusts what OpenSSL's default paths trust; the test CA joins them here.
  export_var SSL_CERT_FILE "$d/ca.pem"
}
