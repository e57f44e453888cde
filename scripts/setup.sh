#!/usr/bin/env bash
# Installs what building, running and testing KOVIRA needs. Idempotent and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libbrotli-dev libsodium-dev
  libxlsxwriter-dev libzip-dev libpugixml-dev libpq-dev postgresql libqrencode-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev fonts-noto-color-emoji
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils imagemagick chromium ledger
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as pinned by package-lock.json; re-run only when the lock file changed.
stamp=node_modules/.kovira-lock.sha
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund
  echo "$want" > "$stamp"
fi
