#!/bin/sh
# Pictures of the settings window's pages under Wine: inside a Wine desktop (which draws the
# frame and caption without a window manager), with the dialog's font mapped to the IPA
# gothic font. Usage: screenshots.sh TEST_EXE OUTPUT_DIR
set -eu
exe=$1
out=$2
rm -f "$out"/settings-*.png
# The title bar's buttons are glyphs of Wine's Marlett font (package fonts-wine). Debian's Wine 8
# looks for its own fonts under a path it cannot resolve, so without the font in the prefix's
# Fonts folder the buttons draw as the letters "0 1 r".
marlett=/usr/share/wine/fonts/marlett.ttf
if [ ! -f "$marlett" ]; then
  echo "screenshots: $marlett is missing (bash scripts/setup.sh installs fonts-wine)" >&2
  exit 1
fi
fonts="${WINEPREFIX:-$HOME/.wine}/drive_c/windows/Fonts"
mkdir -p "$fonts"
ln -sf "$marlett" "$fonts/marlett.ttf"
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'ＭＳ Ｐゴシック' /d IPAPGothic /f >/dev/null 2>&1
# Message boxes and captions use Wine's Tahoma, which has no Japanese (and which Debian's Wine
# does not find either): the gothic font stands in, as a Japanese Windows draws them.
wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d IPAPGothic /f >/dev/null 2>&1
KONDRAL_SCREENSHOTS=1 wine explorer /desktop=kondral,800x600 "$exe" --gtest_filter='*Pictures*'
for name in settings-setup.png settings-server.png settings-busy.png settings-clear.png \
    settings-error.png; do
  if [ ! -s "$out/$name" ]; then
    echo "screenshots: $out/$name was not written" >&2
    exit 1
  fi
done
echo "screenshots: $(ls "$out"/settings-*.png | tr '\n' ' ')"
