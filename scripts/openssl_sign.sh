#!/usr/bin/env bash
# Signs a file for the repository host:
#
#   scripts/openssl_sign.sh FILE KEY [CHAIN...]
#
# Writes FILE.sig: a "SIGNATURE" PEM block holding the RSA PKCS#1 v1.5
# signature over the SHA-256 digest of FILE, made with the private key KEY,
# followed by the certificates of each CHAIN file in the order given: the
# signer's certificate first, then each issuer up to (optionally including)
# the master certificate. With no CHAIN, KEY must be the master key itself.
#
# An encrypted KEY asks for its pass phrase, or takes it from
# KRYVANE_SIGN_PASSIN in openssl's -passin form (env:VAR, file:PATH, ...).
# Only the openssl command-line tool is used.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 FILE KEY [CHAIN...]" >&2
  exit 2
fi
file=$1
key=$2
shift 2

for f in "$file" "$key" "$@"; do
  if [[ ! -r $f ]]; then
    echo "$0: cannot read $f" >&2
    exit 1
  fi
done
# The chain is published: a private key in it would leak.
for c in "$@"; do
  if grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$c"; then
    echo "$0: $c holds a private key; pass certificates only" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

passin=()
if [[ -n ${KRYVANE_SIGN_PASSIN:-} ]]; then
  passin=(-passin "$KRYVANE_SIGN_PASSIN")
fi
openssl dgst -sha256 -sign "$key" "${passin[@]}" -out "$work/sig.bin" "$file"

# With a chain, the signature must verify with the first certificate's key.
if [[ $# -gt 0 ]]; then
  openssl x509 -in "$1" -noout -pubkey >"$work/signer.pub"
  if ! openssl dgst -sha256 -verify "$work/signer.pub" -signature "$work/sig.bin" "$file" >/dev/null 2>&1; then
    echo "$0: KEY does not belong to the first certificate of $1" >&2
    exit 1
  fi
fi

{
  echo "-----BEGIN SIGNATURE-----"
  openssl base64 -in "$work/sig.bin"
  echo "-----END SIGNATURE-----"
  for c in "$@"; do
    # Certificates only, in clean PEM form, whatever else the file holds.
    openssl crl2pkcs7 -nocrl -certfile "$c" | openssl pkcs7 -print_certs | grep -v -e '^subject=' -e '^issuer=' -e '^$'
  done
} >"$work/out.sig"
mv -f -- "$work/out.sig" "$file.sig"
