#!/usr/bin/env bash
# Installs what building, running and testing Korvel needs on Debian 12.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config git
  # host libraries
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  nlohmann-json3-dev libbrotli-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libidn2-dev
  libsecret-1-dev libsecret-1-0 libsodium-dev libcpp-httplib-dev
  # the frames of crash reports: local unwinding, and names from the program's symbols
  libunwind-dev libdw-dev
  # signing update packages in the update tests
  minisign
  # Unicode normalisation of Library file names
  libicu-dev
  libgtest-dev libgmock-dev
  # running without a display, and the window tests
  xvfb xdotool x11-apps imagemagick dbus dbus-x11 gnome-keyring
  # page tests
  chromium
  # the fonts the page and the native menu fall back to, so screenshots look the
  # same on every machine (Chromium's own recommended fonts would otherwise decide)
  fonts-dejavu-core fonts-dejavu-extra
  # the Office tests: LibreOffice opens our Word and PowerPoint exports, pdftotext reads its PDFs
  libreoffice-writer-nogui libreoffice-impress-nogui poppler-utils
  # the window tests' Word files and slide decks made by another program
  pandoc
  # the spell checker's dictionary (en_US, SCOWL 2020.12.07), copied into the page build
  hunspell-en-us
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js may come with its own npm; Debian's npm is only wanted without it.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's dictionary is this release of the en_US Hunspell files.
dictionary_version=$(dpkg-query -W -f='${Version}' hunspell-en-us)
case "$dictionary_version" in
  *2020.12.07*) ;;
  *) echo "hunspell-en-us $dictionary_version is installed; Korvel's dictionary is version 2020.12.07." >&2; exit 1 ;;
esac

# The page build needs Node.js 20.19 or later.
node -e 'const [a,b]=process.versions.node.split(".").map(Number); if (a<20||(a===20&&b<19)) { console.error("Node.js "+process.versions.node+" is too old: Korvel needs 20.19 or later."); process.exit(1); }'

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
