#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, and only those missing.
set -euo pipefail

packages=(
  g++ lld cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev qt6-serialport-dev libgl-dev
  python3 python3-can
)

# Locales the tests run under besides C: number texts must not follow a decimal comma.
test_locales=(de_DE.UTF-8)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

absent_locales=()
for l in "${test_locales[@]}"; do
  # locale -a lists de_DE.UTF-8 as de_DE.utf8.
  normalized="${l%%.*}.$(echo "${l#*.}" | tr '[:upper:]' '[:lower:]' | tr -d '-')"
  locale -a 2>/dev/null | grep -qx "$normalized" || absent_locales+=("$l")
done
[[ ${#absent_locales[@]} -gt 0 ]] && missing+=(locales)
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
missing_packages=()
for p in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing_packages+=("$p")
done
if [[ ${#missing_packages[@]} -gt 0 ]]; then
  echo "Installing: ${missing_packages[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing_packages[@]}"
fi

for l in "${absent_locales[@]}"; do
  echo "Generating locale: $l"
  $sudo sed -i "s/^# *\(${l} UTF-8\)/\1/" /etc/locale.gen
  grep -qx "${l} UTF-8" /etc/locale.gen || echo "${l} UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen >/dev/null
done
