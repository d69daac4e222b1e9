#!/usr/bin/env bash
# The Debian package as a person gets it: made from this checkout, checked by
# lintian and desktop-file-validate, installed with apt-get, used by a new
# user account, then removed, leaving none of its files behind. Changes the
# machine (installs and removes the package, adds and deletes one user), so
# it runs as root, in CI.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: precisa rodar como root" >&2
  exit 1
fi
fail() {
  echo "package_test: FALHOU: $*" >&2
  exit 1
}

deb=$(scripts/package.sh)
echo "== pacote: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

echo "== lintian"
lintian --fail-on error --info "$deb" || fail "lintian encontrou erros"

work=$(mktemp -d)
user="nuvra-teste-$$"
cleanup() {
  userdel -r "$user" >/dev/null 2>&1 || true
  if dpkg-query -W nuvra-connector >/dev/null 2>&1; then
    apt-get remove -y -qq nuvra-connector >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/nuvra-connector.desktop" ||
  fail "desktop-file-validate"

echo "== instalação"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$deb" </dev/null
dpkg-query -L nuvra-connector >"$work/files"

useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
as_user() {
  runuser -u "$user" -- env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin \
    "$@"
}

echo "== -version"
version=$(as_user nuvra-connector -version)
[ "$version" = "Nuvra Connector 0.6.1" ] || fail "-version disse: $version"

echo "== -estado"
status=0
report=$(as_user nuvra-connector -estado) || status=$?
echo "$report"
[ "$status" -eq 3 ] || fail "-estado terminou com $status, esperado 3"
echo "$report" | grep -Fxq \
  "Serviço de agente: /usr/lib/nuvra-connector/host_service.py com /usr/bin/python3" ||
  fail "o serviço de agente não é o do pacote"
echo "$report" | grep -Fxq "Pareado: não" || fail "pareado sem ter pareado"
# -estado writes nothing, not even the connector's folder.
[ ! -e "$home/.config/Nuvra" ] || fail "-estado criou $home/.config/Nuvra"

echo "== man"
as_user man -l /usr/share/man/man1/nuvra-connector.1.gz >/dev/null 2>"$work/man.err"
[ ! -s "$work/man.err" ] || fail "man avisou: $(cat "$work/man.err")"

echo "== remoção"
as_user mkdir -p "$home/.config/Nuvra"
apt-get remove -y -qq nuvra-connector </dev/null
left=()
while IFS= read -r f; do
  [ -d "$f" ] && continue
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "ficaram arquivos do pacote: ${left[*]}"
[ ! -e /usr/lib/nuvra-connector ] || fail "ficou /usr/lib/nuvra-connector"
[ -d "$home/.config/Nuvra" ] || fail "a pasta do usuário foi removida"
echo "package_test: OK"
